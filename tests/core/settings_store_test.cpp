#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <variant>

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
        R"({"url":"","login":"","password":"","object_type":"","representation_type":"","import_path":"","max_size_mb":5,"idno_pattern":"","idno_replace":{},"watch_folder":"","watch_sort":false})");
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
              "  \"import_path\": \"/srv/import\",\n"
              "  \"max_size_mb\": 5,\n"
              "  \"idno_pattern\": \"\",\n"
              "  \"idno_replace\": {},\n"
              "  \"watch_folder\": \"\",\n"
              "  \"watch_sort\": false\n"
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
            EXPECT_EQ(loaded.error().kind, FailureKind::invalid_input);
            EXPECT_EQ(testing::message_of(loaded.error()), c.expected);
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
    EXPECT_TRUE(testing::message_of(loaded.error()).starts_with("Réglages illisibles : "))
        << loaded.error();
    EXPECT_NE(testing::message_of(loaded.error()).find("line 3"), std::string::npos)
        << loaded.error();
}

TEST_F(SettingsStoreTest, UnreadableFiles) {
    std::filesystem::create_directories(config_dir());
    write_file(settings_file(), "{\"url\": \"caf\xE9\"}");  // Latin-1, not UTF-8
    auto loaded = load_settings(context);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(testing::message_of(loaded.error()),
              "Lecture des réglages impossible : le fichier n'est pas du texte UTF-8 valide");

    // Only a regular file of a reasonable size is read: a FIFO would hold the reader for ever,
    // /dev/zero would never end.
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
        EXPECT_EQ(refused.error().kind, FailureKind::local_file);
        EXPECT_EQ(refused.error().cause, Cause::not_regular_file);
        EXPECT_TRUE(testing::message_of(refused.error())
                        .starts_with("Réglages illisibles : settings.json : ce n'est pas un "
                                     "fichier ordinaire"))
            << refused.error();
    });

    std::filesystem::remove_all(settings_file());
    write_file(settings_file(), "{\"url\": \"" + std::string(2 * 1024 * 1024, 'a') + "\"}");
    EXPECT_EQ(load_settings(context).error().kind, FailureKind::limit_reached);

    // Brackets nested without end are refused before the parser builds them.
    write_file(settings_file(), std::string(400 * 1024, '['));
    EXPECT_EQ(testing::message_of(load_settings(context).error()),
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
    EXPECT_EQ(limited.err,
              "Écriture des réglages impossible : plus de place sur le disque (File too large)\n");
    EXPECT_EQ(read_file(settings_file()), old_file);
    EXPECT_EQ(load_settings(context).value_or(Settings{}), old);

    // The file cannot take its place (a directory stands there): the password stored for the new
    // version is taken back.
    std::filesystem::remove(settings_file());
    std::filesystem::create_directory(settings_file());
    const auto refused = save_settings(context, {"http://new", "u", "new-pw", "", "", ""});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(
        testing::message_of(refused.error()).starts_with("Écriture des réglages impossible : "))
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
    EXPECT_EQ(loaded.error().kind, FailureKind::local_file);
    EXPECT_TRUE(testing::message_of(loaded.error())
                    .starts_with("Impossible de créer " +
                                 (dir / "plain-file" / "com.corvane.vantra").string() + " ("))
        << loaded.error();
    EXPECT_EQ(testing::message_of(save_settings(blocked, {}).error()),
              testing::message_of(loaded.error()));

    AppContext nowhere = testing::test_context(dir.path());
    nowhere.config_dir = []() -> Result<std::filesystem::path> {
        return fail_with_cause(FailureKind::local_file, Cause::missing, "XDG_CONFIG_HOME, HOME");
    };
    EXPECT_EQ(testing::message_of(load_settings(nowhere).error()),
              "Répertoire de configuration introuvable : fichier ou dossier introuvable "
              "(XDG_CONFIG_HOME, HOME)");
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

TEST_F(SettingsStoreTest, TheNewMembersKeepTheirTypesAndDefaults) {
    std::filesystem::create_directories(config_dir());
    write_file(settings_file(), R"({"url": "http://x"})");
    const auto defaults = load_settings(context);
    ASSERT_TRUE(defaults.has_value()) << defaults.error();
    EXPECT_EQ(defaults->max_size_mb, 5u);
    EXPECT_TRUE(defaults->idno_pattern.empty());

    const Settings chosen{.url = "http://x",
                          .max_size_mb = 2048,
                          .idno_pattern = "^([^ _-]+)",
                          .idno_replace = {{"_", "."}},
                          .watch_folder = "/srv/scans",
                          .watch_sort = true};
    ASSERT_TRUE(save_settings(context, chosen).has_value());
    EXPECT_EQ(load_settings(context).value_or(Settings{}), chosen);

    struct Case {
        const char* content;
        const char* error;
    };
    const Case cases[] = {
        {R"({"max_size_mb": 0})", "la valeur de « max_size_mb » doit être un entier de 1 à 2048"},
        {R"({"max_size_mb": 2049})",
         "la valeur de « max_size_mb » doit être un entier de 1 à 2048"},
        {R"({"max_size_mb": "5"})", "la valeur de « max_size_mb » doit être un entier de 1 à 2048"},
        {R"({"idno_replace": ["_"]})", "la valeur de « idno_replace » doit être un objet"},
        {R"({"idno_replace": {"_": 1}})",
         "la valeur de « idno_replace » doit être un objet de chaînes"},
        {R"({"watch_sort": "yes"})", "la valeur de « watch_sort » doit être true ou false"},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        write_file(settings_file(), c.content);
        const auto refused = load_settings(context);
        ASSERT_FALSE(refused.has_value()) << c.content;
        EXPECT_TRUE(testing::message_of(refused.error())
                        .starts_with(std::string("Réglages illisibles : ") + c.error))
            << refused.error();
    });
}

// The table of settings drives settings.json, get_settings and the form: each row has its own key
// and member, the records follow its order, and the form reads it whole.
TEST_F(SettingsStoreTest, TheTableOfSettingsDrivesEveryRecord) {
    std::set<std::string_view> keys;
    std::set<std::size_t> members;
    for (const SettingField& field : setting_fields) {
        EXPECT_TRUE(keys.insert(field.key).second) << field.key;
        // The same member twice would leave another without a row.
        const std::size_t member = std::visit(
            [](auto pointer) {
                Settings probe;
                return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*pointer)) -
                                                reinterpret_cast<const char*>(&probe));
            },
            field.member);
        EXPECT_TRUE(members.insert(member).second) << field.key;
        EXPECT_FALSE(field.label.empty()) << field.key;
        EXPECT_EQ(setting_field(field.key), &field);
    }
    EXPECT_EQ(setting_field("nothing"), nullptr);

    const Settings chosen{.url = "http://x",
                          .login = "l",
                          .password = "secret",
                          .object_type = "o",
                          .representation_type = "r",
                          .import_path = "/i",
                          .max_size_mb = 7,
                          .idno_pattern = "^(.+)$",
                          .idno_replace = {{"_", "."}},
                          .watch_folder = "/w",
                          .watch_sort = true};
    const auto record = to_json(chosen);
    std::vector<std::string> order;
    for (const auto& [key, value] : record.items()) order.push_back(key);
    std::vector<std::string> expected;
    for (const SettingField& field : setting_fields) expected.emplace_back(field.key);
    EXPECT_EQ(order, expected);
    // Every member went into the record and comes back from it.
    EXPECT_EQ(parse_settings_text(record.dump()).value_or(Settings{}), chosen);
    // The secret stays out of the file.
    const std::string file = settings_file_text(chosen);
    EXPECT_EQ(file.find("password"), std::string::npos) << file;
    EXPECT_EQ(file.find("secret"), std::string::npos) << file;

    const auto fields = testing::call_command(context, "settings_fields", nlohmann::json::object());
    ASSERT_TRUE(fields.has_value()) << fields.error();
    ASSERT_EQ((*fields)["fields"].size(), setting_fields.size());
    EXPECT_EQ((*fields)["fields"][6],
              nlohmann::json::parse(R"({"key":"max_size_mb","type":"integer","label":"Taille )"
                                    R"(maximale","default":5,"min":1,"max":2048,"unit":"Mo",)"
                                    R"("shown":true})"));
    EXPECT_EQ((*fields)["fields"][5]["capability"], "sftp_staging");
    EXPECT_EQ((*fields)["fields"][8]["default"], nlohmann::json::object());
}

TEST_F(SettingsStoreTest, SavingRefusesWhatCouldNotBeUsedOrShouldNotBeStored) {
    struct Case {
        Settings settings;
        const char* error;
    };
    const Case cases[] = {
        // The password would stand in clear in settings.json.
        {{.url = "http://user:secret@host/"},
         "L'adresse de l'instance ne doit pas contenir d'identifiants (utilisateur@ ou "
         "utilisateur:mot de passe@) : renseignez-les dans les champs Login et Mot de passe."},
        {{.url = "http://x", .idno_pattern = "(unclosed"},
         "Règle du numéro d'inventaire invalide : le motif « (unclosed » ne se lit pas (missing ): "
         "(unclosed)."},
        {{.url = "http://x", .idno_pattern = "^[^ ]+"},
         "Règle du numéro d'inventaire invalide : le motif « ^[^ ]+ » n'a pas de groupe entre "
         "parenthèses pour désigner le numéro."},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        const auto refused = save_settings(context, c.settings);
        ASSERT_FALSE(refused.has_value()) << c.settings.url;
        EXPECT_EQ(refused.error().kind, FailureKind::invalid_input);
        EXPECT_EQ(testing::message_of(refused.error()), c.error);
    });
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

}  // namespace
}  // namespace vantra
