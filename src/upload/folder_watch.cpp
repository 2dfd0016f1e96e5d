#include "upload/folder_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/failure_text.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "upload/folder_listing.hpp"
#include "upload/history.hpp"
#include "upload/intake.hpp"

namespace vantra {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t watch_mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Entries of a listing read at each turn of the loop: a folder of 100,000 files never keeps the
// events waiting.
constexpr int listing_step = 256;

// Names waiting to be given or settling beyond which the watch forgets them and reads the
// listing again, as after an overflow of the kernel's queue: a burst of files costs no memory.
constexpr std::size_t pending_limit = 10'000;

// A name of the sorted sub-folders is never reused: " (2)", " (3)"… up to this.
constexpr int sort_suffix_limit = 10'000;

double seconds_of(const timespec& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether another process holds the file open for writing: the kernel refuses a read lease then
// (EAGAIN). None when it gives no lease on this file (another owner's file, a file system
// without leases): the other rules decide alone.
std::optional<bool> open_for_writing(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    // A writer that opens the file in the instant the lease is held breaks it, and the kernel
    // tells the holder by a signal: SIGURG, ignored unless handled, in place of SIGIO, which
    // would end the program.
    if (::fcntl(file.get(), F_SETSIG, SIGURG) != 0) return std::nullopt;
    if (::fcntl(file.get(), F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(file.get(), F_SETLEASE, F_UNLCK);
        return false;
    }
    if (errno == EAGAIN) return true;
    return std::nullopt;
}

// Set on the watch's thread while it gives a file to the runner, which refuses a file at its
// inspection on the caller's thread: how a refusal of the intake is told from one met later.
thread_local bool giving = false;

// Whether a file ended for a reason of its own, so that another try would end the same way: the
// intake refused it (its name, format, size, content, a link), or the server refused its format.
// Anything met on the way (the history or the lock files out of reach, the file gone or changed
// under the upload) is no reason to put it aside.
bool refused_for_itself(const BatchFile& file, bool at_intake) {
    if (!file.failure) return false;
    if (file.status == FileStatus::refused) return at_intake;
    return file.status == FileStatus::failed &&
           file.failure->kind == FailureKind::refused_by_server &&
           file.failure->cause == Cause::media_refused;
}

// The n-th name for `name` in a sorted sub-folder: itself, then "stem (2).ext"…
std::string numbered(std::string_view name, int n) {
    if (n <= 1) return std::string(name);
    const auto extension = extension_of(name);
    std::string result(stem_of(name));
    result += " (" + std::to_string(n) + ")";
    if (extension) result += "." + std::string(*extension);
    return result;
}

// Moves `name` of the folder open at `folder` into its sub-folder `into` (made when missing),
// under a name that nothing there has, and writes `reason`, when given, into "<that name>.txt"
// beside it. Answers the name it got there. Nothing is ever overwritten.
Result<std::string> move_into(int folder, std::string_view name, std::string_view into,
                              const std::string* reason) {
    const std::string sub(into);
    if (::mkdirat(folder, sub.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(FailureKind::local_file, {}, os_error_text(errno));
    }
    // The sub-folder itself, never a link that would lead elsewhere.
    UniqueFd target(::openat(folder, sub.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) return fail(FailureKind::local_file, {}, os_error_text(errno));
    const std::string from(name);
    for (int n = 1; n <= sort_suffix_limit; ++n) {
        const std::string to = numbered(name, n);
        const std::string note = to + ".txt";
        struct stat status {};
        if (reason && ::fstatat(target.get(), note.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        int moved = ::renameat2(folder, from.c_str(), target.get(), to.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: a link fails as well on a name taken.
            moved = ::linkat(folder, from.c_str(), target.get(), to.c_str(), 0);
            if (moved == 0) (void)::unlinkat(folder, from.c_str(), 0);
        }
        if (moved != 0) {
            const int error = errno;
            if (error == EEXIST) continue;
            return fail_with_cause(FailureKind::local_file,
                                   error == ENOENT ? Cause::missing : Cause::none,
                                   os_error_text(error));
        }
        if (reason) {
            UniqueFd text(::openat(target.get(), note.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!text) {
                applog("Dossier surveillé : " + note + " non écrit : " + os_error_text(errno));
            } else if (auto written = write_all(text.get(), *reason + "\n"); !written) {
                applog("Dossier surveillé : " + note + " non écrit : " + written.error().detail);
            }
        }
        return to;
    }
    return fail(FailureKind::limit_reached, {}, "trop de fichiers de ce nom");
}

struct NaturalOrder {
    bool operator()(const std::string& a, const std::string& b) const { return natural_less(a, b); }
};

}  // namespace

std::string_view phase_name(WatchState::Phase phase) {
    switch (phase) {
        case WatchState::Phase::watching:
            return "watching";
        case WatchState::Phase::waiting_folder:
            return "waiting_folder";
        case WatchState::Phase::stopped:
            return "stopped";
    }
    return {};
}

bool is_ignored_name(std::string_view name) {
    if (name.empty() || name.starts_with('.') || name.ends_with('~')) return true;
    const std::string lower = text::ascii_lower(name);
    for (const std::string_view suffix : {".part", ".tmp", ".crdownload"}) {
        if (lower.ends_with(suffix)) return true;
    }
    return false;
}

// The watch's own thread and what it keeps. Only `ended_`, the wake-up descriptor and
// `stopping_` are touched by other threads.
struct FolderWatch::Loop {
    Loop(BatchSetup setup, BatchOptions batch, WatchOptions watch, WatchListeners listeners);

    void run();
    void wake_up();
    void stop();
    void report(WatchState::Phase phase, std::string message = {});
    void notice(const std::string& message);

    // The runner's threads tell the files that ended.
    struct Ended {
        BatchFile file;
        bool at_intake = false;  // refused when it was given
    };
    void ended(const BatchFile& file);
    void take_ended();

    void open_folder();
    void lose_folder(std::string message);
    void start_listing();
    void read_listing();
    void end_listing();
    void read_events();
    void on_event(const inotify_event& event);
    void complete(const std::string& name);
    void created(const std::string& name);
    void overflow();

    enum class Source { listing, event };
    void offer(const std::string& name, Source source);
    void settle_later(const std::string& name, const struct stat& status);
    void check_settling();
    void feed();
    void give(const std::string& name, const struct stat& status);
    int next_timeout() const;
    bool has_room() const { return given_.size() < capacity_; }

    void sort(const std::string& name, const Ended& ended);
    bool sent_before(const std::string& path, const struct stat& status);

    WatchOptions options_;
    WatchListeners listeners_;
    std::string folder_;  // absolute, without a trailing separator
    std::string prefix_;  // folder_ + "/"
    std::string server_;  // the account's address, as the history writes it
    std::unique_ptr<History> history_;
    std::size_t capacity_;
    Result<void> ready_to_watch_;

    UniqueFd inotify_;
    UniqueFd wake_;
    std::atomic<bool> stopping_{false};

    std::mutex ended_mutex_;
    std::vector<Ended> ended_;

    // The loop's own, on its thread (and on run's once the loop has ended).
    int watch_ = -1;
    bool lost_ = false;
    std::string waiting_for_;  // the message of the last waiting_folder state told
    Clock::time_point next_folder_check_{};
    // The files given to the runner that have not ended, and their change time then.
    struct Given {
        timespec changed{};
        bool written_again = false;  // an event said so
    };
    std::unordered_map<std::string, Given> given_;
    struct Settling {
        off_t size = 0;
        timespec changed{};
        ino_t inode = 0;
        Clock::time_point since;
    };
    std::map<std::string, Settling> settling_;
    std::set<std::string, NaturalOrder> ready_;
    std::unique_ptr<DIR, int (*)(DIR*)> listing_{nullptr, ::closedir};
    // The names taken from events while a listing is read: the listing leaves them alone.
    std::unordered_set<std::string> taken_while_listing_;
    std::size_t already_sent_ = 0;  // files of the listing left alone
    std::size_t sorted_quietly_ = 0;

    // Last: its threads call back into the members above.
    std::unique_ptr<UploadRunner> runner_;
};

FolderWatch::Loop::Loop(BatchSetup setup, BatchOptions batch, WatchOptions watch,
                        WatchListeners listeners)
    : options_(std::move(watch)), listeners_(std::move(listeners)) {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::absolute(options_.folder, error);
    if (error) folder = options_.folder;
    folder_ = folder.lexically_normal().string();
    while (folder_.size() > 1 && folder_.ends_with('/')) folder_.pop_back();
    prefix_ = folder_ == "/" ? folder_ : folder_ + "/";
    if (setup.account) server_ = setup.account->base_url;
    if (auto history = History::open(setup.folder)) {
        history_ = std::move(*history);
    } else {
        applog(
            "Dossier surveillé : historique illisible, chaque fichier est vérifié sur le "
            "serveur : " +
            explain(history.error()));
    }
    batch.jobs = std::clamp(batch.jobs, 1u, max_batch_jobs);
    // A few files beyond those in flight: the next ones are ready, and a stop leaves few unsent.
    capacity_ = 2 * std::size_t{batch.jobs} + 2;

    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) {
        ready_to_watch_ = fail(FailureKind::local_file,
                               "La surveillance des dossiers n'est pas disponible sur ce système.",
                               os_error_text(errno));
    }
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_ && ready_to_watch_) {
        ready_to_watch_ = fail(FailureKind::local_file,
                               "La surveillance des dossiers n'est pas disponible sur ce système.",
                               os_error_text(errno));
    }

    BatchListeners forwarded = listeners_.batch;
    forwarded.file = [this, told = listeners_.batch.file](const BatchFile& file) {
        if (told) told(file);
        if (file.ended()) ended(file);
    };
    forwarded.state = [this, told = listeners_.batch.state](const BatchState& state) {
        if (told) told(state);
        // Stopped by its owner (a window closing): the watch ends with it.
        if (state.phase == BatchState::Phase::stopping) {
            stopping_ = true;
            wake_up();
        }
    };
    runner_ = std::make_unique<UploadRunner>(std::move(setup), batch, std::move(forwarded));
    runner_->hold_open(true);
}

void FolderWatch::Loop::wake_up() {
    if (!wake_) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void FolderWatch::Loop::stop() {
    stopping_ = true;
    runner_->stop();
    wake_up();
}

void FolderWatch::Loop::report(WatchState::Phase phase, std::string message) {
    if (listeners_.state) {
        listeners_.state(
            {.phase = phase, .folder = path_text(folder_), .message = std::move(message)});
    }
}

void FolderWatch::Loop::notice(const std::string& message) {
    applog("Dossier surveillé : " + message);
    if (listeners_.batch.notice) listeners_.batch.notice(message);
}

void FolderWatch::Loop::ended(const BatchFile& file) {
    {
        std::lock_guard lock(ended_mutex_);
        ended_.push_back({.file = file, .at_intake = giving});
    }
    wake_up();
}

void FolderWatch::Loop::take_ended() {
    std::vector<Ended> files;
    {
        std::lock_guard lock(ended_mutex_);
        files.swap(ended_);
    }
    for (const Ended& ended : files) {
        const BatchFile& file = ended.file;
        if (!file.path.starts_with(prefix_)) continue;
        const std::string name = file.path.substr(prefix_.size());
        const auto found = given_.find(name);
        bool written_again = false;
        if (found != given_.end()) {
            // Its change time tells a write that came while it went even before its event has
            // been read: it is never put aside with a content that was not sent.
            struct stat status {};
            written_again =
                found->second.written_again || (::lstat(file.path.c_str(), &status) == 0 &&
                                                !same_time(status.st_ctim, found->second.changed));
            given_.erase(found);
        }
        if (watch_ >= 0 && written_again) {
            // Written again (or replaced) while it went: the new content goes too.
            ready_.insert(name);
            continue;
        }
        if (watch_ >= 0 && file.status == FileStatus::refused && file.failure &&
            file.failure->cause == Cause::changed) {
            // Changed under the upload: still being written, it comes again once settled.
            struct stat status {};
            if (::lstat(file.path.c_str(), &status) == 0) settle_later(name, status);
            continue;
        }
        if (options_.sort) sort(name, ended);
    }
}

void FolderWatch::Loop::sort(const std::string& name, const Ended& ended) {
    const BatchFile& file = ended.file;
    const bool sent = file.status == FileStatus::uploaded || file.status == FileStatus::skipped;
    if (!sent && !refused_for_itself(file, ended.at_intake)) return;
    UniqueFd folder(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return;  // gone: said when it went
    const std::string reason = sent ? std::string() : explain(*file.failure);
    const std::string_view into = sent ? sent_folder_name : refused_folder_name;
    auto moved = move_into(folder.get(), name, into, sent ? nullptr : &reason);
    if (!moved && moved.error().cause != Cause::missing) {
        notice(text::quoted(text::lossy_utf8(name)) + " n'a pas pu être rangé dans " +
               text::quoted(into) + " : " + moved.error().detail + ".");
    }
}

bool FolderWatch::Loop::sent_before(const std::string& path, const struct stat& status) {
    if (!history_ || server_.empty()) return false;
    // The change time, not the modification time: a copy that keeps an older modification time
    // still changes it.
    auto sent =
        history_->sent_after(server_, path_text(path), static_cast<std::uint64_t>(status.st_size),
                             seconds_of(status.st_ctim));
    return sent && *sent;
}

void FolderWatch::Loop::open_folder() {
    watch_ = ::inotify_add_watch(inotify_.get(), folder_.c_str(), watch_mask);
    if (watch_ < 0) {
        const int error = errno;
        std::string message;
        if (error == ENOENT) {
            message = lost_ ? waiting_for_ : std::string();
        } else if (error == ENOTDIR) {
            message = "Ce chemin n'est pas un dossier.";
        } else if (error == ENOSPC) {
            message =
                "Le système ne surveille pas plus de dossiers (réglage "
                "fs.inotify.max_user_watches).";
        } else {
            message = "Dossier inaccessible (" + os_error_text(error) + ").";
        }
        if (message != waiting_for_ || !lost_) {
            waiting_for_ = message;
            lost_ = true;
            report(WatchState::Phase::waiting_folder, message);
        }
        next_folder_check_ = Clock::now() + options_.folder_check;
        return;
    }
    report(WatchState::Phase::watching,
           waiting_for_.empty() && !lost_ ? std::string() : "Le dossier est de nouveau là.");
    lost_ = false;
    waiting_for_.clear();
    start_listing();
}

// inotify cannot watch a path that does not exist, and the folder's parent may be gone as well:
// the loop tries to watch the folder's path again every `folder_check` (one system call) until
// it is back.
void FolderWatch::Loop::lose_folder(std::string message) {
    if (watch_ >= 0) (void)::inotify_rm_watch(inotify_.get(), watch_);
    watch_ = -1;
    settling_.clear();
    ready_.clear();
    listing_.reset();
    taken_while_listing_.clear();
    lost_ = true;
    waiting_for_ = message;
    report(WatchState::Phase::waiting_folder, std::move(message));
    next_folder_check_ = Clock::now() + options_.folder_check;
}

void FolderWatch::Loop::start_listing() {
    listing_.reset(::opendir(folder_.c_str()));
    taken_while_listing_.clear();
    already_sent_ = 0;
    sorted_quietly_ = 0;
    if (!listing_) {
        notice("Dossier " + text::quoted(text::lossy_utf8(folder_)) +
               " illisible : ses fichiers présents n'ont pas été pris (" + os_error_text(errno) +
               ").");
    }
}

void FolderWatch::Loop::end_listing() {
    listing_.reset();
    taken_while_listing_.clear();
    if (already_sent_ == 0) return;
    const bool many = already_sent_ > 1;
    std::string said = text::quoted(text::lossy_utf8(folder_)) + " : " +
                       text::counted(already_sent_, "fichier déjà envoyé et inchangé depuis",
                                     "fichiers déjà envoyés et inchangés depuis");
    if (sorted_quietly_ == already_sent_) {
        said += many ? ", rangés dans " : ", rangé dans ";
        said += text::quoted(sent_folder_name) + ".";
    } else {
        said += many ? ", laissés de côté." : ", laissé de côté.";
    }
    notice(said);
}

void FolderWatch::Loop::read_listing() {
    for (int step = 0; step < listing_step && listing_ && has_room(); ++step) {
        errno = 0;
        const dirent* entry = ::readdir(listing_.get());
        if (!entry) {
            if (errno != 0) {
                notice("Lecture du dossier " + text::quoted(text::lossy_utf8(folder_)) +
                       " interrompue (" + os_error_text(errno) + ").");
            }
            end_listing();
            return;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || entry->d_type == DT_DIR || is_ignored_name(name)) {
            continue;
        }
        if (given_.contains(name) || settling_.contains(name) || ready_.contains(name) ||
            taken_while_listing_.contains(name)) {
            continue;
        }
        offer(name, Source::listing);
    }
}

void FolderWatch::Loop::read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(inotify_.get(), buffer, sizeof buffer);
        if (count <= 0) return;  // EAGAIN: all read
        for (ssize_t offset = 0; offset < count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            on_event(*event);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

void FolderWatch::Loop::on_event(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) return overflow();
    if (event.wd != watch_ || watch_ < 0) return;  // a watch given up already
    if (event.mask & IN_MOVE_SELF) return lose_folder("Il a été renommé ou déplacé.");
    if (event.mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        return lose_folder("Il a été supprimé.");
    }
    if (event.len == 0 || (event.mask & IN_ISDIR)) return;
    const std::string name = event.name;
    if (is_ignored_name(name)) return;
    if (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
        complete(name);
    } else if (event.mask & IN_CREATE) {
        created(name);
    }
}

void FolderWatch::Loop::complete(const std::string& name) {
    if (const auto found = given_.find(name); found != given_.end()) {
        found->second.written_again = true;
        return;
    }
    settling_.erase(name);
    ready_.insert(name);
    if (ready_.size() > pending_limit) overflow();
}

void FolderWatch::Loop::created(const std::string& name) {
    if (const auto found = given_.find(name); found != given_.end()) {
        found->second.written_again = true;
        return;
    }
    if (ready_.contains(name) || settling_.contains(name)) return;
    struct stat status {};
    if (::lstat((prefix_ + name).c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return;
    if (S_ISREG(status.st_mode)) {
        settle_later(name, status);
    } else {
        ready_.insert(name);  // a link or a special file: nothing to wait for, refused as such
    }
}

// The kernel dropped events (or too many names wait): what they said is read from the folder.
void FolderWatch::Loop::overflow() {
    if (watch_ < 0) return;
    applog("Dossier surveillé : trop d'événements à la fois, nouvelle lecture du dossier");
    settling_.clear();
    ready_.clear();
    start_listing();
}

void FolderWatch::Loop::settle_later(const std::string& name, const struct stat& status) {
    settling_[name] = {.size = status.st_size,
                       .changed = status.st_ctim,
                       .inode = status.st_ino,
                       .since = Clock::now()};
    if (settling_.size() > pending_limit) overflow();
}

void FolderWatch::Loop::check_settling() {
    const auto now = Clock::now();
    for (auto it = settling_.begin(); it != settling_.end();) {
        Settling& file = it->second;
        if (now < file.since + options_.settle) {
            ++it;
            continue;
        }
        const std::string path = prefix_ + it->first;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            it = settling_.erase(it);  // removed before it was whole
            continue;
        }
        if (status.st_size != file.size || status.st_ino != file.inode ||
            !same_time(status.st_ctim, file.changed) || open_for_writing(path) == true) {
            file = {.size = status.st_size,
                    .changed = status.st_ctim,
                    .inode = status.st_ino,
                    .since = now};
            ++it;
            continue;
        }
        ready_.insert(it->first);
        it = settling_.erase(it);
    }
}

void FolderWatch::Loop::offer(const std::string& name, Source source) {
    if (source == Source::event && listing_) {
        taken_while_listing_.insert(name);
        if (taken_while_listing_.size() > pending_limit) overflow();
    }
    const std::string path = prefix_ + name;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return;
    if (S_ISREG(status.st_mode)) {
        if (source == Source::listing) {
            if (sent_before(path, status)) {
                ++already_sent_;
                if (options_.sort) {
                    UniqueFd folder(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                    if (folder && move_into(folder.get(), name, sent_folder_name, nullptr)) {
                        ++sorted_quietly_;
                    }
                }
                return;
            }
            // Changed lately: maybe still on its way.
            if (now_seconds() - seconds_of(status.st_ctim) <
                std::chrono::duration<double>(options_.settle).count()) {
                return settle_later(name, status);
            }
        }
        if (open_for_writing(path) == true) return settle_later(name, status);
    }
    give(name, status);
}

void FolderWatch::Loop::give(const std::string& name, const struct stat& status) {
    given_.emplace(name, Given{.changed = status.st_ctim});
    struct Giving {
        Giving() { giving = true; }
        ~Giving() { giving = false; }
    } scope;
    (void)runner_->add({{.path = prefix_ + name, .in_watched_folder = true}});
}

void FolderWatch::Loop::feed() {
    while (has_room() && !ready_.empty() && !stopping_) {
        const std::string name = std::move(ready_.extract(ready_.begin()).value());
        offer(name, Source::event);
    }
    if (listing_ && !stopping_) read_listing();
}

int FolderWatch::Loop::next_timeout() const {
    using std::chrono::ceil;
    using std::chrono::milliseconds;
    const auto now = Clock::now();
    const auto until = [&](Clock::time_point when) {
        return when <= now ? 0 : static_cast<int>(ceil<milliseconds>(when - now).count());
    };
    if (watch_ < 0) return until(next_folder_check_);
    if (has_room() && (listing_ || !ready_.empty())) return 0;
    std::optional<Clock::time_point> first;
    for (const auto& [name, file] : settling_) {
        const auto due = file.since + options_.settle;
        if (!first || due < *first) first = due;
    }
    return first ? until(*first) : -1;
}

void FolderWatch::Loop::run() {
    try {
        while (!stopping_) {
            take_ended();
            if (watch_ < 0 && Clock::now() >= next_folder_check_) open_folder();
            if (watch_ >= 0) feed();
            pollfd ready[2] = {{.fd = inotify_.get(), .events = POLLIN, .revents = 0},
                               {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
            if (::poll(ready, 2, next_timeout()) < 0 && errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if (ready[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wake_.get(), &count, sizeof count);
            }
            if (ready[0].revents & POLLIN) read_events();
            if (watch_ >= 0) check_settling();
        }
    } catch (const std::exception& error) {
        // Nothing may end the program from this thread: the watch stops, and says why.
        notice("La surveillance s'est arrêtée sur une erreur interne.");
        applog(std::string("Dossier surveillé : ") + error.what());
        stop();
    }
}

FolderWatch::FolderWatch(BatchSetup setup, BatchOptions options, WatchOptions watch,
                         WatchListeners listeners)
    : loop_(std::make_unique<Loop>(std::move(setup), options, std::move(watch),
                                   std::move(listeners))) {}

FolderWatch::~FolderWatch() = default;

void FolderWatch::stop() {
    loop_->stop();
}

void FolderWatch::resume_now() {
    loop_->runner_->resume_now();
}

Result<BatchSummary> FolderWatch::run(const std::function<BatchSummary(UploadRunner&)>& run_batch) {
    Loop& loop = *loop_;
    if (!loop.ready_to_watch_) {
        loop.runner_->stop();
        return fail(loop.ready_to_watch_.error());
    }
    std::thread watcher;
    try {
        watcher = std::thread([&loop] { loop.run(); });
    } catch (const std::system_error& error) {
        loop.runner_->stop();
        return fail(FailureKind::internal, "La surveillance du dossier n'a pas pu démarrer.",
                    error.what());
    }
    const BatchSummary summary = run_batch ? run_batch(*loop.runner_) : loop.runner_->run();
    loop.stopping_ = true;
    loop.wake_up();
    watcher.join();
    // The files in flight at the stop ended after the loop: they are sorted too.
    loop.take_ended();
    loop.report(WatchState::Phase::stopped);
    return summary;
}

}  // namespace vantra
