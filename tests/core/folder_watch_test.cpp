// The watched folder, on a real folder on disk: files that come in every way a scanner, a
// program or a person brings them (written slowly, renamed into place, linked, removed before
// they are whole, written anew), a server that goes away and comes back, a folder renamed and
// removed, a kill and a restart, the sorting into sub-folders; through `vantra-cli watch` and the
// window's commands, against the simulated server and a real sshd. What counts is what the
// server holds: each content once, whole.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/upload_commands.hpp"
#include "cli_home_test.hpp"
#include "common/base64.hpp"
#include "common/unique_fd.hpp"
#include "sim_server.hpp"
#include "sshd_server.hpp"
#include "test_support.hpp"
#include "upload/folder_watch.hpp"

namespace vantra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::on_server;
using testing::SimServer;
using testing::SshdServer;

// A `vantra-cli watch` that runs: its JSON lines as they come, its standard error in a file.
class WatchProcess {
  public:
    WatchProcess(const json& arguments, const std::map<std::string, std::string>& environment,
                 fs::path error_file)
        : error_file_(std::move(error_file)) {
        const UniqueFd error(
            ::open(error_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        started_ = testing::start_process({VANTRA_CLI_PATH, "watch", arguments.dump()}, environment,
                                          -1, error.get());
    }
    ~WatchProcess() {
        if (running_) (void)end(SIGKILL);
    }
    WatchProcess(const WatchProcess&) = delete;
    WatchProcess& operator=(const WatchProcess&) = delete;

    // Waits until `done` holds over what the program wrote so far.
    void wait_for(const std::function<bool()>& done) {
        testing::wait_until(
            [&] {
                read(20);
                return done();
            },
            std::chrono::seconds(60));
    }

    // The lines of the files that ended, in order.
    const std::vector<json>& files() const { return files_; }
    std::vector<json> lines_of(const std::string& filename) const {
        std::vector<json> lines;
        for (const json& line : files_) {
            if (line["filename"] == filename) lines.push_back(line);
        }
        return lines;
    }
    bool ended(const std::string& filename, const std::string& status) const {
        const auto lines = lines_of(filename);
        return std::ranges::any_of(lines,
                                   [&](const json& line) { return line["status"] == status; });
    }
    std::string err() const { return testing::read_file(error_file_); }
    bool said(const std::string& text) const { return err().find(text) != std::string::npos; }
    const json& summary() const { return summary_; }

    void send(int signal) const { ::kill(started_.pid, signal); }

    // Sends `signal`, reads the output to its end: the exit status (128 + the signal that ended
    // it).
    int end(int signal) {
        send(signal);
        return finish();
    }

    // Reads the output to its end: the exit status, as `end` answers it.
    int finish() {
        while (read(1000)) {
        }
        int status = 0;
        ::waitpid(started_.pid, &status, 0);
        ::close(started_.out);
        running_ = false;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    // Reads what came within `wait_ms`; false at the end of the output.
    bool read(int wait_ms) {
        pollfd readable{.fd = started_.out, .events = POLLIN, .revents = 0};
        if (::poll(&readable, 1, wait_ms) <= 0) return true;
        char buffer[4096];
        const ssize_t count = ::read(started_.out, buffer, sizeof buffer);
        if (count <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(count));
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            const json line = json::parse(pending_.substr(0, end));
            pending_.erase(0, end + 1);
            if (line.contains("summary")) {
                summary_ = line["summary"];
            } else {
                files_.push_back(line);
            }
        }
        return true;
    }

    fs::path error_file_;
    testing::StartedProcess started_;
    bool running_ = true;
    std::string pending_;
    std::vector<json> files_;
    json summary_;
};

// Writes `content` through one descriptor in `parts`, pausing between them, and closes it last:
// a scanner that takes its time.
void write_slowly(const fs::path& path, const std::string& content, int parts,
                  std::chrono::milliseconds pause) {
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(file) << path;
    const std::size_t step = content.size() / static_cast<std::size_t>(parts) + 1;
    for (std::size_t at = 0; at < content.size(); at += step) {
        if (at > 0) std::this_thread::sleep_for(pause);
        const std::size_t count = std::min(step, content.size() - at);
        ASSERT_EQ(::write(file.get(), content.data() + at, count), static_cast<ssize_t>(count));
    }
}

// The MD5 of each content, once: what the server must hold.
std::map<std::string, int> once_each(std::initializer_list<std::string> contents) {
    std::map<std::string, int> copies;
    for (const std::string& content : contents) copies[testing::md5_hex(content)] = 1;
    return copies;
}

class FolderWatchTest : public testing::CliHomeTest {
  protected:
    std::unique_ptr<WatchProcess> watch(const json& arguments) {
        return std::make_unique<WatchProcess>(arguments, environment(),
                                              dir / ("watch-" + std::to_string(++runs) + ".err"));
    }

    int runs = 0;
};

TEST(FolderWatchNames, FilesBeingWrittenAndHiddenFilesAreLeftAlone) {
    testing::for_each_case(
        std::initializer_list<std::pair<const char*, bool>>{
            {"2024.1 recto.jpg", false},
            {"partie.jpg", false},
            {"scan.partial.jpg", false},
            {".2024.1 recto.jpg", true},
            {"2024.1 recto.jpg.part", true},
            {"2024.1 RECTO.JPG.PART", true},
            {"2024.1 recto.jpg~", true},
            {"2024.1 recto.tmp", true},
            {"2024.1 recto.jpg.crdownload", true},
        },
        [](const std::pair<const char*, bool>& row) {
            EXPECT_EQ(is_ignored_name(row.first), row.second) << row.first;
        });
}

TEST_F(FolderWatchTest, EachFileGoesOnceWholeHoweverItComes) {
    SimServer sim("graphql");
    save(sim.url());
    const fs::path folder = dir / "scans";
    fs::create_directories(folder);
    fs::create_directories(dir / "elsewhere");
    const auto content = [](unsigned seed) { return testing::media_bytes("jpeg", 30000, seed); };
    const std::string a1 = content(1), a2 = content(2), a2_again = content(22), b1 = content(3),
                      c1 = content(4), h1 = content(5), d1 = content(6);

    // Already there: one the history shows sent, one not sent, a hidden one, one being written.
    testing::write_file(folder / "A-1 face.jpg", a1);
    const auto sent =
        cli({"upload_batch", json{{"paths", {(folder / "A-1 face.jpg").string()}}}.dump()});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    testing::write_file(folder / "A-2 face.jpg", a2);
    testing::write_file(folder / ".A-3 face.jpg", content(7));
    testing::write_file(folder / "A-4 face.jpg.part", content(8));

    const auto watching = watch({{"folder", folder.string()}, {"settle_seconds", 1}});
    watching->wait_for([&] { return watching->ended("A-2 face.jpg", "uploaded"); });
    watching->wait_for([&] {
        return watching->said("1\u00A0fichier déjà envoyé et inchangé depuis, laissé de côté.");
    });

    // Written in parts with pauses longer than the settling time: only the whole file goes.
    write_slowly(folder / "B-1 face.jpg", b1, 3, std::chrono::milliseconds(1600));
    // Renamed into place once downloaded.
    testing::write_file(folder / "C-1 face.jpg.crdownload", c1);
    fs::rename(folder / "C-1 face.jpg.crdownload", folder / "C-1 face.jpg");
    // Linked into place: only its creation is seen, and it goes once settled.
    testing::write_file(dir / "elsewhere" / "H-1 face.jpg", h1);
    fs::create_hard_link(dir / "elsewhere" / "H-1 face.jpg", folder / "H-1 face.jpg");
    // Removed while it was written: it never goes.
    {
        const UniqueFd file(::open((folder / "D-1 face.jpg").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(file);
        ASSERT_EQ(::write(file.get(), d1.data(), 10000), 10000);
        fs::remove(folder / "D-1 face.jpg");
        ASSERT_EQ(::write(file.get(), d1.data() + 10000, d1.size() - 10000),
                  static_cast<ssize_t>(d1.size() - 10000));
    }
    watching->wait_for([&] {
        return watching->ended("B-1 face.jpg", "uploaded") &&
               watching->ended("C-1 face.jpg", "uploaded") &&
               watching->ended("H-1 face.jpg", "uploaded");
    });
    // Written anew in place (the same file) once sent: the new content goes too.
    testing::write_file(folder / "A-2 face.jpg", a2_again);
    watching->wait_for([&] { return watching->lines_of("A-2 face.jpg").size() == 2; });

    EXPECT_EQ(watching->end(SIGINT), 0) << watching->err();
    EXPECT_EQ(
        watching->summary(),
        (json{{"uploaded", 5}, {"skipped", 0}, {"refused", 0}, {"failed", 0}, {"not_sent", 0}}));
    std::map<std::string, int> lines;
    for (const json& line : watching->files()) ++lines[line["filename"]];
    EXPECT_EQ(
        lines,
        (std::map<std::string, int>{
            {"A-2 face.jpg", 2}, {"B-1 face.jpg", 1}, {"C-1 face.jpg", 1}, {"H-1 face.jpg", 1}}));
    const auto seen = on_server(sim);
    EXPECT_EQ(seen.copies, once_each({a1, a2, a2_again, b1, c1, h1}));
    EXPECT_EQ(seen.objects.count("D-1"), 0u);
    EXPECT_TRUE(watching->said("Surveillance de « " + folder.string() + " »")) << watching->err();
    EXPECT_TRUE(watching->said("Surveillance arrêtée.")) << watching->err();
}

// The window's commands: the folder of the settings, waited for when it is not there, a server
// that goes away, the folder renamed and removed; the events the page reads.
TEST_F(FolderWatchTest, TheWindowsWatchWaitsForTheServerAndForItsFolder) {
    SimServer sim("graphql");
    AppContext context = testing::test_context(dir / "config");
    // A server out of reach pauses the watch for an hour: only "Reprendre" ends the pause.
    context.timing = {.first_outage_pause = std::chrono::hours(1),
                      .max_outage_pause = std::chrono::hours(1),
                      .check_interval = std::chrono::milliseconds(100),
                      .first_retry_delay = std::chrono::milliseconds(10)};
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
    context.notify = [&](std::string_view name, const json& payload) {
        std::lock_guard lock(mutex);
        events.emplace_back(name, payload);
    };
    const auto heard = [&](const std::string& name, const json& subset) {
        std::lock_guard lock(mutex);
        return std::ranges::any_of(events, [&](const auto& event) {
            if (event.first != name) return false;
            for (const auto& [key, value] : subset.items()) {
                if (!event.second.contains(key) || event.second[key] != value) return false;
            }
            return true;
        });
    };
    const auto uploaded = [&](const std::string& filename) {
        return heard("batch-file", {{"filename", filename}, {"status", "uploaded"}});
    };
    const fs::path folder = dir / "hot";
    json settings =
        testing::settings_json(sim.url(), "webservices", "webservices-pw", "image", "front");
    settings["watch_folder"] = folder.string();
    ASSERT_TRUE(testing::call_command(context, "save_settings", {{"settings", settings}}));

    Result<json> answer = json();
    std::thread watching([&] {
        answer = testing::call_command(context, "watch_start", {{"settle_seconds", 0.3}});
    });
    const json waiting = {{"state", "waiting_folder"}, {"folder", folder.string()}};
    testing::wait_until([&] { return heard("watch-state", waiting); });
    const auto again = testing::call_command(context, "watch_start", json::object());
    ASSERT_FALSE(again);
    EXPECT_EQ(testing::message_of(again.error()),
              "Un dossier est déjà surveillé : arrêtez d'abord cette surveillance.");

    // The folder made, with a file: it is watched, and the file goes.
    const std::string w1 = testing::media_bytes("jpeg", 5000, 41),
                      w2 = testing::media_bytes("jpeg", 5000, 42),
                      w3 = testing::media_bytes("jpeg", 5000, 43),
                      w4 = testing::media_bytes("jpeg", 5000, 44);
    fs::create_directories(folder);
    testing::write_file(folder / "W-1.jpg", w1);
    testing::wait_until([&] { return uploaded("W-1.jpg"); });
    EXPECT_TRUE(heard("watch-state",
                      {{"state", "watching"}, {"message", "Le dossier est de nouveau là."}}));

    // The server's connections dropped: the watch pauses; once the server answers, "Reprendre"
    // sends the file.
    sim.fault({{"path_prefix", "/"}, {"drop", true}});
    testing::write_file(folder / "W-2.jpg", w2);
    testing::wait_until([&] { return heard("batch-state", {{"state", "paused"}}); });
    sim.control("DELETE", "/__sim/faults");
    EXPECT_EQ(testing::call_command(context, "resume_batch", json::object()),
              json({{"resumed", true}}));
    testing::wait_until([&] { return uploaded("W-2.jpg"); });

    // Renamed away: waited for; a file put there meanwhile goes once the folder is back.
    fs::rename(folder, dir / "hot-away");
    testing::wait_until([&] {
        return heard("watch-state",
                     {{"state", "waiting_folder"}, {"message", "Il a été renommé ou déplacé."}});
    });
    testing::write_file(dir / "hot-away" / "W-3.jpg", w3);
    fs::rename(dir / "hot-away", folder);
    testing::wait_until([&] { return uploaded("W-3.jpg"); });

    // Removed, then made again.
    fs::remove_all(folder);
    testing::wait_until([&] {
        return heard("watch-state",
                     {{"state", "waiting_folder"}, {"message", "Il a été supprimé."}});
    });
    fs::create_directories(folder);
    testing::write_file(folder / "W-4.jpg", w4);
    testing::wait_until([&] { return uploaded("W-4.jpg"); });

    EXPECT_EQ(testing::call_command(context, "watch_stop", json::object()),
              json({{"stopped", true}}));
    watching.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(
        *answer,
        json(
            {{"summary",
              {{"uploaded", 4}, {"skipped", 0}, {"refused", 0}, {"failed", 0}, {"not_sent", 0}}}}));
    EXPECT_TRUE(heard("watch-state", {{"state", "stopped"}}));
    EXPECT_EQ(testing::call_command(context, "watch_stop", json::object()),
              json({{"stopped", false}}));
    EXPECT_EQ(on_server(sim).copies, once_each({w1, w2, w3, w4}));

    // The window closing stops every upload, the watch with them.
    std::thread closing_watch(
        [&] { answer = testing::call_command(context, "watch_start", json::object()); });
    testing::wait_until([&] {
        std::lock_guard lock(mutex);
        return std::ranges::count_if(events, [](const auto& event) {
                   return event.first == "watch-state" && event.second["state"] == "watching";
               }) >= 4;
    });
    context.uploads->stop_all();
    closing_watch.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["summary"]["uploaded"], 0);
}

TEST_F(FolderWatchTest, AKillAndARestartSendEachFileOnceAndMissNone) {
    SimServer sim("graphql");
    save(sim.url());
    sim.config({{"processing_delay_ms", 300}});
    const fs::path folder = dir / "kill";
    fs::create_directories(folder);
    std::map<std::string, std::string> files;
    const auto add_file = [&](int i) {
        const std::string name = "K-" + std::to_string(i) + " face.jpg";
        files[name] = testing::media_bytes("jpeg", 4000, 300 + static_cast<unsigned>(i));
        testing::write_file(folder / name, files[name]);
    };
    for (int i = 1; i <= 6; ++i) add_file(i);

    const auto first = watch({{"folder", folder.string()}, {"jobs", 2}});
    first->wait_for([&] { return first->files().size() >= 2; });
    EXPECT_EQ(first->end(SIGKILL), 128 + SIGKILL);
    // Files that came while nothing watched, and one that the first run sent, written anew with
    // as many bytes and its modification time put back an hour (as a copy that keeps it).
    add_file(7);
    add_file(8);
    const std::string rewritten = first->files().at(0)["filename"];
    const std::string before = files[rewritten];
    files[rewritten] = testing::media_bytes("jpeg", before.size(), 399);
    testing::write_file(folder / rewritten, files[rewritten]);
    fs::last_write_time(folder / rewritten,
                        fs::last_write_time(folder / rewritten) - std::chrono::hours(1));

    const auto second = watch({{"folder", folder.string()}, {"jobs", 2}, {"settle_seconds", 1}});
    const auto reported = [&](const std::string& name) {
        const auto ended = [&](const WatchProcess& run) {
            return run.ended(name, "uploaded") || run.ended(name, "skipped");
        };
        return ended(*first) || ended(*second);
    };
    second->wait_for([&] {
        return second->ended(rewritten, "uploaded") &&
               std::ranges::all_of(files, [&](const auto& file) { return reported(file.first); });
    });
    EXPECT_EQ(second->end(SIGINT), 0) << second->err();
    // The files the first run sent are left alone, without a line; the one written anew goes.
    for (const json& line : first->files()) {
        const auto again = second->lines_of(line["filename"]);
        if (line["filename"] == rewritten) {
            EXPECT_TRUE(second->ended(rewritten, "uploaded")) << json(again).dump();
        } else {
            EXPECT_TRUE(again.empty()) << json(again).dump();
        }
    }
    std::map<std::string, int> expected{{testing::md5_hex(before), 1}};
    for (const auto& [name, content] : files) expected[testing::md5_hex(content)] = 1;
    const auto seen = on_server(sim);
    EXPECT_EQ(seen.copies, expected);
    for (const auto& [idno, count] : seen.objects) EXPECT_EQ(count, 1) << idno;
    EXPECT_EQ(seen.empty_objects, 0);
}

TEST_F(FolderWatchTest, SortedFilesGoToTheirSubFoldersWithTheReasonBeside) {
    SimServer sim("graphql");
    save(sim.url());
    const fs::path folder = dir / "sorted";
    const fs::path sent = folder / "envoyés", refused = folder / "refusés";
    fs::create_directories(sent);
    fs::create_directories(refused);
    const std::string s1 = testing::media_bytes("jpeg", 3000, 51),
                      s2 = testing::media_bytes("jpeg", 3000, 52),
                      s3 = testing::media_bytes("jpeg", 3000, 53),
                      s4 = testing::media_bytes("jpeg", 3000, 54),
                      s5 = testing::media_bytes("jpeg", 3000, 55),
                      s5_again = testing::media_bytes("jpeg", 3000, 56),
                      s6 = testing::media_bytes("jpeg", 3000, 57),
                      s6_again = testing::media_bytes("jpeg", 3000, 58),
                      broken = std::string("\xFF\xD8\xFF\xE0", 4) + testing::random_bytes(800, 3);
    // Files of the same names are there already: they stay, the new ones get other names.
    testing::write_file(sent / "S-1 face.jpg", "an earlier one");
    testing::write_file(refused / "notes.txt", "an earlier note");
    // Sent before: moved without a line. Already on the server from another computer: skipped.
    testing::write_file(folder / "S-2 face.jpg", s2);
    ASSERT_EQ(cli({"upload_batch", json{{"paths", {(folder / "S-2 face.jpg").string()}}}.dump()})
                  .exit_code,
              0);
    const auto object =
        sim.control("POST", "/__sim/store/objects", {{"idno", "S-3"}, {"type", "image"}});
    sim.control("POST", "/__sim/store/representations",
                {{"object_id", object["id"]}, {"bytes_base64", base64_encode(s3)}});
    testing::write_file(folder / "S-3 face.jpg", s3);
    testing::write_file(folder / "S-1 face.jpg", s1);
    testing::write_file(folder / "notes.txt", "not an image");
    testing::write_file(folder / "E-1 vide.jpg", "");
    testing::write_file(folder / "C-9 corrompu.jpg", broken);

    const auto watching =
        watch({{"folder", folder.string()}, {"sort", true}, {"settle_seconds", 1}});
    watching->wait_for([&] { return watching->files().size() >= 5; });
    testing::write_file(folder / "S-4 face.jpg", s4);
    watching->wait_for([&] { return watching->ended("S-4 face.jpg", "uploaded"); });
    // Written anew while the server makes its records: the new content goes too, and the file
    // is put aside with it.
    sim.config({{"processing_delay_ms", 1500}});
    testing::write_file(folder / "S-5 face.jpg", s5);
    watching->wait_for([&] { return on_server(sim).objects.contains("S-5"); });
    testing::write_file(folder / "S-5 face.jpg", s5_again);
    watching->wait_for([&] { return watching->lines_of("S-5 face.jpg").size() == 2; });
    // Written anew once the stop is asked, while its upload ends: no event is read any more, and
    // the file stays where it is with its new content, for the next run.
    testing::write_file(folder / "S-6 face.jpg", s6);
    watching->wait_for([&] { return on_server(sim).objects.contains("S-6"); });
    watching->send(SIGINT);
    watching->wait_for([&] { return watching->said("Arrêt demandé"); });
    testing::write_file(folder / "S-6 face.jpg", s6_again);
    // A refused file's line is written before it is moved: the stop waits for the move.
    EXPECT_EQ(watching->finish(), 1) << watching->err();
    EXPECT_TRUE(
        watching->said("1\u00A0fichier déjà envoyé et inchangé depuis, rangé dans « envoyés »."))
        << watching->err();
    EXPECT_EQ(
        watching->summary(),
        (json{{"uploaded", 5}, {"skipped", 1}, {"refused", 2}, {"failed", 1}, {"not_sent", 0}}));
    EXPECT_TRUE(watching->ended("S-6 face.jpg", "uploaded")) << watching->err();
    EXPECT_EQ(on_server(sim).copies, once_each({s1, s2, s3, s4, s5, s5_again, s6}));

    const std::map<std::string, std::string> expected{
        {"envoyés/S-1 face.jpg", "an earlier one"},
        {"envoyés/S-1 face (2).jpg", s1},
        {"envoyés/S-2 face.jpg", s2},
        {"envoyés/S-3 face.jpg", s3},
        {"envoyés/S-4 face.jpg", s4},
        {"envoyés/S-5 face.jpg", s5_again},
        {"S-6 face.jpg", s6_again},
        {"refusés/notes.txt", "an earlier note"},
        {"refusés/notes (2).txt", "not an image"},
        {"refusés/notes (2).txt.txt",
         "Format non pris en charge (notes.txt) : seuls les fichiers JPEG, PNG, TIFF et PDF sont "
         "acceptés.\n"},
        {"refusés/E-1 vide.jpg", ""},
        {"refusés/E-1 vide.jpg.txt", "Fichier vide (E-1 vide.jpg) : rien à envoyer.\n"},
        {"refusés/C-9 corrompu.jpg", broken},
        {"refusés/C-9 corrompu.jpg.txt",
         "Création de la représentation pour « C-9 » échouée : le serveur n'accepte pas ce format "
         "de fichier (Unknown file type not accepted by media). L'objet « C-9 » créé pour ce "
         "fichier a été supprimé.\n"},
    };
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            found[fs::relative(entry.path(), folder).string()] = testing::read_file(entry.path());
    }
    EXPECT_EQ(found, expected);
}

TEST_F(FolderWatchTest, ArgumentsAndSettingsThatGiveNoWatch) {
    SimServer sim("graphql");
    save(sim.url());
    struct Case {
        json arguments;
        int exit_code;
        std::string said;
    };
    testing::for_each_case(
        std::vector<Case>{
            {{{"jobs", 0}},
             2,
             "Arguments invalides pour la commande « watch » : « jobs » doit être un entier de 1 "
             "à 8."},
            {{{"settle_seconds", "5"}},
             2,
             "Arguments invalides pour la commande « watch » : « settle_seconds » doit être un "
             "nombre de secondes de 0 à 3600."},
            {{{"folder", ""}},
             2,
             "Arguments invalides pour la commande « watch » : « folder » doit être un chemin, non "
             "vide."},
            {json::object(), 1, "Aucun dossier à surveiller : choisissez-en un dans les réglages."},
        },
        [&](const Case& row) {
            SCOPED_TRACE(row.arguments.dump());
            const auto done = cli({"watch", row.arguments.dump()});
            EXPECT_EQ(done.exit_code, row.exit_code);
            EXPECT_EQ(done.err, row.said + "\n");
            EXPECT_EQ(done.out, "");
        });
}

// Sorted too: a file that the server cannot take for a reason other than its own (its object
// exists, and this API adds no file to an existing object) stays where it is.
TEST_F(FolderWatchTest, OverSshTheJsonApiWatchSendsEachFileOnce) {
    SshdServer sshd;
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    SimServer sim("json", testing::json_sim_options(sshd), sshd.address());
    save(sim.url(), SshdServer::user(), SshdServer::password());
    sim.control("POST", "/__sim/store/objects", {{"idno", "J-9"}, {"type", "image"}});
    const fs::path folder = dir / "staged";
    fs::create_directories(folder);
    const std::string j1 = testing::media_bytes("jpeg", 6000, 61),
                      j2 = testing::media_bytes("jpeg", 6000, 62),
                      j3 = testing::media_bytes("jpeg", 6000, 63),
                      j9 = testing::media_bytes("jpeg", 6000, 69);
    testing::write_file(folder / "J-1 face.jpg", j1);
    testing::write_file(folder / "J-2 face.jpg", j2);
    testing::write_file(folder / "J-9 face.jpg", j9);

    const auto watching = watch({{"folder", folder.string()}, {"jobs", 2}, {"sort", true}});
    watching->wait_for([&] { return watching->files().size() >= 3; });
    testing::write_file(dir / "J-3 face.jpg", j3);
    fs::rename(dir / "J-3 face.jpg", folder / "J-3 face.jpg");
    watching->wait_for([&] { return watching->ended("J-3 face.jpg", "uploaded"); });
    EXPECT_EQ(watching->end(SIGINT), 1) << watching->err();
    EXPECT_EQ(
        watching->summary(),
        (json{{"uploaded", 3}, {"skipped", 0}, {"refused", 0}, {"failed", 1}, {"not_sent", 0}}));
    EXPECT_TRUE(watching->lines_of("J-9 face.jpg")
                    .at(0)["error"]
                    .get<std::string>()
                    .find("l'ajout de média à un objet existant n'est pas supporté") !=
                std::string::npos)
        << watching->lines_of("J-9 face.jpg").at(0).dump();
    EXPECT_EQ(on_server(sim).copies, once_each({j1, j2, j3}));
    EXPECT_TRUE(fs::is_empty(sshd.home()));  // every staged file removed
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) found.insert(fs::relative(entry.path(), folder).string());
    }
    EXPECT_EQ(found, (std::set<std::string>{"envoyés/J-1 face.jpg", "envoyés/J-2 face.jpg",
                                            "envoyés/J-3 face.jpg", "J-9 face.jpg"}));
}

}  // namespace
}  // namespace vantra
