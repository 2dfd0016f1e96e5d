#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

using testing::read_file;
using testing::write_file;

// Runs against the real Secret Service of the test session; every test starts with no entry.
class SettingsStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(context.credentials->remove_password().has_value()); }
    void TearDown() override { (void)context.credentials->remove_password(); }

    std::filesystem::path config_dir() const { return dir / "com.corvane.vantra"; }
    std::filesystem::path settings_file() const { return config_dir() / "settings.json"; }

    testing::TempDir dir;
    AppContext context = testing::test_context(dir / "com.corvane.vantra");
};

TEST_F(SettingsStoreTest, FirstStartGivesEmptyRecordAndCreatesTheDirectory) {
    const auto answer = dispatch(context, "get_settings", "{}");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(
        *answer,
        R"({"url":"","login":"","password":"","object_type":"","representation_type":"","import_path":""})");
    EXPECT_TRUE(std::filesystem::is_directory(config_dir()));
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(SettingsStoreTest, SaveWritesTheExactFileAndKeepsThePasswordInTheCredentialStore) {
    const Settings settings{
        "https://ca.example/musée", "j.dupont", "p\"ass\\wörd\n", "image", "front", "/srv/import"};
    ASSERT_TRUE(save_settings(context, settings).has_value());

    EXPECT_EQ(read_file(settings_file()),
              "{\n"
              "  \"url\": \"https://ca.example/musée\",\n"
              "  \"login\": \"j.dupont\",\n"
              "  \"object_type\": \"image\",\n"
              "  \"representation_type\": \"front\",\n"
              "  \"import_path\": \"/srv/import\"\n"
              "}");
    const auto stored = context.credentials->read_password();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->value_or("<none>"), settings.password);

    const auto loaded = load_settings(context);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, settings);
}

TEST_F(SettingsStoreTest, EmptyPasswordRemovesTheEntry) {
    ASSERT_TRUE(save_settings(context, {"http://a", "u", "secret", "", "", ""}).has_value());
    ASSERT_TRUE(save_settings(context, {"http://a", "u", "", "", "", ""}).has_value());
    const auto stored = context.credentials->read_password();
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->has_value());
    EXPECT_EQ(load_settings(context)->password, "");
}

TEST_F(SettingsStoreTest, PasswordLeftInTheFileMovesToTheCredentialStoreAtTheNextSave) {
    std::filesystem::create_directories(config_dir());
    write_file(settings_file(), R"({"url": "http://a", "login": "u", "password": "old-secret"})");

    const auto loaded = load_settings(context);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->password, "old-secret");

    ASSERT_TRUE(save_settings(context, *loaded).has_value());
    EXPECT_EQ(read_file(settings_file()).find("password"), std::string::npos);
    EXPECT_EQ(context.credentials->read_password()->value_or(""), "old-secret");
}

TEST_F(SettingsStoreTest, CredentialStoreWinsOverAPasswordInTheFile) {
    ASSERT_TRUE(context.credentials->store_password("from-store").has_value());
    std::filesystem::create_directories(config_dir());
    write_file(settings_file(), R"({"password": "from-file"})");
    EXPECT_EQ(load_settings(context)->password, "from-store");
}

TEST_F(SettingsStoreTest, DecodingRules) {
    struct Case {
        const char* content;
        const char* expected;  // the loaded url, or the error message
        bool ok;
    };
    const Case cases[] = {
        {R"({"url": "http://only"})", "http://only", true},
        {R"({"url": "http://x", "extra": 42, "nested": {"url": 1}})", "http://x", true},
        {R"({"URL": "http://x"})", "", true},
        {"{\n  \"url\": 12\n}",
         "Réglages illisibles : la valeur de « url » doit être une chaîne, pas un nombre (ligne 2, "
         "colonne 3)",
         false},
        {"{\"login\": null}",
         "Réglages illisibles : la valeur de « login » doit être une chaîne, pas null (ligne 1, "
         "colonne 2)",
         false},
        {"{\n  \"url\": \"a\",\n  \"url\": \"b\"\n}",
         "Réglages illisibles : clé « url » en double (ligne 3, colonne 3)", false},
        {"[\"url\"]", "Réglages illisibles : les réglages doivent être un objet JSON", false},
    };
    std::filesystem::create_directories(config_dir());
    testing::for_each_case(cases, [&](const Case& c) {
        write_file(settings_file(), c.content);
        const auto loaded = load_settings(context);
        if (c.ok) {
            ASSERT_TRUE(loaded.has_value()) << c.content << " -> " << loaded.error();
            EXPECT_EQ(loaded->url, c.expected) << c.content;
            EXPECT_EQ(loaded->login, "") << c.content;
        } else {
            ASSERT_FALSE(loaded.has_value()) << c.content;
            EXPECT_EQ(loaded.error(), c.expected);
        }
    });
}

TEST_F(SettingsStoreTest, ExtraKeysAreNotKeptByTheNextSave) {
    std::filesystem::create_directories(config_dir());
    write_file(settings_file(), R"({"url": "http://x", "extra": 42})");
    ASSERT_TRUE(save_settings(context, *load_settings(context)).has_value());
    EXPECT_EQ(read_file(settings_file()).find("extra"), std::string::npos);
}

TEST_F(SettingsStoreTest, SyntaxErrorsNameTheirLine) {
    std::filesystem::create_directories(config_dir());
    write_file(settings_file(), "{\n  \"url\": \"a\",\n}");
    const auto loaded = load_settings(context);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().starts_with("Réglages illisibles : ")) << loaded.error();
    EXPECT_NE(loaded.error().find("line 3"), std::string::npos) << loaded.error();
}

TEST_F(SettingsStoreTest, UnreadableFiles) {
    std::filesystem::create_directories(config_dir());
    write_file(settings_file(), "{\"url\": \"caf\xE9\"}");  // Latin-1, not UTF-8
    auto loaded = load_settings(context);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(),
              "Lecture des réglages impossible : le fichier n'est pas du texte UTF-8 valide");

    // Only a regular file of a reasonable size is read: a FIFO would hold the reader for ever,
    // /dev/zero would never end.
    const std::string not_a_file =
        "Réglages illisibles : settings.json n'est pas un fichier ordinaire";
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"a directory", [&] { std::filesystem::create_directory(settings_file()); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0); }},
        {"a link to /dev/zero",
         [&] { std::filesystem::create_symlink("/dev/zero", settings_file()); }},
    };
    testing::for_each_case(cases, [&](const auto& row) {
        SCOPED_TRACE(row.first);
        std::filesystem::remove_all(settings_file());
        row.second();
        const auto refused = load_settings(context);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), not_a_file);
    });

    std::filesystem::remove_all(settings_file());
    write_file(settings_file(), "{\"url\": \"" + std::string(2 * 1024 * 1024, 'a') + "\"}");
    EXPECT_EQ(load_settings(context).error(),
              "Réglages illisibles : settings.json est trop volumineux (2097163 octets)");

    // Brackets nested without end are refused before the parser builds them.
    write_file(settings_file(), std::string(400 * 1024, '['));
    EXPECT_EQ(load_settings(context).error(),
              "Réglages illisibles : imbrication trop profonde (plus de 512 niveaux)");
}

TEST_F(SettingsStoreTest, ConcurrentSavesAndLoadsSeeWholeVersions) {
    // Each version pairs an address with a password: a load that finds the address of one with
    // the password of the other has found the file and the credential store torn apart.
    const Settings one{"http://one", "u", "pw-one", "image", "", ""};
    const Settings two{"http://two", "u", "pw-two", "image", "", ""};
    ASSERT_TRUE(save_settings(context, one).has_value());
    std::atomic<bool> stop{false};
    const auto writer = [&](const Settings& version) {
        for (int i = 0; i < 60 && !stop; ++i) {
            if (!save_settings(context, version).has_value()) ADD_FAILURE() << "save failed";
        }
    };
    std::thread first(writer, std::cref(one));
    std::thread second(writer, std::cref(two));
    int loads = 0, torn = 0;
    std::thread loader([&] {
        while (!stop) {
            const auto loaded = load_settings(context);
            if (!loaded) continue;
            ++loads;
            if (*loaded != one && *loaded != two) ++torn;
        }
    });
    first.join();
    second.join();
    stop = true;
    loader.join();
    EXPECT_EQ(torn, 0) << "torn records among " << loads << " loads";
    EXPECT_GT(loads, 0);
    const auto last = load_settings(context);
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(*last == one || *last == two);
}

TEST_F(SettingsStoreTest, AFailedSaveLeavesTheStoredVersion) {
    const Settings old{"http://old", "u", "old-pw", "image", "", ""};
    ASSERT_TRUE(save_settings(context, old).has_value());
    const std::string old_file = read_file(settings_file());

    // The file cannot be written (a file size limit): the new password is not stored either.
    const auto limited = testing::run_process(
        {"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=4096 \"$0\" --once 7",
         VANTRA_SETTINGS_WRITER_PATH},
        {{"XDG_CONFIG_HOME", dir.path().string()}});
    EXPECT_EQ(limited.exit_code, 1) << limited.out;
    EXPECT_TRUE(limited.err.starts_with("Écriture des réglages impossible : ")) << limited.err;
    EXPECT_EQ(read_file(settings_file()), old_file);
    EXPECT_EQ(load_settings(context).value_or(Settings{}), old);

    // The file cannot take its place (a directory stands there): the password stored for the new
    // version is taken back.
    std::filesystem::remove(settings_file());
    std::filesystem::create_directory(settings_file());
    const auto refused = save_settings(context, {"http://new", "u", "new-pw", "", "", ""});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Écriture des réglages impossible : "))
        << refused.error();
    EXPECT_EQ(context.credentials->read_password().value_or(std::nullopt), "old-pw");
    // No new file was left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(config_dir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("settings.json.tmp"))
            << entry.path();
    }
}

TEST_F(SettingsStoreTest, DirectoryFailures) {
    // The settings directory would have to live under a regular file.
    testing::write_file(dir / "plain-file", "x");
    AppContext blocked = testing::test_context(dir / "plain-file" / "com.corvane.vantra");
    const auto loaded = load_settings(blocked);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().starts_with(
        "Impossible de créer " + (dir / "plain-file" / "com.corvane.vantra").string() + " : "))
        << loaded.error();
    EXPECT_EQ(save_settings(blocked, {}).error(), loaded.error());

    AppContext nowhere = testing::test_context(dir.path());
    nowhere.config_dir = []() -> Result<std::filesystem::path> { return fail("pas de HOME"); };
    EXPECT_EQ(load_settings(nowhere).error(),
              "Répertoire de configuration introuvable : pas de HOME");
}

TEST_F(SettingsStoreTest, ALoadDuringRepeatedSavesSeesAWholeFile) {
    // Two records of different lengths, so that a torn file could not pass for either.
    const Settings first{"http://first", "u", "pw", std::string(3000, 'a'), "", ""};
    const Settings second{"http://second", "u", "pw", "b", std::string(5000, 'c'), "/x"};
    ASSERT_TRUE(save_settings(context, first).has_value());

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 150 && !stop; ++i) {
            ASSERT_TRUE(save_settings(context, i % 2 ? first : second).has_value());
        }
        stop = true;
    });
    int loads = 0;
    while (!stop) {
        const auto text = read_file(settings_file());
        const auto parsed = parse_settings_text(text);
        ASSERT_TRUE(parsed.has_value()) << "torn file after " << loads << " loads: " << text.size();
        Settings with_password = *parsed;
        with_password.password = "pw";
        EXPECT_TRUE(with_password == first || with_password == second);
        ++loads;
    }
    writer.join();
    EXPECT_GT(loads, 0);
}

TEST(ValidateSettings, ChecksCompletenessThenScheme) {
    const std::string incomplete =
        "Réglages incomplets : renseignez l'adresse, le login et le mot de passe via l'icône "
        "réglages.";
    const std::string scheme = "L'adresse de l'instance doit commencer par http:// ou https://";
    const std::string credentials =
        "L'adresse de l'instance ne doit pas contenir d'identifiants (utilisateur@ ou "
        "utilisateur:mot de passe@) : renseignez-les dans les champs Login et Mot de passe.";
    struct Case {
        Settings settings;
        std::string expected;  // empty: valid
    };
    const Case cases[] = {
        {{"https://ca.example", "u", "p", "", "", ""}, ""},
        {{"http://", "u", "p", "", "", ""}, ""},
        {{"http://CA.EXAMPLE", " ", "p", "", "", ""}, ""},
        {{"ftp://ca.example", "u", "p", "", "", ""}, scheme},
        {{"HTTP://ca.example", "u", "p", "", "", ""}, scheme},
        {{" http://ca.example", "u", "p", "", "", ""}, scheme},
        {{"not an address", "", "p", "", "", ""}, incomplete},
        {{"http://a", "u", "", "", "", ""}, incomplete},
        {{"", "u", "p", "", "", ""}, incomplete},
        {{"https://user:pw@ca.example", "u", "p", "", "", ""}, credentials},
        {{"https://user@ca.example/ca", "u", "p", "", "", ""}, credentials},
        {{"https://ca.example/ca?x=a@b", "u", "p", "", "", ""}, ""},
    };
    for (const Case& c : cases) {
        const auto valid = validate_settings(c.settings);
        EXPECT_EQ(valid.has_value() ? "" : valid.error(), c.expected) << c.settings.url;
    }
}

}  // namespace
}  // namespace vantra
