#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

class DispatcherTest : public ::testing::Test {
  protected:
    void TearDown() override { (void)context.credentials->remove_password(); }

    testing::TempDir dir;
    std::vector<std::string> opened;
    AppContext context = testing::test_context(dir / "config", &opened);
};

TEST_F(DispatcherTest, KnowsEachCommandAndHowItRuns) {
    // Each one reads a file, the credential store or the network, or waits for another program:
    // none may hold the window.
    for (const std::string_view name : command_names()) {
        EXPECT_EQ(command_execution(name), Execution::async) << name;
    }
    EXPECT_EQ(command_names().size(), 10u);
    EXPECT_FALSE(command_execution("rm_rf").has_value());
    EXPECT_FALSE(command_execution("").has_value());
}

TEST_F(DispatcherTest, APathWhoseBytesAreNotUtf8TravelsAsAFileUrl) {
    const std::string name = "I-7 \xFF\xFE.jpg";
    testing::write_file(dir / name, "jpeg");
    const std::string url = "file://" + (dir / "I-7%20%FF%FE.jpg").string();
    const auto info = testing::call_command(context, "inspect_file", {{"path", url}});
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ((*info)["filename"], "I-7 \uFFFD\uFFFD.jpg");
    EXPECT_EQ((*info)["idno"], "I-7");
    EXPECT_EQ((*info)["size"], 4);

    for (const std::string bad : {"file://host/x.jpg", "file:///x%2.jpg", "file:x.jpg"}) {
        const auto refused = testing::call_command(context, "inspect_file", {{"path", bad}});
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error(),
                  "Argument « path » invalide pour la commande « inspect_file » : adresse de "
                  "fichier invalide.");
    }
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
        EXPECT_EQ(answer.error(), c.error);
    });
    // None of them reached the settings store.
    EXPECT_FALSE(std::filesystem::exists(dir / "config"));
}

TEST_F(DispatcherTest, SaveWithOnlyAnAddressStoresEmptyFields) {
    ASSERT_TRUE(dispatch(context, "save_settings", R"({"settings": {"url": "http://a"}})"));
    EXPECT_EQ(
        *dispatch(context, "get_settings", "{}"),
        R"({"url":"http://a","login":"","password":"","object_type":"","representation_type":"","import_path":""})");
}

TEST_F(DispatcherTest, AnswersAreCompactJsonInRecordOrder) {
    testing::write_file(dir / "2019.1 recto.png", "ab");
    const std::string path = (dir / "2019.1 recto.png").string();
    const std::string args = nlohmann::json{{"path", path}}.dump();
    EXPECT_EQ(*dispatch(context, "inspect_file", args),
              R"({"filename":"2019.1 recto.png","idno":"2019.1","size":2})");
    EXPECT_EQ(*dispatch(context, "preview_file", args), R"("data:image/png;base64,YWI=")");
    EXPECT_EQ(*dispatch(context, "preview_file", R"({"path": "/x/y.pdf"})"), "null");
    EXPECT_EQ(dispatch(context, "inspect_file", R"({"path": "/x/y.gif"})").error(),
              "Format non pris en charge (y.gif) : seuls les fichiers JPEG, PNG et PDF sont "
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
            EXPECT_EQ(answer.error(), refused);
        });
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

    context.open_in_browser = [](std::string_view) -> Result<void> {
        return fail("pas de navigateur");
    };
    EXPECT_EQ(dispatch(context, "open_url", R"({"url": "https://a"})").error(),
              "Ouverture du navigateur impossible : pas de navigateur");
}

}  // namespace
}  // namespace vantra
