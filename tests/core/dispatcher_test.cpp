/*
 * Tests the command dispatcher as the window calls it: each call names a command and gives a JSON
 * argument text, and gets back either compact JSON or a failure with a kind and a French message.
 * The fixture gives every test a temporary configuration folder under `dir`, and an AppContext
 * whose browser opener records each URL into `opened`. The tests cover the command list, paths
 * given as file URLs, argument checks that happen before any command runs, settings defaults, the
 * order of answer fields, and which URLs open_url passes on.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

class DispatcherTest : public ::testing::Test {
  protected:
    // Runs after every test so that a password saved by one test is not left for the next; its
    // result is dropped.
    void TearDown() override { (void)context.credentials->remove_password(); }

    testing::TempDir dir;
    std::vector<std::string> opened;
    // Members are initialised in declaration order, so `dir` and `opened` must stay declared above
    // `context`, which uses both.
    AppContext context = testing::test_context(dir / "config", &opened);
};

TEST_F(DispatcherTest, KnowsEachCommandOnce) {
    const auto names = command_names();
    for (const std::string_view name : names) {
        EXPECT_TRUE(is_command(name)) << name;
        // A count of exactly 1 means command_names lists no name twice.
        EXPECT_EQ(std::ranges::count(names, name), 1) << name;
    }
    EXPECT_FALSE(is_command("rm_rf"));
    EXPECT_FALSE(is_command(""));
}

TEST_F(DispatcherTest, APathWhoseBytesAreNotUtf8TravelsAsAFileUrl) {
    const std::string name = "I-7 \xFF\xFE.jpg";
    testing::write_file(dir / name, testing::media_bytes("jpeg", 100));
    // The space is encoded as %20 and the raw bytes as %FF%FE; the answer shows each invalid byte
    // as U+FFFD, and the idno is the text before the first space.
    const std::string url = "file://" + (dir / "I-7%20%FF%FE.jpg").string();
    const auto info = testing::call_command(context, "inspect_file", {{"path", url}});
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ((*info)["filename"], "I-7 \uFFFD\uFFFD.jpg");
    EXPECT_EQ((*info)["idno"], "I-7");
    EXPECT_EQ((*info)["size"], 100);

    // A NUL in the path would end it early where the system reads it: "secret.txt\0.jpg".
    testing::write_file(dir / "secret.txt", "secret");
    const std::string nul = "file://" + (dir / "secret.txt%00.jpg").string();
    // Refused in turn: a URL with a host, a cut-short escape "%2.", "file:" without slashes, and
    // an encoded NUL.
    for (const std::string& bad : {std::string("file://host/x.jpg"), std::string("file:///x%2.jpg"),
                                   std::string("file:x.jpg"), nul}) {
        const auto refused = testing::call_command(context, "inspect_file", {{"path", bad}});
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error().kind, FailureKind::invalid_input) << bad;
        EXPECT_TRUE(
            testing::message_of(refused.error())
                .starts_with("Argument « path » invalide pour la commande « inspect_file » : "))
            << refused.error();
        // A message ending in ".." would mean a full stop was added after a detail that already
        // had one.
        EXPECT_FALSE(testing::message_of(refused.error()).ends_with("..")) << refused.error();
    }
    // A raw NUL in a plain path, not a URL, is refused the same way.
    const auto with_nul = testing::call_command(
        context, "inspect_file",
        {{"path", (dir / "secret.txt").string() + std::string(1, '\0') + ".jpg"}});
    ASSERT_FALSE(with_nul.has_value());
    EXPECT_EQ(with_nul.error().kind, FailureKind::invalid_input);
}

TEST_F(DispatcherTest, RejectsBadCallsBeforeAnyCommandRuns) {
    struct Case {
        const char* command;
        const char* arguments;
        const char* error;
    };
    const Case cases[] = {
        {"format_disk", "{}", "Commande inconnue : « format_disk »."},
        {"inspect_file", "{}", "Argument « path » manquant pour la commande « inspect_file »."},
        {"inspect_file", R"({"path": 3})",
         "Argument « path » invalide pour la commande « inspect_file » : une chaîne est attendue, "
         "pas un nombre."},
        {"open_url", R"({"url": null})",
         "Argument « url » invalide pour la commande « open_url » : une chaîne est attendue, pas "
         "null."},
        {"save_settings", R"({"settings": "x"})",
         "Argument « settings » invalide pour la commande « save_settings » : un objet est "
         "attendu, "
         "pas une chaîne."},
        {"save_settings", "{\"settings\": {\n \"url\": 1}}",
         "Argument « settings » invalide pour la commande « save_settings » : la valeur de « url » "
         "doit être une chaîne, pas un nombre (ligne 2, colonne 2)"},
        {"save_settings", R"({"settings": {"url": "a", "url": "b"}})",
         "Arguments invalides pour la commande « save_settings » : clé « url » en double (ligne 1, "
         "colonne 27)"},
        {"get_settings", "[]",
         "Arguments invalides pour la commande « get_settings » : un objet JSON est attendu."},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        const auto answer = dispatch(context, c.command, c.arguments);
        ASSERT_FALSE(answer.has_value()) << c.command << " " << c.arguments;
        EXPECT_EQ(answer.error().kind, FailureKind::invalid_input);
        EXPECT_EQ(testing::message_of(answer.error()), c.error);
    });
    // None of them reached the settings store.
    EXPECT_FALSE(std::filesystem::exists(dir / "config"));
}

TEST_F(DispatcherTest, SaveWithOnlyAnAddressStoresEmptyFields) {
    ASSERT_TRUE(dispatch(context, "save_settings", R"({"settings": {"url": "http://a"}})"));
    // Every field that was not given comes back empty, with max_size_mb at 5 and watch_sort false,
    // in this fixed order.
    EXPECT_EQ(
        *dispatch(context, "get_settings", "{}"),
        R"({"url":"http://a","login":"","password":"","object_type":"","representation_type":"","import_path":"","max_size_mb":5,"idno_pattern":"","idno_replace":{},"watch_folder":"","watch_sort":false})");
}

TEST_F(DispatcherTest, AnswersAreCompactJsonInRecordOrder) {
    testing::write_file(dir / "2019.1 recto.png", testing::media_bytes("png", 40));
    const std::string path = (dir / "2019.1 recto.png").string();
    // The path is built with nlohmann so that its quoting in the JSON is exact.
    const std::string args = nlohmann::json{{"path", path}}.dump();
    // Keys follow the record's order, not alphabetical order, and there are no spaces between
    // them.
    EXPECT_EQ(*dispatch(context, "inspect_file", args),
              R"({"filename":"2019.1 recto.png","idno":"2019.1","size":40})");
    EXPECT_EQ(dispatch(context, "inspect_file", R"({"path": "/x/y.gif"})").error().message,
              "Format non pris en charge (y.gif) : seuls les fichiers JPEG, PNG, TIFF et PDF sont "
              "acceptés.");
}

TEST_F(DispatcherTest, OpenUrlAcceptsOnlyHttpAddresses) {
    const std::string refused = "Seules les URL http(s) peuvent être ouvertes.";
    testing::for_each_case(
        {"HTTP://a.example", " http://a.example", "file:///etc/passwd", "javascript:alert(1)", "",
         "http:/a"},
        [&](const char* url) {
            const auto answer = dispatch(context, "open_url", nlohmann::json{{"url", url}}.dump());
            ASSERT_FALSE(answer.has_value()) << url;
            EXPECT_EQ(answer.error().kind, FailureKind::invalid_input);
            EXPECT_EQ(testing::message_of(answer.error()), refused);
        });
    // None of the refused URLs reached the opener.
    EXPECT_TRUE(opened.empty());

    for (const char* url :
         {"http://", "https://ca.example/index.php/editor/objects/ObjectEditor/Edit/object_id/9"}) {
        EXPECT_EQ(dispatch(context, "open_url", nlohmann::json{{"url", url}}.dump()).value_or("?"),
                  "null");
    }
    EXPECT_EQ(opened,
              (std::vector<std::string>{
                  "http://",
                  "https://ca.example/index.php/editor/objects/ObjectEditor/Edit/object_id/9"}));

    // An opener that fails: its kind comes through as desktop, and its text is added in
    // parentheses as the detail.
    context.open_in_browser = [](std::string_view) -> Result<void> {
        return fail(FailureKind::desktop, {},
                    "xdg-open: exit status 3 (a required tool could not be found)");
    };
    const auto no_browser = dispatch(context, "open_url", R"({"url": "https://a"})");
    EXPECT_EQ(no_browser.error().kind, FailureKind::desktop);
    EXPECT_EQ(
        testing::message_of(no_browser.error()),
        "Ouverture du navigateur impossible : le bureau n'a pas pu ouvrir l'adresse (xdg-open: "
        "exit status 3 (a required tool could not be found))");

    // The log opens as a file of the settings folder, its path encoded in a file URL.
    opened.clear();
    context.open_in_browser = [&](std::string_view url) -> Result<void> {
        opened.emplace_back(url);
        return {};
    };
    EXPECT_EQ(dispatch(context, "open_log", "{}").value_or("?"), "null");
    // open_log hands the opener a file URL for app.log inside the configuration folder.
    EXPECT_EQ(opened, std::vector<std::string>{"file://" + (dir / "config" / "app.log").string()});
}

}  // namespace
}  // namespace vantra
