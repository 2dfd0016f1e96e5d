// Many files at once: the batch runner in the core and `vantra-cli upload_batch`, against the
// simulated server (with a processing delay and random failures where it matters) and a real
// sshd; the journal of uploads, the skips it allows, progress, stop and kill.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/batch.hpp"
#include "app/upload_journal.hpp"
#include "sim_server.hpp"
#include "sshd_server.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SimServer;
using testing::SshdServer;

// What one run of `vantra-cli upload_batch` wrote: a line per file, then the summary.
struct BatchRun {
    int exit_code = -1;
    std::vector<json> files;
    json summary;
    std::string err;
};

BatchRun parse_run(const testing::ProcessResult& process) {
    BatchRun run{.exit_code = process.exit_code, .err = process.err};
    std::istringstream lines(process.out);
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

// The files of a folder made for a batch: `count` small JPEGs "N-<i> face.jpg" of their own bytes.
std::map<std::string, std::string> make_files(const fs::path& folder, int count,
                                              unsigned seed = 1) {
    fs::create_directories(folder);
    std::map<std::string, std::string> files;  // name -> content
    for (int i = 1; i <= count; ++i) {
        const std::string name = "N-" + std::to_string(i) + " face.jpg";
        const std::string content = testing::random_bytes(512 + i, seed * 100000 + i);
        testing::write_file(folder / name, content);
        files[name] = content;
    }
    return files;
}

// How many representations of the server hold each content.
std::map<std::string, int> copies_on_server(SimServer& sim) {
    std::map<std::string, int> copies;
    const json store = sim.store();
    for (const json& representation : store["representations"]) {
        ++copies[representation["media_sha256"].get<std::string>()];
    }
    return copies;
}

class BatchTest : public ::testing::Test {
  protected:
    testing::ProcessResult cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv{VANTRA_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run_process(argv, environment());
    }

    BatchRun batch(const json& arguments) {
        return parse_run(cli({"upload_batch", arguments.dump()}));
    }

    void save(const std::string& url, const std::string& login = "webservices",
              const std::string& password = "webservices-pw") {
        const auto saved =
            cli({"save_settings",
                 json{{"settings", testing::settings_json(url, login, password, "image", "front")}}
                     .dump()});
        ASSERT_EQ(saved.exit_code, 0) << saved.err;
    }

    std::map<std::string, std::string> environment() const {
        return {{"XDG_CONFIG_HOME", dir.path().string()}, {"HOME", home.path().string()}};
    }

    fs::path journal() const { return dir / "com.corvane.vantra" / "uploads.jsonl"; }

    void TearDown() override { (void)cli({"save_settings", R"({"settings":{}})"}); }

    testing::TempDir dir;
    testing::TemporaryHome home;
};

TEST_F(BatchTest, EachFileIsSentOnceAndEachOutcomeSaid) {
    SimServer sim("graphql");
    save(sim.url());
    const fs::path folder = dir / "scans";
    const auto files = make_files(folder, 3);
    testing::write_file(folder / "notes.txt", "not an image");
    testing::write_file(folder / "* all.jpg", "jpeg");                        // names every object
    testing::write_file(folder / "N-1 copie.jpg", files.at("N-1 face.jpg"));  // the same content
    fs::create_directories(folder / "inner");
    testing::write_file(folder / "inner" / "N-9 deep.jpg", "jpeg");  // not taken without recursive

    const BatchRun run = batch({{"paths", {folder.string()}}, {"jobs", 2}});
    EXPECT_EQ(run.exit_code, 1) << run.err;  // two files were refused
    EXPECT_EQ(run.summary, (json{{"uploaded", 3}, {"skipped", 1}, {"refused", 2}, {"failed", 0}}));
    std::map<std::string, json> by_name;
    for (const json& file : run.files) by_name[file["filename"]] = file;
    ASSERT_EQ(by_name.size(), 6u);
    EXPECT_EQ(by_name["notes.txt"]["status"], "refused");
    EXPECT_EQ(by_name["notes.txt"]["error"],
              "Format non pris en charge (notes.txt) : seuls les fichiers JPEG, PNG et PDF sont "
              "acceptés.");
    EXPECT_EQ(by_name["* all.jpg"]["error"],
              "Le numéro d'inventaire « * » désignerait tous les objets du serveur : renommez le "
              "fichier ; rien n'a été envoyé.");
    // Of the two files of one content for one number, one is sent and the other skipped, with
    // the link of the first.
    const json first = by_name["N-1 copie.jpg"], second = by_name["N-1 face.jpg"];
    EXPECT_EQ(std::set<std::string>({first["status"], second["status"]}),
              (std::set<std::string>{"uploaded", "skipped"}));
    EXPECT_EQ(first["representation_id"], second["representation_id"]);
    EXPECT_EQ(first["editor_url"], second["editor_url"]);
    for (const std::string name : {"N-2 face.jpg", "N-3 face.jpg"}) {
        EXPECT_EQ(by_name[name]["status"], "uploaded") << name;
        EXPECT_EQ(by_name[name]["idno"], name.substr(0, 3));
        EXPECT_EQ(by_name[name]["path"], (folder / name).string());
        EXPECT_TRUE(by_name[name]["editor_url"].get<std::string>().starts_with(sim.url()));
    }

    // On the server, each content once; in the journal, one whole line per upload.
    const auto copies = copies_on_server(sim);
    EXPECT_EQ(copies.size(), 3u);
    for (const auto& [sha, count] : copies) EXPECT_EQ(count, 1) << sha;
    const std::vector<JournalEntry> entries = UploadJournal(journal()).entries();
    ASSERT_EQ(entries.size(), 3u);
    for (const JournalEntry& entry : entries) {
        EXPECT_EQ(entry.server, sim.url());
        EXPECT_EQ(copies.count(entry.sha256), 1u) << entry.filename;
        EXPECT_EQ(entry.size, fs::file_size(folder / entry.filename)) << entry.filename;
    }
    EXPECT_EQ(testing::read_file(journal()).find("webservices-pw"), std::string::npos);

    // Again: everything is skipped. With resend, everything goes again.
    const BatchRun again = batch({{"paths", {folder.string()}}});
    EXPECT_EQ(again.summary,
              (json{{"uploaded", 0}, {"skipped", 4}, {"refused", 2}, {"failed", 0}}));
    const BatchRun resent =
        batch({{"paths", {(folder / "N-2 face.jpg").string()}}, {"resend", true}});
    EXPECT_EQ(resent.exit_code, 0);
    EXPECT_EQ(resent.summary,
              (json{{"uploaded", 1}, {"skipped", 0}, {"refused", 0}, {"failed", 0}}));
    EXPECT_EQ(copies_on_server(sim)[testing::sha256_hex(files.at("N-2 face.jpg"))], 2);

    // Sub-folders only when asked.
    const BatchRun deep = batch({{"paths", {folder.string()}}, {"recursive", true}});
    EXPECT_EQ(deep.summary["uploaded"], 1);
}

TEST_F(BatchTest, AThousandFilesAndRandomFailuresEndWithEachFileOnce) {
    SimServer sim("graphql");
    save(sim.url());
    const fs::path folder = dir / "thousand";
    const auto files = make_files(folder, 1000);
    // A request in twenty fails (an error page or a dropped connection): many files fail.
    sim.config({{"random_failure_rate", 0.05}, {"random_failure_seed", 7}});
    const BatchRun first = batch({{"paths", {folder.string()}}, {"jobs", 4}});
    const auto failed = first.summary["failed"].get<std::size_t>();
    EXPECT_EQ(first.files.size(), 1000u);
    EXPECT_GT(failed, 0u);
    EXPECT_EQ(first.summary["uploaded"].get<std::size_t>() + failed, 1000u);
    EXPECT_EQ(first.exit_code, 1);
    std::set<std::string> failed_names;
    for (const json& file : first.files) {
        if (file["status"] != "failed") continue;
        EXPECT_FALSE(file["error"].get<std::string>().empty());
        failed_names.insert(file["filename"]);
    }

    // The same folder again, without failures: exactly the files that failed are sent.
    sim.config({{"random_failure_rate", 0}});
    const BatchRun second = batch({{"paths", {folder.string()}}, {"jobs", 4}});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.summary["uploaded"], failed);
    EXPECT_EQ(second.summary["skipped"].get<std::size_t>(), 1000u - failed);
    std::set<std::string> sent_now;
    for (const json& file : second.files) {
        if (file["status"] == "uploaded") sent_now.insert(file["filename"]);
    }
    EXPECT_EQ(sent_now, failed_names);

    const auto copies = copies_on_server(sim);
    EXPECT_EQ(copies.size(), 1000u);
    for (const auto& [name, content] : files) {
        EXPECT_EQ(copies.count(testing::sha256_hex(content))
                      ? copies.at(testing::sha256_hex(content))
                      : 0,
                  1)
            << name;
    }
}

TEST_F(BatchTest, AKilledBatchRunAgainLeavesEachFileOnce) {
    SimServer sim("graphql");
    save(sim.url());
    const fs::path folder = dir / "killed";
    const auto files = make_files(folder, 40);
    sim.config({{"processing_delay_ms", 150}});
    const unsigned jobs = 3;
    const auto started =
        testing::start_process({VANTRA_CLI_PATH, "upload_batch",
                                json{{"paths", {folder.string()}}, {"jobs", jobs}}.dump()},
                               environment());
    // Killed once a few files have ended, while others are in flight.
    std::string out;
    while (std::ranges::count(out, '\n') < 8) {
        char buffer[4096];
        const ssize_t count = ::read(started.out, buffer, sizeof buffer);
        if (count <= 0) break;
        out.append(buffer, static_cast<std::size_t>(count));
    }
    ::kill(started.pid, SIGKILL);
    ::waitpid(started.pid, nullptr, 0);
    ::close(started.out);

    // Every line of the journal is whole; the run again sends what is missing.
    const std::string written = testing::read_file(journal());
    EXPECT_TRUE(written.empty() || written.ends_with('\n'));
    const BatchRun again = batch({{"paths", {folder.string()}}, {"jobs", jobs}});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    const auto copies = copies_on_server(sim);
    std::size_t twice = 0;
    for (const auto& [name, content] : files) {
        const auto found = copies.find(testing::sha256_hex(content));
        ASSERT_NE(found, copies.end()) << name << " is not on the server";
        EXPECT_LE(found->second, 2) << name;
        twice += found->second == 2;
    }
    // Only an upload in flight at the kill may have reached the server without its line.
    EXPECT_LE(twice, jobs);
}

TEST_F(BatchTest, AnInterruptStopsNewFilesAndStillSaysTheSummary) {
    SimServer sim("graphql");
    save(sim.url());
    const fs::path folder = dir / "stopped";
    make_files(folder, 20);
    sim.config({{"processing_delay_ms", 300}});
    // Starts the batch, sends `interrupts` SIGINTs (apart, so that the second is not merged into
    // the first while pending) once `ready` holds for what it wrote so far, and reads it to its
    // end.
    const auto run_interrupted = [&](int interrupts,
                                     const std::function<bool(const std::string&)>& ready) {
        const auto started =
            testing::start_process({VANTRA_CLI_PATH, "upload_batch",
                                    json{{"paths", {folder.string()}}, {"jobs", 2}}.dump()},
                                   environment());
        std::string out;
        for (;;) {
            if (ready(out)) break;
            pollfd readable{.fd = started.out, .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, 20) == 0) continue;
            char buffer[4096];
            const ssize_t count = ::read(started.out, buffer, sizeof buffer);
            if (count <= 0) break;
            out.append(buffer, static_cast<std::size_t>(count));
        }
        for (int i = 0; i < interrupts; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::kill(started.pid, SIGINT);
        }
        for (;;) {
            char buffer[4096];
            const ssize_t count = ::read(started.out, buffer, sizeof buffer);
            if (count <= 0) break;
            out.append(buffer, static_cast<std::size_t>(count));
        }
        int status = 0;
        ::waitpid(started.pid, &status, 0);
        ::close(started.out);
        return std::pair{status, parse_run({.exit_code = WEXITSTATUS(status), .out = out})};
    };

    // Once, after two files: no new file starts, the ones in flight end, and the summary says
    // what was done.
    const auto [status, run] = run_interrupted(
        1, [](const std::string& out) { return std::ranges::count(out, '\n') >= 2; });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_FALSE(run.summary.is_null());
    const auto uploaded = run.summary["uploaded"].get<std::size_t>();
    EXPECT_LT(uploaded, 20u);
    EXPECT_EQ(run.files.size(), uploaded);
    EXPECT_EQ(sim.store()["representations"].size(), uploaded);

    // Twice, while a file is with the server for long: the program ends at once, without waiting
    // for the uploads in flight.
    sim.config({{"processing_delay_ms", 20000}});
    const auto before = sim.requests().size();
    const auto [status_twice, cut] = run_interrupted(2, [&](const std::string&) {
        const json requests = sim.requests();
        return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                           [](const json& request) { return request["method"] == "PATCH"; });
    });
    ASSERT_TRUE(WIFEXITED(status_twice));
    EXPECT_EQ(WEXITSTATUS(status_twice), 130);
    EXPECT_TRUE(cut.summary.is_null());
}

TEST_F(BatchTest, ProgressOnATerminalOnly) {
    SimServer sim("graphql");
    save(sim.url());
    const fs::path folder = dir / "shown";
    make_files(folder, 2);
    // Standard error on a pipe: nothing but errors there.
    const auto quiet = cli({"upload_batch", json{{"paths", {folder.string()}}}.dump()});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.err, "");
    // On a terminal (script gives the program one): the files and the whole batch, in percent.
    const auto shown =
        testing::run_process({"/usr/bin/script", "-qec",
                              std::string(VANTRA_CLI_PATH) + " upload_batch '" +
                                  json{{"paths", {folder.string()}}, {"resend", true}}.dump() + "'",
                              "/dev/null"},
                             environment());
    EXPECT_EQ(shown.exit_code, 0) << shown.out;
    EXPECT_NE(shown.out.find("/2] N-1 face.jpg envoi "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("— ensemble 100 %"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(R"({"summary":{"uploaded":2,)"), std::string::npos) << shown.out;
}

TEST_F(BatchTest, ArgumentsThatAreNotUsableSayWhy) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{}", "« paths » doit être une liste de chemins, non vide"},
        {R"({"paths":[]})", "« paths » doit être une liste de chemins, non vide"},
        {R"({"paths":[3]})", "chaque élément de « paths » doit être une chaîne"},
        {R"({"paths":["/x"],"jobs":9})", "« jobs » doit être un entier de 1 à 8"},
        {R"({"paths":["/x"],"jobs":0})", "« jobs » doit être un entier de 1 à 8"},
        {R"({"paths":["/x"],"resend":"yes"})", "« resend » doit être true ou false"},
        {R"({"paths":["file://h/x"]})", "file://h/x : adresse de fichier invalide."},
    };
    for (const auto& [arguments, reason] : cases) {
        const auto run = cli({"upload_batch", arguments});
        EXPECT_EQ(run.exit_code, 2) << arguments;
        EXPECT_EQ(run.err,
                  "Arguments invalides pour la commande « upload_batch » : " + reason + ".\n")
            << arguments;
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(BatchTest, OverSshTheJsonApiTakesEachFileOnce) {
    SshdServer sshd;
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    SimServer sim("json", testing::json_sim_options(sshd), sshd.address());
    save(sim.url(), SshdServer::user(), SshdServer::password());
    const fs::path folder = dir / "staged";
    const auto files = make_files(folder, 12);
    const BatchRun run = batch({{"paths", {folder.string()}}, {"jobs", 3}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.summary["uploaded"], 12);
    const auto copies = copies_on_server(sim);
    EXPECT_EQ(copies.size(), 12u);
    for (const auto& [sha, count] : copies) EXPECT_EQ(count, 1);
    EXPECT_TRUE(fs::is_empty(sshd.home()));  // every staged file removed
    EXPECT_EQ(UploadJournal(journal()).entries().size(), 12u);
}

// The runner itself, as the window drives it: its events, its bound on uploads in flight, and
// files that join while it runs.
TEST(BatchRunner, EventsInOrderAtMostJobsInFlightAndFilesThatJoin) {
    testing::TempDir dir;
    SimServer sim("graphql");
    AppContext context = testing::test_context(dir / "config");
    ASSERT_TRUE(testing::call_command(
                    context, "save_settings",
                    {{"settings", testing::settings_json(sim.url(), "webservices", "webservices-pw",
                                                         "image", "front")}})
                    .has_value());
    sim.config({{"processing_delay_ms", 200}});
    const auto files = make_files(dir / "first", 5);
    const auto later = make_files(dir / "later", 2, 2);

    std::mutex mutex;
    std::map<std::size_t, std::vector<FileStatus>> statuses;
    std::map<std::size_t, std::uint64_t> last_sent;
    std::set<std::size_t> active;
    std::size_t most_active = 0;
    bool bytes_went_backwards = false;
    Batch batch(context, {.jobs = 2}, [&](const BatchFile& file) {
        std::lock_guard lock(mutex);
        auto& seen = statuses[file.index];
        if (seen.empty() || seen.back() != file.status) seen.push_back(file.status);
        if (file.status == FileStatus::sending) {
            bytes_went_backwards |= file.sent < last_sent[file.index];
            last_sent[file.index] = file.sent;
        }
        if (file.status == FileStatus::sending || file.status == FileStatus::processing) {
            active.insert(file.index);
        } else {
            active.erase(file.index);
        }
        most_active = std::max(most_active, active.size());
    });
    ASSERT_TRUE(batch.add({(dir / "first").string()}));
    std::thread joiner([&] {
        testing::wait_until([&] {
            std::lock_guard lock(mutex);
            return statuses.size() >= 5 && statuses[0].size() >= 3;
        });
        EXPECT_TRUE(batch.add({(dir / "later").string()}));
    });
    const BatchSummary summary = batch.run();
    joiner.join();
    EXPECT_EQ(summary, (BatchSummary{.uploaded = 7}));
    EXPECT_FALSE(batch.add({(dir / "later").string()})) << "an ended batch takes no more files";
    EXPECT_LE(most_active, 2u);
    EXPECT_EQ(most_active, 2u);
    EXPECT_FALSE(bytes_went_backwards);
    ASSERT_EQ(statuses.size(), 7u);
    for (const auto& [index, seen] : statuses) {
        EXPECT_EQ(seen, (std::vector<FileStatus>{FileStatus::waiting, FileStatus::sending,
                                                 FileStatus::processing, FileStatus::uploaded}))
            << "file " << index;
    }
}

}  // namespace
}  // namespace vantra
