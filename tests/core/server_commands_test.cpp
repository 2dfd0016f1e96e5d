// The commands that talk to the server, through the dispatcher as the window calls them: checks
// before any traffic, the connection test and the type lists with the record given, a single
// upload's events, the window's batch with files that join and a stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/upload_commands.hpp"
#include "common/base64.hpp"
#include "sim_server.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::settings_json;
using testing::SimServer;

// Expected whenever the record in use lacks its address, login or password.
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
    // Removes the stored password after each test so it does not reach the next one; the result is
    // ignored.
    void TearDown() override { (void)context.credentials->remove_password(); }

    Result<json> call(const std::string& command, const json& arguments) {
        return testing::call_command(context, command, arguments);
    }

    // Saves through the dispatcher with a JSON string, as the window does, and stops the test if
    // saving fails.
    void save(const json& settings) {
        const auto saved = dispatch(context, "save_settings", json{{"settings", settings}}.dump());
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }

    testing::TempDir dir;
    // The context keeps its configuration under this test's temporary directory.
    AppContext context = testing::test_context(dir / "config");
};

TEST_F(ServerCommandsTest, ChecksComeBeforeAnyNetworkTraffic) {
    SimServer sim("json");
    testing::write_file(dir / "I-1 recto.jpg", testing::media_bytes("jpeg"));
    testing::write_file(dir / "I-1.gif", "GIF89a");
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
        {"upload_file", {{"path", file}, {"idno", "I-1"}}, incomplete},
        {"upload_file",
         {{"path", file}},
         "Argument « idno » manquant pour la commande « upload_file »."},
        {"test_connection",
         {{"settings", "x"}},
         "Argument « settings » invalide pour la commande « test_connection » : un objet est "
         "attendu, pas une chaîne."},
    };
    // Nothing at all may be logged while these commands are refused.
    LogCapture log;
    testing::for_each_case(cases, [&](const Case& c) {
        const auto answer = call(c.command, c.arguments);
        ASSERT_FALSE(answer.has_value()) << c.command << " " << c.arguments;
        EXPECT_EQ(answer.error().kind, FailureKind::invalid_input);
        EXPECT_EQ(testing::message_of(answer.error()), c.error) << c.arguments;
    });
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(log.messages().empty());

    // With a complete record, the file's own faults still come before any request.
    save(settings_json(sim.url(), "webservices", "webservices-pw"));
    // An inventory number made only of space, tab, no-break space and ideographic space counts as
    // empty, and " * " is refused once trimmed.
    const Case refused[] = {
        {"upload_file",
         {{"path", (dir / "missing.jpg").string()}, {"idno", "I-1"}},
         "Fichier inaccessible : fichier ou dossier introuvable (No such file or directory)"},
        {"upload_file",
         {{"path", file}, {"idno", " \t\u00A0\u3000"}},
         "Le numéro d'inventaire est vide."},
        {"upload_file",
         {{"path", (dir / "I-1.gif").string()}, {"idno", "I-1"}},
         "Format non pris en charge (I-1.gif) : seuls les fichiers JPEG, PNG, TIFF et PDF sont "
         "acceptés."},
        {"upload_file",
         {{"path", file}, {"idno", " * "}},
         "Le numéro d'inventaire « * » désignerait tous les objets du serveur : renommez le "
         "fichier ; rien n'a été envoyé."},
    };
    testing::for_each_case(refused, [&](const Case& c) {
        const auto answer = call(c.command, c.arguments);
        ASSERT_FALSE(answer.has_value()) << c.arguments;
        EXPECT_EQ(testing::message_of(answer.error()), c.error) << c.arguments;
    });
    EXPECT_TRUE(sim.requests().empty()) << sim.requests().dump();
}

TEST_F(ServerCommandsTest, TestConnectionAndFetchTypesUseTheRecordGiven) {
    SimServer json_sim("json", {"--password", "json pw"});
    SimServer graphql_sim("graphql", {"--password", "graphql pw"});
    // What is stored points nowhere.
    save(settings_json("http://127.0.0.1:9", "stored-login", "stored-pw"));
    LogCapture log;

    const auto json_info = call(
        "test_connection", {{"settings", settings_json(json_sim.url(), "webservices", "json pw")}});
    ASSERT_TRUE(json_info.has_value()) << json_info.error();
    EXPECT_EQ(*json_info,
              nlohmann::json::parse(
                  R"({"username":"webservices","version":"json_v17","version_label":"API JSON )"
                  R"(v1.7","capabilities":["media_with_new_object","sftp_staging"]})"));

    const auto graphql_info =
        call("test_connection",
             {{"settings", settings_json(graphql_sim.url(), "webservices", "graphql pw")}});
    ASSERT_TRUE(graphql_info.has_value()) << graphql_info.error();
    EXPECT_EQ(*graphql_info, nlohmann::json::parse(R"({"username":"Web Services",)"
                                                   R"("version":"graphql_v2","version_label":)"
                                                   R"("GraphQL v2","capabilities":[]})"));

    const auto json_types = call(
        "fetch_types", {{"settings", settings_json(json_sim.url(), "webservices", "json pw")}});
    ASSERT_TRUE(json_types.has_value()) << json_types.error();
    EXPECT_EQ((*json_types)["object_types"][0], (json{{"code", "audio"}, {"name", "Audio"}}));
    EXPECT_EQ((*json_types)["representation_types"],
              (json{{{"code", "back"}, {"name", "back"}}, {{"code", "front"}, {"name", "front"}}}));

    // Refused credentials: a failure of that kind, not two empty lists; and after the object
    // types fail, no request for the representation types follows.
    graphql_sim.control("DELETE", "/__sim/requests");
    struct Case {
        SimServer* sim;
        const char* command;
    };
    // Each call uses the password "wrong". Only the first one goes to graphql_sim.
    for (const Case& c : {Case{&graphql_sim, "fetch_types"}, Case{&json_sim, "fetch_types"},
                          Case{&json_sim, "test_connection"}}) {
        const auto refused =
            call(c.command, {{"settings", settings_json(c.sim->url(), "webservices", "wrong")}});
        ASSERT_FALSE(refused.has_value()) << c.command;
        EXPECT_EQ(refused.error().kind, FailureKind::credentials_refused) << refused.error();
    }
    EXPECT_EQ(graphql_sim.requests().size(), 2u);  // the probe and one login

    // An account that logs in but lacks the GraphQL privilege can do nothing: the test says so.
    graphql_sim.config({{"graphql_privilege", false}});
    const auto unprivileged =
        call("test_connection",
             {{"settings", settings_json(graphql_sim.url(), "webservices", "graphql pw")}});
    ASSERT_FALSE(unprivileged.has_value());
    EXPECT_EQ(unprivileged.error().kind, FailureKind::privilege_missing);
    EXPECT_EQ(testing::message_of(unprivileged.error()),
              "Accès aux services GraphQL refusé (vérifiez le privilège « "
              "can_use_graphql_services » de l'utilisateur) : droits insuffisants sur le serveur "
              "(Internal server error)");

    // Nothing was saved.
    const auto after = dispatch(context, "get_settings", "{}");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(json::parse(*after)["url"], "http://127.0.0.1:9");
    EXPECT_EQ(json::parse(*after)["password"], "stored-pw");
    // Covers every password the test used, the refused one included.
    expect_no_secret(log.text(), {{"webservices", "json pw"},
                                  {"webservices", "graphql pw"},
                                  {"webservices", "wrong"},
                                  {"stored-login", "stored-pw"}});
}

TEST_F(ServerCommandsTest, AnUploadTellsWhatTheServerAcknowledgedThenItsWork) {
    SimServer sim("graphql");
    save(testing::settings_json(sim.url(), "webservices", "webservices-pw", "image", "front"));
    // A file of 3,145,828 bytes, large enough for the progress checks below to see several events.
    const std::string content = testing::media_bytes("tiff", 3 * 1024 * 1024 + 100, 5);
    testing::write_file(dir / "P-1 face.tif", content);
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
    // Events are appended under a mutex, since they may come from another thread.
    context.notify = [&](std::string_view name, const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(name), payload);
    };
    const auto uploaded =
        call("upload_file", {{"path", (dir / "P-1 face.tif").string()}, {"idno", "P-1"}});
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
    EXPECT_EQ((*uploaded)["already_sent"], false);

    // The bytes the server acknowledged rise, part by part, to the whole file; then the server
    // has it and works on it.
    ASSERT_GE(events.size(), 3u);
    std::uint64_t last = 0;
    // Every event but the last is a progress event whose acknowledged byte count strictly rises.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].first, "upload-progress");
        EXPECT_EQ(events[i].second["path"], (dir / "P-1 face.tif").string());
        EXPECT_EQ(events[i].second["total"], content.size());
        EXPECT_GT(events[i].second["sent"].get<std::uint64_t>(), last);
        last = events[i].second["sent"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, content.size());
    EXPECT_EQ(events.back().first, "upload-processing");

    // The history has it, with what the server made of it.
    const auto page = call("history", {{"idno", "P-1"}});
    ASSERT_TRUE(page.has_value()) << page.error();
    ASSERT_EQ((*page)["entries"].size(), 1u);
    const json& entry = (*page)["entries"][0];
    EXPECT_EQ(entry["status"], "uploaded");
    EXPECT_EQ(entry["md5"], testing::md5_hex(content));
    EXPECT_EQ(entry["sha256"], testing::sha256_hex(content));
    EXPECT_EQ(entry["object_id"], (*uploaded)["object_id"]);
    EXPECT_EQ(entry["representation_id"], (*uploaded)["representation_id"]);
    EXPECT_EQ(entry["server"], sim.url());
    EXPECT_EQ((*page)["more"], false);
}

// The window's uploads, one after the other, use the logins of the earlier ones; saved settings
// of another account log in again.
TEST_F(ServerCommandsTest, OneWindowLogsInOnceForItsUploadsUntilTheAccountChanges) {
    SimServer sim("graphql");
    save(testing::settings_json(sim.url(), "webservices", "webservices-pw", "image", "front"));
    // The uploads of this context share one registry; the logins counted below span all the calls
    // made through it.
    context.uploads = std::make_shared<UploadRegistry>();
    for (int i = 1; i <= 4; ++i) {
        testing::write_file(dir / ("L-" + std::to_string(i) + ".jpg"),
                            testing::media_bytes("jpeg", 600, 40 + static_cast<unsigned>(i)));
    }
    // Counts requests to each of the two login paths the simulator records.
    const auto logins = [&] {
        std::map<std::string, int> seen;
        for (const json& request : sim.requests()) {
            const std::string path = request["path"];
            if (path == "/service.php/Auth" || path == "/index.php/system/Auth/DoLogin")
                ++seen[path];
        }
        return seen;
    };
    const auto upload = [&](const std::string& idno) {
        const auto uploaded =
            call("upload_file", {{"path", (dir / (idno + ".jpg")).string()}, {"idno", idno}});
        ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
        EXPECT_EQ((*uploaded)["already_sent"], false);
    };
    upload("L-1");
    const auto first = logins();
    EXPECT_EQ(first.at("/index.php/system/Auth/DoLogin"), 1);
    upload("L-2");
    const auto batch = call("upload_batch", {{"paths", {(dir / "L-3.jpg").string()}}});
    ASSERT_TRUE(batch.has_value()) << batch.error();
    EXPECT_EQ((*batch)["summary"]["uploaded"], 1);
    // Neither the second upload nor the batch added any login request.
    EXPECT_EQ(logins(), first);

    // Saved again, differing only in the last field: the next upload logs in anew on both paths.
    save(testing::settings_json(sim.url(), "webservices", "webservices-pw", "image", "back"));
    upload("L-4");
    const auto again = logins();
    EXPECT_EQ(again.at("/index.php/system/Auth/DoLogin"), 2);
    EXPECT_GT(again.at("/service.php/Auth"), first.at("/service.php/Auth"));

    // A server that lost its sessions (reset) does not take the kept login: the upload goes
    // once more with a new one.
    sim.control("POST", "/__sim/reset");
    upload("L-1");
    // Four uploads went before the reset, so a count of one shows the reset emptied the store and
    // this upload still went through.
    EXPECT_EQ(sim.store()["representations"].size(), 1u);
}

TEST_F(ServerCommandsTest, TheWindowsBatchTakesLaterDropsAndStops) {
    SimServer sim("graphql");
    save(testing::settings_json(sim.url(), "webservices", "webservices-pw", "image", "front"));
    // A 300 ms processing delay keeps one file in flight long enough to drop more files onto the
    // batch.
    sim.config({{"processing_delay_ms", 300}});
    for (int i = 1; i <= 6; ++i) {
        testing::write_file(dir / ("W-" + std::to_string(i) + ".jpg"),
                            testing::media_bytes("jpeg", 600, static_cast<unsigned>(i)));
    }
    context.uploads = std::make_shared<UploadRegistry>();
    std::mutex mutex;
    std::vector<json> rows;
    context.notify = [&](std::string_view name, const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        if (name == "batch-file") rows.push_back(payload);
    };
    // Reads the rows under the same mutex as the notifier that writes them.
    const auto one_in_flight = [&] {
        std::lock_guard lock(mutex);
        return std::ranges::any_of(rows, [](const json& row) {
            return row["status"] == "sending" || row["status"] == "processing";
        });
    };

    // A placeholder failure until the batch thread writes the real result.
    Result<json> first = fail(FailureKind::internal, {});
    // The batch runs on its own thread with one job, so files go one at a time while the test acts
    // on it.
    std::thread running([&] {
        first = call(
            "upload_batch",
            {{"paths", {(dir / "W-1.jpg").string(), (dir / "W-2.jpg").string()}}, {"jobs", 1}});
    });
    testing::wait_until(one_in_flight);
    EXPECT_TRUE(context.uploads->busy());
    // Dropped while a file is in flight: they join the batch.
    const auto joined =
        call("upload_batch", {{"paths", {(dir / "W-3.jpg").string(), (dir / "W-4.jpg").string()}}});
    ASSERT_TRUE(joined.has_value()) << joined.error();
    EXPECT_EQ(*joined, (json{{"joined", true}}));
    // Cancels the batch's file at index 3, then stops the whole batch.
    EXPECT_EQ(call("cancel_file", {{"index", 3}}).value_or(json()), (json{{"cancelled", true}}));
    const auto stopped = call("stop_batch", json::object());
    EXPECT_EQ(stopped.value_or(json()), (json{{"stopped", true}}));
    running.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    // The file in flight ended; those that waited were not started, and are said so.
    const json summary = (*first)["summary"];
    const auto uploaded = summary["uploaded"].get<std::size_t>();
    EXPECT_GE(uploaded, 1u);
    // Each of the four files is counted either as uploaded or as not sent.
    EXPECT_EQ(uploaded + summary["not_sent"].get<std::size_t>(), 4u);
    // The server holds exactly the representations the summary counts as uploaded.
    EXPECT_EQ(sim.store()["representations"].size(), uploaded);
    std::set<std::string> named;
    for (const json& row : rows) named.insert(row["filename"]);
    EXPECT_EQ(named, (std::set<std::string>{"W-1.jpg", "W-2.jpg", "W-3.jpg", "W-4.jpg"}));
    EXPECT_FALSE(context.uploads->busy());

    // Once it has ended, the next drop starts a batch of its own.
    EXPECT_EQ(call("stop_batch", json::object()).value_or(json()), (json{{"stopped", false}}));
    const auto next = call("upload_batch", {{"paths", {(dir / "W-5.jpg").string()}}});
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(
        (*next)["summary"],
        (json{{"uploaded", 1}, {"skipped", 0}, {"refused", 0}, {"failed", 0}, {"not_sent", 0}}));
}

}  // namespace
}  // namespace vantra
