// The three server commands through the dispatcher and through vantra-cli, against the simulated
// server of either dialect and, for the JSON API, a real sshd.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "app/batch.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "app/upload_journal.hpp"
#include "common/base64.hpp"
#include "sim_server.hpp"
#include "sshd_server.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::settings_json;
using testing::SimServer;
using testing::SshdServer;

const std::string incomplete =
    "Réglages incomplets : renseignez l'adresse, le login et le mot de passe via l'icône réglages.";

// Neither a password nor an authorization value of the tests is in `log`.
void expect_no_secret(const std::string& log,
                      const std::vector<std::pair<std::string, std::string>>& accounts) {
    for (const auto& [login, password] : accounts) {
        EXPECT_EQ(log.find(password), std::string::npos) << "password of " << login << " logged";
        EXPECT_EQ(log.find(base64_encode(login + ":" + password)), std::string::npos);
    }
    EXPECT_EQ(log.find("Basic "), std::string::npos);
    EXPECT_EQ(log.find("Bearer "), std::string::npos);
}

class ServerCommandsTest : public ::testing::Test {
  protected:
    void TearDown() override { (void)context.credentials->remove_password(); }

    Result<json> call(const std::string& command, const json& arguments) {
        return testing::call_command(context, command, arguments);
    }

    void save(const json& settings) {
        const auto saved = dispatch(context, "save_settings", json{{"settings", settings}}.dump());
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }

    testing::TempDir dir;
    AppContext context = testing::test_context(dir / "config");
};

TEST_F(ServerCommandsTest, RegisteredAsAsync) {
    for (const char* name : {"test_connection", "fetch_types", "upload_file"}) {
        EXPECT_EQ(command_execution(name), Execution::async) << name;
    }
}

TEST_F(ServerCommandsTest, ChecksComeBeforeAnyNetworkTraffic) {
    SimServer sim("json");
    testing::write_file(dir / "I-1 recto.jpg", "jpeg");
    testing::write_file(dir / "I-1.tiff", "tiff");
    // The stored record lacks its password; the form's record is complete but unsaved.
    save(settings_json(sim.url(), "webservices", ""));
    const std::string file = (dir / "I-1 recto.jpg").string();

    struct Case {
        const char* command;
        json arguments;
        std::string error;
    };
    const Case cases[] = {
        {"test_connection",
         {{"settings", settings_json(sim.url(), "webservices", "")}},
         incomplete},
        {"test_connection", {{"settings", settings_json("", "webservices", "pw")}}, incomplete},
        {"test_connection",
         {{"settings", settings_json("ftp://" + sim.url().substr(7), "w", "pw")}},
         "L'adresse de l'instance doit commencer par http:// ou https://"},
        {"fetch_types", {{"settings", settings_json(sim.url(), "", "pw")}}, incomplete},
        {"fetch_types", {{"settings", json::object()}}, incomplete},
        {"upload_file",
         {{"path", (dir / "missing.jpg").string()}, {"idno", " \t\u00A0\u3000"}},
         "Le numéro d'inventaire est vide."},
        {"upload_file",
         {{"path", (dir / "missing.jpg").string()}, {"idno", "I-1"}},
         "Fichier inaccessible : No such file or directory"},
        {"upload_file",
         {{"path", (dir / "I-1.tiff").string()}, {"idno", "I-1"}},
         "Format non pris en charge (I-1.tiff) : seuls les fichiers JPEG, PNG et PDF sont "
         "acceptés."},
        {"upload_file", {{"path", file}, {"idno", "I-1"}}, incomplete},
        {"upload_file",
         {{"path", file}, {"idno", " * "}},
         "Le numéro d'inventaire « * » désignerait tous les objets du serveur : renommez le "
         "fichier ; rien n'a été envoyé."},
        {"upload_file",
         {{"path", file}},
         "Argument « idno » manquant pour la commande « upload_file »."},
        {"test_connection",
         {{"settings", "x"}},
         "Argument « settings » invalide pour la commande « test_connection » : un objet est "
         "attendu, "
         "pas une chaîne."},
    };
    LogCapture log;
    testing::for_each_case(cases, [&](const Case& c) {
        const auto answer = call(c.command, c.arguments);
        ASSERT_FALSE(answer.has_value()) << c.command << " " << c.arguments;
        EXPECT_EQ(answer.error(), c.error) << c.arguments;
    });
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(log.messages().empty());

    // A file deleted after it was dropped and inspected.
    ASSERT_TRUE(call("inspect_file", {{"path", file}}).has_value());
    fs::remove(file);
    const auto gone = call("upload_file", {{"path", file}, {"idno", "I-1"}});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "Fichier inaccessible : No such file or directory");
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(ServerCommandsTest, TestConnectionAndFetchTypesUseTheRecordGiven) {
    SimServer json_sim("json", {"--password", "json pw"});
    SimServer graphql_sim("graphql", {"--password", "graphql pw"});
    // What is stored points nowhere.
    const json stored = settings_json("http://127.0.0.1:9", "stored-login", "stored-pw");
    save(stored);
    LogCapture log;

    const auto json_info = call(
        "test_connection", {{"settings", settings_json(json_sim.url(), "webservices", "json pw")}});
    ASSERT_TRUE(json_info.has_value()) << json_info.error();
    EXPECT_EQ(json_info->dump(),
              R"({"username":"webservices","version":"json_v17","version_label":"API JSON v1.7"})");

    const auto graphql_info =
        call("test_connection",
             {{"settings", settings_json(graphql_sim.url(), "webservices", "graphql pw")}});
    ASSERT_TRUE(graphql_info.has_value()) << graphql_info.error();
    EXPECT_EQ(graphql_info->dump(),
              R"({"username":"Web Services","version":"graphql_v2","version_label":"GraphQL v2"})");

    // A refused login is reported as the backend words it.
    json_sim.fault({{"path", "/service.php/auth/login"},
                    {"status", 401},
                    {"body", R"({"ok":false,"errors":["Invalid credentials"]})"}});
    const auto refused = call(
        "test_connection", {{"settings", settings_json(json_sim.url(), "webservices", "json pw")}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Authentification refusée : vérifiez le login et le mot de passe.");
    json_sim.control("DELETE", "/__sim/faults");

    const auto json_types = call(
        "fetch_types", {{"settings", settings_json(json_sim.url(), "webservices", "json pw")}});
    ASSERT_TRUE(json_types.has_value()) << json_types.error();
    EXPECT_EQ((*json_types)["object_types"][0], (json{{"code", "audio"}, {"name", "Audio"}}));
    EXPECT_EQ((*json_types)["representation_types"],
              (json{{{"code", "back"}, {"name", "back"}}, {{"code", "front"}, {"name", "front"}}}));

    const auto graphql_types =
        call("fetch_types",
             {{"settings", settings_json(graphql_sim.url(), "webservices", "graphql pw")}});
    ASSERT_TRUE(graphql_types.has_value()) << graphql_types.error();
    EXPECT_FALSE((*graphql_types)["object_types"].empty());
    EXPECT_FALSE((*graphql_types)["representation_types"].empty());

    // The object types cannot be had: no request for the representation types follows.
    graphql_sim.control("DELETE", "/__sim/requests");
    const auto failed = call(
        "fetch_types", {{"settings", settings_json(graphql_sim.url(), "webservices", "wrong")}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("Authentification refusée")) << failed.error();
    EXPECT_EQ(graphql_sim.requests().size(), 2u);  // the probe and one login

    // The JSON API refusing the credentials: a failure, not two empty lists.
    const auto json_refused =
        call("fetch_types", {{"settings", settings_json(json_sim.url(), "webservices", "wrong")}});
    ASSERT_FALSE(json_refused.has_value());
    EXPECT_EQ(json_refused.error(),
              "Authentification refusée : vérifiez le login et le mot de passe.");

    // An account that logs in but lacks the GraphQL privilege can do nothing: the test says so.
    graphql_sim.config({{"graphql_privilege", false}});
    const auto unprivileged =
        call("test_connection",
             {{"settings", settings_json(graphql_sim.url(), "webservices", "graphql pw")}});
    ASSERT_FALSE(unprivileged.has_value());
    EXPECT_EQ(
        unprivileged.error(),
        "Accès aux services GraphQL refusé (vérifiez le privilège « can_use_graphql_services » "
        "de l'utilisateur) : Internal server error");

    // Nothing was saved.
    const auto after = dispatch(context, "get_settings", "{}");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(json::parse(*after)["url"], "http://127.0.0.1:9");
    EXPECT_EQ(json::parse(*after)["password"], "stored-pw");
    expect_no_secret(log.text(), {{"webservices", "json pw"},
                                  {"webservices", "graphql pw"},
                                  {"webservices", "wrong"},
                                  {"stored-login", "stored-pw"}});
}

TEST_F(ServerCommandsTest, AnUploadTellsItsProgressAndGoesToTheJournal) {
    SimServer sim("graphql");
    save(testing::settings_json(sim.url(), "webservices", "webservices-pw", "image", "front"));
    const std::string content = testing::random_bytes(300 * 1024, 5);
    testing::write_file(dir / "P-1 face.jpg", content);
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
    context.notify = [&](std::string_view name, const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(name), payload);
    };
    const auto uploaded =
        call("upload_file", {{"path", (dir / "P-1 face.jpg").string()}, {"idno", "P-1"}});
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error();

    // The bytes sent rise to the whole file, then the server has it and works on it.
    ASSERT_GE(events.size(), 3u);
    std::uint64_t last = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].first, "upload-progress");
        EXPECT_EQ(events[i].second["path"], (dir / "P-1 face.jpg").string());
        EXPECT_EQ(events[i].second["total"], content.size());
        EXPECT_GT(events[i].second["sent"].get<std::uint64_t>(), last);
        last = events[i].second["sent"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, content.size());
    EXPECT_EQ(events.back().first, "upload-processing");

    const auto entries = UploadJournal(dir / "config" / "uploads.jsonl").entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].idno, "P-1");
    EXPECT_EQ(entries[0].filename, "P-1 face.jpg");
    EXPECT_EQ(entries[0].size, content.size());
    EXPECT_EQ(entries[0].sha256, testing::sha256_hex(content));
    EXPECT_EQ(entries[0].object_id, (*uploaded)["object_id"]);
    EXPECT_EQ(entries[0].representation_id, (*uploaded)["representation_id"]);
    EXPECT_EQ(entries[0].editor_url, (*uploaded)["editor_url"]);
    EXPECT_EQ(entries[0].server, sim.url());

    // A failed upload writes nothing there.
    sim.fault({{"path", "/service.php/Search"}, {"drop", true}, {"times", 1}});
    EXPECT_FALSE(call("upload_file", {{"path", (dir / "P-1 face.jpg").string()}, {"idno", "P-1"}})
                     .has_value());
    EXPECT_EQ(UploadJournal(dir / "config" / "uploads.jsonl").entries().size(), 1u);
}

TEST_F(ServerCommandsTest, TheWindowsBatchTakesLaterDropsAndStops) {
    SimServer sim("graphql");
    save(testing::settings_json(sim.url(), "webservices", "webservices-pw", "image", "front"));
    sim.config({{"processing_delay_ms", 300}});
    for (int i = 1; i <= 6; ++i)
        testing::write_file(dir / ("W-" + std::to_string(i) + ".jpg"), "jpeg" + std::to_string(i));
    context.batches = std::make_shared<BatchRegistry>();
    std::mutex mutex;
    std::vector<json> rows;
    context.notify = [&](std::string_view name, const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        if (name == "batch-file") rows.push_back(payload);
    };
    const auto one_in_flight = [&] {
        std::lock_guard lock(mutex);
        return std::ranges::any_of(rows, [](const json& row) {
            return row["status"] == "sending" || row["status"] == "processing";
        });
    };

    Result<json> first;
    std::thread running([&] {
        first = call(
            "upload_batch",
            {{"paths", {(dir / "W-1.jpg").string(), (dir / "W-2.jpg").string()}}, {"jobs", 1}});
    });
    testing::wait_until(one_in_flight);
    // Dropped while a file is in flight: they join the batch.
    const auto joined =
        call("upload_batch", {{"paths", {(dir / "W-3.jpg").string(), (dir / "W-4.jpg").string()}}});
    ASSERT_TRUE(joined.has_value()) << joined.error();
    EXPECT_EQ(*joined, (json{{"joined", true}}));
    const auto stopped = call("stop_batch", json::object());
    EXPECT_EQ(stopped.value_or(json()), (json{{"stopped", true}}));
    running.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    // The file in flight ended; those that waited were not started.
    const auto uploaded = (*first)["summary"]["uploaded"].get<std::size_t>();
    EXPECT_GE(uploaded, 1u);
    EXPECT_LT(uploaded, 4u);
    EXPECT_EQ(sim.store()["representations"].size(), uploaded);
    std::set<std::string> named;
    for (const json& row : rows) named.insert(row["filename"]);
    EXPECT_EQ(named, (std::set<std::string>{"W-1.jpg", "W-2.jpg", "W-3.jpg", "W-4.jpg"}));

    // Once it has ended, the next drop starts a batch of its own.
    EXPECT_EQ(call("stop_batch", json::object()).value_or(json()), (json{{"stopped", false}}));
    const auto next = call("upload_batch", {{"paths", {(dir / "W-5.jpg").string()}}});
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ((*next)["summary"],
              (json{{"uploaded", 1}, {"skipped", 0}, {"refused", 0}, {"failed", 0}}));
}

TEST_F(ServerCommandsTest, TwoUploadsInFlightAreBothAnswered) {
    testing::TemporaryHome home;
    SshdServer sshd;
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    SimServer sim("json", testing::json_sim_options(sshd), sshd.address());
    save(settings_json(sim.url(), SshdServer::user(), SshdServer::password()));
    // Both lookups wait a while, so that the two uploads are in flight together.
    sim.fault({{"method", "GET"},
               {"path_prefix", "/service.php/item/ca_objects/id/"},
               {"delay_ms", 700},
               {"times", 2}});
    testing::write_file(dir / "A-1.jpg", std::string(100 * 1024, 'a'));
    testing::write_file(dir / "B-2.png", std::string(50 * 1024, 'b'));
    LogCapture log;

    Result<json> answers[2];
    std::thread first([&] {
        answers[0] = call("upload_file", {{"path", (dir / "A-1.jpg").string()}, {"idno", "A-1"}});
    });
    std::thread second([&] {
        answers[1] = call("upload_file", {{"path", (dir / "B-2.png").string()}, {"idno", " B-2 "}});
    });
    first.join();
    second.join();

    const char* idnos[] = {"A-1", "B-2"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(answers[i].has_value()) << answers[i].error();
        EXPECT_EQ((*answers[i])["idno"], idnos[i]);
        EXPECT_EQ((*answers[i])["object_created"], true);
        EXPECT_EQ((*answers[i])["representation_id"], 0);
        EXPECT_EQ((*answers[i])["version"], "json_v17");
    }
    EXPECT_NE((*answers[0])["object_id"], (*answers[1])["object_id"]);
    const json store = sim.store();
    ASSERT_EQ(store["representations"].size(), 2u);
    std::set<std::uint64_t> sizes;
    for (const json& representation : store["representations"])
        sizes.insert(representation["size"].get<std::uint64_t>());
    EXPECT_EQ(sizes, (std::set<std::uint64_t>{50 * 1024, 100 * 1024}));
    EXPECT_TRUE(fs::is_empty(sshd.home()));
    std::multiset<std::string> exchanges;
    for (const json& request : sim.requests()) {
        const std::string path = request["path"];
        if (path.starts_with("/service.php/item/"))
            exchanges.insert(request["method"].get<std::string>() + " " + path);
    }
    EXPECT_EQ(exchanges, (std::multiset<std::string>{"GET /service.php/item/ca_objects/id/A-1",
                                                     "GET /service.php/item/ca_objects/id/B-2",
                                                     "PUT /service.php/item/ca_objects",
                                                     "PUT /service.php/item/ca_objects"}));
    expect_no_secret(log.text(), {{SshdServer::user(), SshdServer::password()}});
}

class ServerCommandsCliTest : public ::testing::Test {
  protected:
    testing::ProcessResult cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv{VANTRA_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run_process(
            argv, {{"XDG_CONFIG_HOME", dir.path().string()}, {"HOME", home.path().string()}});
    }

    json run_ok(const std::vector<std::string>& args) {
        const auto result = cli(args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return result.exit_code == 0 ? json::parse(result.out) : json();
    }

    void TearDown() override { cli({"save_settings", R"({"settings":{}})"}); }

    std::string app_log() const {
        return testing::read_file(dir / "com.corvane.vantra" / "app.log");
    }

    testing::TempDir dir;
    testing::TemporaryHome home;
};

TEST_F(ServerCommandsCliTest, GraphqlUploadCreatesTheObjectThenFindsIt) {
    const std::string password = "gql:pw é";
    SimServer sim("graphql", {"--password", password});
    run_ok({"save_settings",
            json{{"settings", settings_json(sim.url(), "webservices", password, "image", "front")}}
                .dump()});
    testing::write_file(dir / "2019.12.3 recto.jpg", std::string(3000, 'j'));
    const std::string upload =
        json{{"path", (dir / "2019.12.3 recto.jpg").string()}, {"idno", " 2019.12.3\t"}}.dump();

    const json first = run_ok({"upload_file", upload});
    EXPECT_EQ(first["idno"], "2019.12.3");
    EXPECT_EQ(first["object_created"], true);
    EXPECT_EQ(first["version"], "graphql_v2");
    EXPECT_GT(first["representation_id"].get<std::int64_t>(), 0);

    const json second = run_ok({"upload_file", upload});
    EXPECT_EQ(second["object_created"], false);
    EXPECT_EQ(second["object_id"], first["object_id"]);
    const json store = sim.store();
    EXPECT_EQ(store["objects"].size(), 1u);
    EXPECT_EQ(store["objects"][0]["idno"], "2019.12.3");
    EXPECT_EQ(store["representations"].size(), 2u);

    const std::string log = app_log();
    EXPECT_NE(log.find("Backend retenu : GraphQL v2"), std::string::npos);
    expect_no_secret(log, {{"webservices", password}});
}

TEST_F(ServerCommandsCliTest, JsonUploadThroughSsh) {
    SshdServer sshd;
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    SimServer sim("json", testing::json_sim_options(sshd), sshd.address());
    run_ok({"save_settings",
            json{{"settings", settings_json(sim.url(), SshdServer::user(), SshdServer::password())}}
                .dump()});
    testing::write_file(dir / "I-10 scan.pdf", "%PDF-1.4 fake");

    const json info = run_ok(
        {"test_connection",
         json{{"settings", settings_json(sim.url(), SshdServer::user(), SshdServer::password())}}
             .dump()});
    EXPECT_EQ(info["version_label"], "API JSON v1.7");

    const json result =
        run_ok({"upload_file",
                json{{"path", (dir / "I-10 scan.pdf").string()}, {"idno", "\u00A0I-10 "}}.dump()});
    EXPECT_EQ(result["idno"], "I-10");
    EXPECT_EQ(result["object_created"], true);
    EXPECT_EQ(result["representation_id"], 0);
    EXPECT_EQ(result["version"], "json_v17");
    EXPECT_EQ(result["editor_url"], sim.url() +
                                        "/index.php/editor/objects/ObjectEditor/Edit/object_id/" +
                                        std::to_string(result["object_id"].get<std::int64_t>()));
    const json store = sim.store();
    ASSERT_EQ(store["representations"].size(), 1u);
    EXPECT_EQ(store["representations"][0]["size"], 13);
    EXPECT_EQ(store["objects"][0]["idno"], "I-10");
    EXPECT_TRUE(fs::is_empty(sshd.home()));

    // The same number again is refused, as the object now exists.
    const auto again = cli(
        {"upload_file", json{{"path", (dir / "I-10 scan.pdf").string()}, {"idno", "I-10"}}.dump()});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err,
              "L'objet « I-10 » (#" + std::to_string(result["object_id"].get<std::int64_t>()) +
                  ") existe déjà : l'ajout de média à un objet existant n'est pas supporté par "
                  "l'API CollectiveAccess v1.7.\n");

    const std::string log = app_log();
    EXPECT_NE(log.find("Backend retenu : API JSON v1.7"), std::string::npos);
    EXPECT_NE(log.find("SFTP : déposé "), std::string::npos);
    expect_no_secret(log, {{SshdServer::user(), SshdServer::password()}});
}

TEST_F(ServerCommandsCliTest, ValidationSendsNothing) {
    SimServer sim("json");
    const auto empty = cli({"upload_file", R"({"path":"/nonexistent/I-1.jpg","idno":"   "})"});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.err, "Le numéro d'inventaire est vide.\n");
    const auto incomplete_form =
        cli({"test_connection",
             json{{"settings", settings_json(sim.url(), "webservices", "")}}.dump()});
    EXPECT_EQ(incomplete_form.exit_code, 1);
    EXPECT_EQ(incomplete_form.err, incomplete + "\n");
    EXPECT_TRUE(sim.requests().empty());
}

}  // namespace
}  // namespace vantra
