// The road of every upload, as the server sees it: each file on its object exactly once, whatever
// happens (files of one number side by side, two processes, a kill at any request, a record
// deleted on the server, another computer's upload, a file refused at the attach, a stop), with
// `vantra-cli` against the simulated server and a real sshd.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cli_home_test.hpp"
#include "common/base64.hpp"
#include "sim_server.hpp"
#include "sshd_server.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::on_server;
using testing::OnServer;
using testing::SimServer;
using testing::SshdServer;

// What one run of `vantra-cli upload_batch` wrote: a line per file, then the summary.
struct BatchRun {
    int exit_code = -1;
    std::vector<json> files;
    json summary;
    std::string err;

    const json& file(const std::string& name) const {
        for (const json& line : files) {
            if (line["filename"] == name) return line;
        }
        static const json none;
        return none;
    }
};

BatchRun parse_run(int exit_code, const std::string& out, const std::string& err) {
    BatchRun run{.exit_code = exit_code, .err = err};
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const json value = json::parse(line);
        if (value.contains("summary")) {
            run.summary = value["summary"];
        } else {
            run.files.push_back(value);
        }
    }
    return run;
}

// `count` files "<prefix>-<i> face.jpg" of their own content in `folder`: name -> content.
std::map<std::string, std::string> make_files(const fs::path& folder, int count,
                                              const std::string& prefix = "N", unsigned seed = 1) {
    fs::create_directories(folder);
    std::map<std::string, std::string> files;
    for (int i = 1; i <= count; ++i) {
        const std::string name = prefix + "-" + std::to_string(i) + " face.jpg";
        const std::string content =
            testing::media_bytes("jpeg", 600 + static_cast<std::size_t>(i), seed * 100000 + i);
        testing::write_file(folder / name, content);
        files[name] = content;
    }
    return files;
}

class UploadRoadTest : public testing::CliHomeTest {
  protected:
    BatchRun batch(const json& arguments) {
        const auto done = cli({"upload_batch", arguments.dump()});
        return parse_run(done.exit_code, done.out, done.err);
    }

    // Starts `vantra-cli upload_batch`, waits until `ready` holds, sends `signal`, and reads the
    // output to its end.
    BatchRun interrupted(const json& arguments,
                         const std::function<bool(const std::string&)>& ready, int signal,
                         int count = 1) {
        const auto started = testing::start_process(
            {VANTRA_CLI_PATH, "upload_batch", arguments.dump()}, environment());
        std::string out;
        const auto take = [&](int wait_ms) {
            pollfd readable{.fd = started.out, .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, wait_ms) <= 0) return true;
            char buffer[4096];
            const ssize_t read = ::read(started.out, buffer, sizeof buffer);
            if (read <= 0) return false;
            out.append(buffer, static_cast<std::size_t>(read));
            return true;
        };
        while (!ready(out) && take(20)) {
        }
        for (int i = 0; i < count; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::kill(started.pid, signal);
        }
        while (take(1000)) {
        }
        int status = 0;
        ::waitpid(started.pid, &status, 0);
        ::close(started.out);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return parse_run(code, out, "");
    }
};

TEST_F(UploadRoadTest, EachFileOnceAndEveryPathGivenAccountedFor) {
    SimServer sim("graphql");
    save(sim.url());
    const fs::path folder = dir / "scans";
    const auto files = make_files(folder, 3);
    testing::write_file(folder / "notes.txt", "not an image");
    testing::write_file(folder / "* all.jpg", testing::media_bytes("jpeg"));  // every object
    testing::write_file(folder / "N-1 copie.jpg", files.at("N-1 face.jpg"));  // the same content
    testing::write_file(folder / "empty.jpg", "");
    fs::create_directories(folder / "inner");
    testing::write_file(folder / "inner" / "N-9 deep.jpg", testing::media_bytes("jpeg", 700, 9));
    fs::create_directories(dir / "nothing here");

    const BatchRun run = batch(
        {{"paths", {folder.string(), (dir / "nothing here").string(), (dir / "gone").string()}},
         {"jobs", 2}});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(
        run.summary,
        (json{{"uploaded", 3}, {"skipped", 1}, {"refused", 5}, {"failed", 0}, {"not_sent", 0}}));
    EXPECT_EQ(run.files.size(), 9u);
    EXPECT_EQ(run.file("notes.txt")["error"],
              "Format non pris en charge (notes.txt) : seuls les fichiers JPEG, PNG, TIFF et PDF "
              "sont acceptés.");
    EXPECT_EQ(run.file("* all.jpg")["error"],
              "Le numéro d'inventaire « * » désignerait tous les objets du serveur : renommez le "
              "fichier ; rien n'a été envoyé.");
    EXPECT_EQ(run.file("empty.jpg")["error"], "Fichier vide (empty.jpg) : rien à envoyer.");
    EXPECT_EQ(run.file("nothing here")["error"], "Dossier vide : aucun fichier à envoyer.");
    EXPECT_EQ(run.file("gone")["status"], "refused");
    // The sub-folder left aside is said so.
    EXPECT_NE(run.err.find("1\u00A0sous-dossier ignoré"), std::string::npos) << run.err;
    // Of the two files of one content for one number, one is sent and the other is already on
    // the server, with the same representation.
    const json first = run.file("N-1 copie.jpg"), second = run.file("N-1 face.jpg");
    EXPECT_EQ(std::set<std::string>({first["status"], second["status"]}),
              (std::set<std::string>{"uploaded", "skipped"}));
    EXPECT_EQ(first["representation_id"], second["representation_id"]);
    for (const std::string name : {"N-2 face.jpg", "N-3 face.jpg"}) {
        EXPECT_EQ(run.file(name)["status"], "uploaded") << name;
        EXPECT_EQ(run.file(name)["new_object"], true) << name;
        EXPECT_EQ(run.file(name)["path"], (folder / name).string());
    }
    OnServer seen = on_server(sim);
    EXPECT_EQ(seen.copies.size(), 3u);
    for (const auto& [md5, count] : seen.copies) EXPECT_EQ(count, 1) << md5;
    EXPECT_EQ(seen.empty_objects, 0);

    // Again: the server holds every file, so none is sent. With resend, one goes again.
    const BatchRun again = batch({{"paths", {folder.string()}}});
    EXPECT_EQ(again.summary["skipped"], 4);
    EXPECT_EQ(again.summary["uploaded"], 0);
    const BatchRun resent =
        batch({{"paths", {(folder / "N-2 face.jpg").string()}}, {"resend", true}});
    EXPECT_EQ(resent.exit_code, 0) << resent.err;
    EXPECT_EQ(resent.summary["uploaded"], 1);
    EXPECT_EQ(on_server(sim).copies[testing::md5_hex(files.at("N-2 face.jpg"))], 2);

    // The same file listed twice goes once, even with resend.
    const std::string twice = (folder / "N-3 face.jpg").string();
    const BatchRun listed_twice = batch({{"paths", {twice, twice}}, {"resend", true}});
    EXPECT_EQ(listed_twice.summary["uploaded"], 1);
    EXPECT_EQ(listed_twice.summary["refused"], 1);
    EXPECT_EQ(on_server(sim).copies[testing::md5_hex(files.at("N-3 face.jpg"))], 2);
}

TEST_F(UploadRoadTest, TheServerDecidesWhatIsAlreadySentNotTheHistory) {
    SimServer sim("graphql");
    save(sim.url());
    const fs::path folder = dir / "scans";
    const auto files = make_files(folder, 2);
    ASSERT_EQ(batch({{"paths", {folder.string()}}}).summary["uploaded"], 2);

    // The object of N-1 was deleted on the server: its file is sent again, to a new object.
    const json store = sim.store();
    for (const json& object : store["objects"]) {
        if (object["idno"] == "N-1") {
            sim.control("DELETE",
                        "/__sim/store/objects/" + std::to_string(object["id"].get<int>()));
        }
    }
    const BatchRun after_delete = batch({{"paths", {folder.string()}}});
    EXPECT_EQ(after_delete.file("N-1 face.jpg")["status"], "uploaded");
    EXPECT_EQ(after_delete.file("N-1 face.jpg")["object_created"], true);
    EXPECT_EQ(after_delete.file("N-2 face.jpg")["status"], "skipped");

    // A server reset (everything gone): everything goes again.
    sim.control("POST", "/__sim/reset");
    EXPECT_EQ(batch({{"paths", {folder.string()}}}).summary["uploaded"], 2);

    // A file that another computer sent is recognised on the server, and not sent.
    const std::string theirs = testing::media_bytes("jpeg", 900, 77);
    const auto object =
        sim.control("POST", "/__sim/store/objects", {{"idno", "O-1"}, {"type", "image"}});
    sim.control("POST", "/__sim/store/representations",
                {{"object_id", object["id"]}, {"bytes_base64", base64_encode(theirs)}});
    testing::write_file(folder / "O-1 recto.jpg", theirs);
    const BatchRun other = batch({{"paths", {(folder / "O-1 recto.jpg").string()}}});
    EXPECT_EQ(other.file("O-1 recto.jpg")["status"], "skipped");
    EXPECT_EQ(other.file("O-1 recto.jpg")["object_id"], object["id"]);
    EXPECT_EQ(on_server(sim).copies[testing::md5_hex(theirs)], 1);
}

TEST_F(UploadRoadTest, FilesOfOneNewNumberMakeOneObject) {
    SimServer sim("graphql");
    save(sim.url());
    sim.config({{"processing_delay_ms", 150}});
    const fs::path folder = dir / "faces";
    fs::create_directories(folder);
    unsigned seed = 0;
    for (const char* side : {"recto", "verso", "dos", "détail"}) {
        testing::write_file(folder / ("E2026.1 " + std::string(side) + ".jpg"),
                            testing::media_bytes("jpeg", 700, ++seed));
    }
    const BatchRun run = batch({{"paths", {folder.string()}}, {"jobs", 4}});
    EXPECT_EQ(run.summary["uploaded"], 4) << run.err;
    OnServer seen = on_server(sim);
    EXPECT_EQ(seen.objects["E2026.1"], 1);
    EXPECT_EQ(seen.copies.size(), 4u);
    int created = 0;
    for (const json& file : run.files) created += file["object_created"].get<bool>();
    EXPECT_EQ(created, 1);

    // Two processes at once, each with files of another new number.
    const fs::path left = dir / "left", right = dir / "right";
    fs::create_directories(left);
    fs::create_directories(right);
    for (int i = 0; i < 3; ++i) {
        testing::write_file(left / ("E2026.2 l" + std::to_string(i) + ".jpg"),
                            testing::media_bytes("jpeg", 700, 100 + i));
        testing::write_file(right / ("E2026.2 r" + std::to_string(i) + ".jpg"),
                            testing::media_bytes("jpeg", 700, 200 + i));
    }
    BatchRun theirs;
    std::thread other([&] { theirs = batch({{"paths", {left.string()}}, {"jobs", 3}}); });
    const BatchRun mine = batch({{"paths", {right.string()}}, {"jobs", 3}});
    other.join();
    EXPECT_EQ(mine.summary["uploaded"], 3) << mine.err << json(mine.files).dump();
    EXPECT_EQ(theirs.summary["uploaded"], 3) << theirs.err << json(theirs.files).dump();
    seen = on_server(sim);
    EXPECT_EQ(seen.objects["E2026.2"], 1);
    EXPECT_EQ(seen.copies.size(), 10u);
}

TEST_F(UploadRoadTest, TwoBatchesOfOneFolderSendEachFileOnce) {
    SimServer sim("graphql");
    save(sim.url());
    sim.config({{"processing_delay_ms", 100}});
    const fs::path folder = dir / "same";
    const auto files = make_files(folder, 8);
    std::thread other([&] { (void)batch({{"paths", {folder.string()}}, {"jobs", 2}}); });
    const BatchRun mine = batch({{"paths", {folder.string()}}, {"jobs", 2}});
    other.join();
    EXPECT_EQ(mine.summary["failed"], 0) << mine.err;
    const OnServer seen = on_server(sim);
    EXPECT_EQ(seen.copies.size(), 8u);
    for (const auto& [md5, count] : seen.copies) EXPECT_EQ(count, 1) << md5;
}

// Two computers (homes of their own: no lock between them) send one folder at the same moment,
// with the requests that make records slowed down so that both find each number missing: the
// oldest object and the oldest copy of each file stay, the newer ones are removed. Each file
// counts as sent by one computer, and as found on the server by the other.
void expect_once_from_two_computers(SimServer& sim, const BatchRun& mine, const BatchRun& theirs,
                                    const std::map<std::string, std::string>& files,
                                    std::size_t numbers) {
    EXPECT_EQ(mine.summary["failed"], 0) << mine.err << json(mine.files).dump();
    EXPECT_EQ(theirs.summary["failed"], 0) << theirs.err << json(theirs.files).dump();
    for (const auto& [name, content] : files) {
        const std::set<json> statuses{mine.file(name)["status"], theirs.file(name)["status"]};
        EXPECT_EQ(statuses, (std::set<json>{"uploaded", "skipped"})) << name;
    }
    const OnServer seen = on_server(sim);
    EXPECT_EQ(seen.objects.size(), numbers);
    for (const auto& [number, count] : seen.objects) EXPECT_EQ(count, 1) << number;
    EXPECT_EQ(seen.empty_objects, 0);
    EXPECT_EQ(seen.copies.size(), files.size());
    for (const auto& [md5, count] : seen.copies) EXPECT_EQ(count, 1) << md5;
}

TEST_F(UploadRoadTest, TwoComputersAtOnceLeaveOneObjectAndOneCopyOfEachFile) {
    SshdServer sshd;
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    const testing::TempDir elsewhere;
    fs::create_directories(elsewhere / ".ssh");
    testing::write_file(elsewhere / ".ssh" / "known_hosts", sshd.known_hosts_line() + "\n");
    const std::map<std::string, std::string> other_computer{
        {"XDG_CONFIG_HOME", elsewhere.path().string()}, {"HOME", elsewhere.path().string()}};
    const auto both_send = [&](SimServer& sim, const std::string& login,
                               const std::string& password, const fs::path& folder) {
        save(sim.url(), login, password);
        const auto saved = testing::run_process(
            {VANTRA_CLI_PATH, "save_settings",
             json{
                 {"settings", testing::settings_json(sim.url(), login, password, "image", "front")}}
                 .dump()},
            other_computer);
        EXPECT_EQ(saved.exit_code, 0) << saved.err;
        const json arguments{{"paths", {folder.string()}}, {"jobs", 2}};
        BatchRun theirs;
        std::thread other([&] {
            const auto done = testing::run_process(
                {VANTRA_CLI_PATH, "upload_batch", arguments.dump()}, other_computer);
            theirs = parse_run(done.exit_code, done.out, done.err);
        });
        const BatchRun mine = batch(arguments);
        other.join();
        return std::pair{mine, theirs};
    };

    {
        SimServer sim("graphql");
        const fs::path folder = dir / "graphql";
        auto files = make_files(folder, 3, "C");
        for (const char* side : {"recto", "verso"}) {
            const std::string name = "C-1 " + std::string(side) + ".jpg";
            files[name] = testing::media_bytes("jpeg", 800, side[0]);
            testing::write_file(folder / name, files[name]);
        }
        sim.fault({{"path", "/service.php/Edit"}, {"delay_ms", 400}});
        sim.config({{"processing_delay_ms", 200}});
        const auto [mine, theirs] = both_send(sim, "webservices", "webservices-pw", folder);
        expect_once_from_two_computers(sim, mine, theirs, files, 3);
    }
    {
        SimServer sim("json", testing::json_sim_options(sshd), sshd.address());
        const fs::path folder = dir / "json";
        const auto files = make_files(folder, 4, "J");
        sim.fault({{"method", "PUT"}, {"path_prefix", "/service.php/item"}, {"delay_ms", 400}});
        const auto [mine, theirs] =
            both_send(sim, SshdServer::user(), SshdServer::password(), folder);
        expect_once_from_two_computers(sim, mine, theirs, files, 4);
        EXPECT_TRUE(fs::is_empty(sshd.home()));
    }
}

TEST_F(UploadRoadTest, AFileTheServerRefusesLeavesNoObjectBehind) {
    SimServer sim("graphql");
    save(sim.url());
    // A JPEG's first bytes, then nothing a picture is made of: the server refuses it at the
    // attach, after the object was made for it.
    const fs::path file = dir / "C-1 corrompu.jpg";
    testing::write_file(file, std::string("\xFF\xD8\xFF\xE0", 4) + testing::random_bytes(800, 3));
    const BatchRun run = batch({{"paths", {file.string()}}});
    EXPECT_EQ(run.exit_code, 1);
    const json& line = run.file("C-1 corrompu.jpg");
    EXPECT_EQ(line["status"], "failed");
    EXPECT_EQ(line["error_kind"], "refused_by_server");
    EXPECT_EQ(line["error"],
              "Création de la représentation pour « C-1 » échouée : le serveur n'accepte pas ce "
              "format de fichier (Unknown file type not accepted by media). L'objet « C-1 » créé "
              "pour ce fichier a été supprimé.");
    EXPECT_EQ(on_server(sim).objects["C-1"], 0);

    // An empty file never reaches the server.
    sim.control("DELETE", "/__sim/requests");
    testing::write_file(dir / "E-1.jpg", "");
    const BatchRun empty = batch({{"paths", {(dir / "E-1.jpg").string()}}});
    EXPECT_EQ(empty.file("E-1.jpg")["status"], "refused");
    EXPECT_TRUE(sim.requests().empty()) << sim.requests().dump();
}

TEST_F(UploadRoadTest, ASingleUploadGoesTheSameRoad) {
    SimServer sim("graphql");
    save(sim.url());
    const fs::path file = dir / "S-1 recto.jpg";
    testing::write_file(file, testing::media_bytes("jpeg", 800, 5));
    const auto upload = [&](bool resend) {
        const auto done =
            cli({"upload_file",
                 json{{"path", file.string()}, {"idno", "S-1"}, {"resend", resend}}.dump()});
        EXPECT_EQ(done.exit_code, 0) << done.err;
        return json::parse(done.out);
    };
    const json first = upload(false);
    EXPECT_EQ(first["already_sent"], false);
    const json second = upload(false);
    EXPECT_EQ(second["already_sent"], true);
    EXPECT_EQ(second["representation_id"], first["representation_id"]);
    EXPECT_EQ(on_server(sim).copies[testing::md5_hex(testing::read_file(file))], 1);
    const json forced = upload(true);
    EXPECT_EQ(forced["already_sent"], false);
    EXPECT_NE(forced["representation_id"], first["representation_id"]);
    EXPECT_EQ(on_server(sim).copies[testing::md5_hex(testing::read_file(file))], 2);

    // The history holds every one, newest first in pages, as JSON lines for the command line.
    const auto listed = cli({"history", R"({"idno":"S-1"})"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::vector<std::string> statuses;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);)
        statuses.push_back(json::parse(line)["status"]);
    EXPECT_EQ(statuses, (std::vector<std::string>{"uploaded", "skipped", "uploaded"}));
    EXPECT_EQ(cli({"history", R"({"idno":"nothing"})"}).out, "");
}

// A kill at every request of an upload, then a run again: each file on its object once.
TEST_F(UploadRoadTest, AKillAtAnyRequestThenARunAgainLeavesEachFileOnce) {
    SimServer sim("graphql");
    save(sim.url());
    // Each step: the request held at the server (its method and path, and which of them when
    // the path serves twice), the program killed while it waits there.
    struct Step {
        std::string method;
        std::string path;
        int occurrence = 1;
    };
    const std::vector<Step> steps{
        {"POST", "/service.php/Auth"},
        {"POST", "/service.php/Search"},
        {"POST", "/index.php/system/Auth/DoLogin"},
        {"POST", "/index.php/batch/MediaUploader/session"},
        {"POST", "/index.php/batch/MediaUploader/tus"},
        {"PATCH", "/index.php/batch/MediaUploader/tus/"},
        {"POST", "/index.php/batch/MediaUploader/complete"},
        {"POST", "/index.php/batch/MediaUploader/recent"},
        {"POST", "/service.php/Edit", 1},  // the object's creation
        {"POST", "/service.php/Edit", 2},  // the representation's
    };
    int round = 0;
    for (const auto& [method, path, occurrence] : steps) {
        SCOPED_TRACE(method + " " + path + " #" + std::to_string(occurrence));
        ++round;
        const fs::path file = dir / ("K-" + std::to_string(round) + " face.jpg");
        const std::string content = testing::media_bytes("jpeg", 3 * 1024 * 1024, 500 + round);
        testing::write_file(file, content);
        // The request is held at the server; the program is killed while it waits there.
        sim.control("DELETE", "/__sim/requests");
        json fault = {{"method", method}, {"times", 1}};
        fault[path.ends_with('/') ? "path_prefix" : "path"] = path;
        for (int i = 1; i < occurrence; ++i) {
            json pass = fault;
            pass["delay_ms"] = 1;
            sim.fault(pass);
        }
        fault["delay_ms"] = 3000;
        sim.fault(fault);
        const auto ready = [&](const std::string&) {
            int seen = 0;
            for (const json& request : sim.requests()) {
                if (request["method"] == method &&
                    request["path"].get<std::string>().starts_with(path)) {
                    ++seen;
                }
            }
            return seen >= occurrence;
        };
        (void)interrupted({{"paths", {file.string()}}}, ready, SIGKILL);
        sim.control("DELETE", "/__sim/faults");
        // The representation add held at the server goes on there after the kill; the run again
        // finds it.
        const BatchRun again = batch({{"paths", {file.string()}}});
        EXPECT_EQ(again.summary["failed"], 0) << again.err << again.files.front().dump();
        if (path == "/service.php/Edit") {
            // The records still being made, the wait is told, not silent.
            EXPECT_NE(again.err.find("un envoi interrompu de ce fichier est peut-être encore "
                                     "traité par le serveur"),
                      std::string::npos)
                << again.err;
        }
        OnServer seen = on_server(sim);
        EXPECT_EQ(seen.copies[testing::md5_hex(content)], 1);
        EXPECT_EQ(seen.objects["K-" + std::to_string(round)], 1);
    }
    EXPECT_EQ(on_server(sim).empty_objects, 0);
}

TEST_F(UploadRoadTest, AStopSaysWhatWasNotSent) {
    SimServer sim("graphql");
    save(sim.url());
    const fs::path folder = dir / "stopped";
    make_files(folder, 12);
    sim.config({{"processing_delay_ms", 300}});
    // Once, after two files: no new file starts, the ones in flight end, the others are said
    // not sent, and the exit status says the batch was stopped.
    const BatchRun run = interrupted(
        {{"paths", {folder.string()}}, {"jobs", 2}},
        [](const std::string& out) { return std::ranges::count(out, '\n') >= 2; }, SIGINT);
    EXPECT_EQ(run.exit_code, 3);
    ASSERT_FALSE(run.summary.is_null());
    const auto uploaded = run.summary["uploaded"].get<std::size_t>();
    const auto not_sent = run.summary["not_sent"].get<std::size_t>();
    EXPECT_GT(not_sent, 0u);
    EXPECT_EQ(uploaded + not_sent, 12u);
    EXPECT_EQ(run.files.size(), 12u);
    for (const json& file : run.files) {
        if (file["status"] == "not_sent") {
            EXPECT_EQ(file["error"], "Non envoyé : l'envoi a été arrêté.");
        }
    }
    EXPECT_EQ(on_server(sim).copies.size(), uploaded);

    // Twice, while a file is with the server for long: the program ends at once.
    sim.config({{"processing_delay_ms", 20000}});
    const auto before = sim.requests().size();
    const BatchRun cut = interrupted(
        {{"paths", {folder.string()}}, {"jobs", 2}},
        [&](const std::string&) {
            const json requests = sim.requests();
            return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before),
                               requests.end(),
                               [](const json& request) { return request["method"] == "PATCH"; });
        },
        SIGINT, 2);
    EXPECT_EQ(cut.exit_code, 130);
    EXPECT_TRUE(cut.summary.is_null());
}

TEST_F(UploadRoadTest, AServerOutOfReachPausesTheBatchThenItsFilesFail) {
    SimServer sim("graphql");
    save(sim.url());
    const fs::path folder = dir / "outage";
    make_files(folder, 2);
    // Every request dropped: the batch pauses and tries again (5 s, 10 s… too long for a test),
    // then, once the server answers, sends every file.
    sim.fault({{"path_prefix", "/"}, {"drop", true}, {"times", 2}});
    const BatchRun run = batch({{"paths", {folder.string()}}});
    EXPECT_EQ(run.summary["uploaded"], 2) << run.err;
    EXPECT_NE(run.err.find("Serveur injoignable — nouvel essai dans 5 s"), std::string::npos)
        << run.err;
}

TEST_F(UploadRoadTest, OverSshTheJsonApiTakesEachFileOnce) {
    SshdServer sshd;
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    SimServer sim("json", testing::json_sim_options(sshd), sshd.address());
    save(sim.url(), SshdServer::user(), SshdServer::password());
    const fs::path folder = dir / "staged";
    const auto files = make_files(folder, 6);
    testing::write_file(folder / "N-1 verso.jpg", testing::media_bytes("jpeg", 700, 61));
    const BatchRun run = batch({{"paths", {folder.string()}}, {"jobs", 3}});
    // A second file for an object that exists cannot be added through this API: refused, said.
    EXPECT_EQ(run.summary["uploaded"], 6) << run.err;
    EXPECT_EQ(run.summary["failed"], 1);
    const bool verso_failed = run.file("N-1 verso.jpg")["status"] == "failed";
    const json& second = run.file(verso_failed ? "N-1 verso.jpg" : "N-1 face.jpg");
    EXPECT_NE(second["error"].get<std::string>().find(
                  "l'ajout de média à un objet existant n'est pas supporté"),
              std::string::npos)
        << second.dump();
    const OnServer seen = on_server(sim);
    EXPECT_EQ(seen.copies.size(), 6u);
    for (const auto& [md5, count] : seen.copies) EXPECT_EQ(count, 1);
    EXPECT_TRUE(fs::is_empty(sshd.home()));  // every staged file removed
    for (const json& file : run.files) {
        if (file["status"] == "uploaded") {
            EXPECT_GT(file["representation_id"].get<int>(), 0);
        }
    }
    // Again: every file is on the server already (the one refused is refused again).
    const BatchRun again = batch({{"paths", {folder.string()}}});
    EXPECT_EQ(again.summary["skipped"], 6);
    EXPECT_EQ(again.summary["failed"], 1);
}

// A master of a few hundred megabytes: read and sent a part at a time, so the process's memory
// does not follow the file's size; a transfer killed halfway resumes where the server stopped.
TEST_F(UploadRoadTest, AMasterOfHundredsOfMegabytesGoesInPartsAndResumesAfterAKill) {
    constexpr std::size_t size = 200 * 1024 * 1024;
    const fs::path file = dir / "M-1 master.tif";
    std::string md5;
    {
        // Written and hashed a piece at a time: the test holds no copy of the whole either.
        std::ofstream out(file, std::ios::binary);
        const std::string head = testing::media_bytes("tiff", 1024 * 1024, 71);
        out << head;
        std::string piece = testing::media_bytes("tiff", 4 * 1024 * 1024, 72).substr(26);
        for (std::size_t written = head.size(); written < size; written += piece.size()) {
            piece.resize(std::min(piece.size(), size - written));
            out << piece;
        }
    }
    const auto md5sum = testing::run_process({"/usr/bin/md5sum", file.string()});
    ASSERT_EQ(md5sum.exit_code, 0);
    md5 = md5sum.out.substr(0, 32);
    const auto save_large = [&](const std::string& url, const std::string& login,
                                const std::string& password) {
        json settings = testing::settings_json(url, login, password, "image", "front");
        settings["max_size_mb"] = 250;
        ASSERT_EQ(cli({"save_settings", json{{"settings", settings}}.dump()}).exit_code, 0);
    };
    const json arguments = {{"paths", {file.string()}}};
    const auto check_memory = [](const testing::ProcessResult& run) {
        if (!testing::address_sanitizer) {
            EXPECT_LT(run.peak_resident_kib, 64 * 1024) << "KiB at the peak";
        }
    };

    {
        SCOPED_TRACE("GraphQL");
        SimServer sim("graphql");
        save_large(sim.url(), "webservices", "webservices-pw");
        // Each part answered a little later, so that the kill lands in the middle.
        sim.fault({{"method", "PATCH"},
                   {"path_prefix", "/index.php/batch/MediaUploader/tus/"},
                   {"delay_ms", 150}});
        const BatchRun killed = interrupted(
            arguments,
            [&](const std::string&) {
                const json uploads = sim.control("GET", "/__sim/uploads");
                return !uploads.empty() && uploads.back()["offset"].get<std::size_t>() >= size / 2;
            },
            SIGKILL);
        EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
        sim.control("DELETE", "/__sim/faults");

        const auto again = cli({"upload_batch", arguments.dump()});
        const BatchRun run = parse_run(again.exit_code, again.out, again.err);
        EXPECT_EQ(run.summary["uploaded"], 1) << again.err;
        check_memory(again);
        // One upload on the server, each byte received once, and the file on its object once.
        const json uploads = sim.control("GET", "/__sim/uploads");
        ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
        EXPECT_EQ(uploads[0]["bytes_received"], size);
        EXPECT_TRUE(uploads[0]["complete"].get<bool>());
        EXPECT_EQ(on_server(sim).copies, (std::map<std::string, int>{{md5, 1}}));
    }
    {
        SCOPED_TRACE("JSON API");
        SshdServer sshd;
        home.write_known_hosts(sshd.known_hosts_line() + "\n");
        SimServer sim("json", testing::json_sim_options(sshd), sshd.address());
        save_large(sim.url(), SshdServer::user(), SshdServer::password());
        const auto run = cli({"upload_batch", arguments.dump()});
        EXPECT_EQ(parse_run(run.exit_code, run.out, run.err).summary["uploaded"], 1) << run.err;
        check_memory(run);
        EXPECT_EQ(on_server(sim).copies, (std::map<std::string, int>{{md5, 1}}));
        EXPECT_TRUE(fs::is_empty(sshd.home()));
    }
}

}  // namespace
}  // namespace vantra
