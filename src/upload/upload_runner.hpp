#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/account.hpp"
#include "backend/backend.hpp"
#include "upload/file_upload.hpp"
#include "upload/history.hpp"
#include "upload/intake.hpp"

namespace vantra {

// Where a file of a batch stands.
enum class FileStatus {
    waiting,
    sending,
    processing,
    uploaded,
    skipped,
    refused,
    failed,
    not_sent
};

// "waiting", "sending"…, as the command line and the window write it.
std::string_view status_name(FileStatus status);

// One file of a batch as it stands.
struct BatchFile {
    std::size_t index = 0;  // in the order the files joined the batch, from 0
    std::string path;       // as given (bytes)
    std::string filename;   // UTF-8
    std::string idno;
    FileStatus status = FileStatus::waiting;
    std::uint64_t sent = 0;   // while sending: bytes the server has acknowledged…
    std::uint64_t total = 0;  // …of these
    // Once the server was asked: whether the file goes to an object that does not exist yet.
    std::optional<bool> new_object;
    std::optional<UploadResult> result;  // uploaded, and skipped (what the server holds)
    std::optional<Failure> failure;      // refused, failed, not sent
    // How many times the file went back to waiting after it had started (an outage's pause): a
    // report of a later try outranks every report of an earlier one.
    unsigned attempt = 0;

    bool ended() const { return status >= FileStatus::uploaded; }
};

// {"index", "path", "filename", "idno", "status", …}: the bytes while sending, `new_object` once
// known, the object, the representation and the link of a file uploaded or skipped, the French
// message (`error`) and its kind (`error_kind`) of one refused, failed or not sent, and the
// `attempt` of a file under way that an outage sent back to waiting. `path` is the path as UTF-8,
// or a file URL when its bytes are not.
nlohmann::ordered_json to_json(const BatchFile& file);

struct BatchSummary {
    std::size_t uploaded = 0;
    std::size_t skipped = 0;
    std::size_t refused = 0;
    std::size_t failed = 0;
    std::size_t not_sent = 0;

    bool operator==(const BatchSummary&) const = default;
};

nlohmann::ordered_json to_json(const BatchSummary& summary);

// What the batch does when the server cannot be reached: it pauses (the files wait), tries again
// after a delay that grows each time, and after `max_pauses` pauses in a row (none: for ever)
// lets the files fail.
struct OutagePolicy {
    std::chrono::milliseconds first_delay{5000};
    std::chrono::milliseconds max_delay{300'000};
    std::optional<int> max_pauses;
};

struct BatchOptions {
    unsigned jobs = 2;       // uploads in flight at once, 1 to 8
    bool resend = false;     // send again a content that the server already holds
    bool recursive = false;  // take the files of sub-folders too
    OutagePolicy outage;
};

inline constexpr unsigned max_batch_jobs = 8;

// One path given to a batch.
struct FileRequest {
    std::string path;
    // The number typed by the user, in place of the one the name gives (a single upload).
    std::optional<std::string> idno;
    // A file that a watched folder holds, not one the user gave: a link there is not followed.
    bool in_watched_folder = false;
};

// How the batch stands as a whole.
struct BatchState {
    enum class Phase { running, paused, stopping } phase = Phase::running;
    std::chrono::seconds retry_in{0};  // paused: when the next try comes
    std::optional<Failure> failure;    // paused: why
};

// What a batch tells while it runs, from its threads (several at once).
struct BatchListeners {
    std::function<void(const BatchFile&)> file;
    std::function<void(const BatchState&)> state;
    // A remark on what was given, in French ("3 sous-dossiers ignorés").
    std::function<void(const std::string&)> notice;
};

// What a batch is made with: the settings read once (the account and the rules of the files, or
// why they cannot be used), the folder of the history and of the locks, and how a worker's
// backend is made (each worker makes one at its first file and keeps it).
struct BatchSetup {
    Result<Account> account = fail(FailureKind::invalid_input, "Réglages absents.");
    Result<IntakeRules> rules = IntakeRules{};
    std::filesystem::path folder;
    std::function<Result<std::unique_ptr<Backend>>(const Account&)> make_backend;
    // A backend kept from earlier runners, logged in, or null; tried before `make_backend`.
    std::function<std::unique_ptr<Backend>(const Account&)> take_backend;
    // Where a worker's backend goes when the worker ends (its login may serve later uploads);
    // destroyed when not set.
    std::function<void(const Account&, std::unique_ptr<Backend>)> keep_backend;
    FileUploadOptions file_options;
};

// Many files sent at once to the objects of their inventory numbers, by the road that every
// upload takes (a single file is a batch of one). Each file goes through the checks of the intake
// (a refused file is reported and never sent), then `upload_accepted_file` on a backend of its
// worker's own, kept from one file to the next. One file's failure never stops the others; a
// server that cannot be reached pauses the batch. Files may join while the batch runs; a batch
// may be stopped: no new file starts, the uploads in flight end, the files not sent are reported.
//
// Its state (the queue, the counts, the pause) is behind one lock, never held while a folder is
// read, a file inspected or anything sent.
class UploadRunner {
  public:
    UploadRunner(BatchSetup setup, BatchOptions options, BatchListeners listeners);
    ~UploadRunner();
    UploadRunner(const UploadRunner&) = delete;
    UploadRunner& operator=(const UploadRunner&) = delete;

    // Inspects the paths (the files of folders in natural order: "2022.3.2" before "2022.3.10")
    // and queues those accepted; every path given ends as a file of the batch, refused ones too.
    // False once the batch has ended: the paths are not taken.
    bool add(const std::vector<FileRequest>& requests);

    // While held open, the batch does not end when its files have (a watched folder feeds it),
    // and a file that has ended may join again (written anew in the folder).
    void hold_open(bool open);

    // No new file starts; the files that wait end as not sent.
    void stop();
    // A file that waits ends as not sent; false when it does not wait (any more).
    bool cancel(std::size_t index);
    // A paused batch tries again now.
    void resume_now();

    // Runs until every file has ended (or, once stopped, until the uploads in flight have), then
    // answers how the files ended. Runs once.
    BatchSummary run();

  private:
    struct Pending {
        BatchFile file;
        AcceptedFile accepted;
    };
    struct Worker;

    std::vector<Pending> inspect(const std::vector<FileRequest>& requests);
    void report(const BatchFile& file);
    void report_state();
    void work(std::stop_token stop);
    std::optional<Pending> next_file(std::stop_token stop);
    void process(Pending& pending, Worker& worker);
    void upload(Pending& pending, Worker& worker);
    // Ends a file: the summary, the count of files open, its last event.
    void finish(Pending& pending);
    // A file that met an unreachable server: queued again and the batch paused, or failed once
    // the policy has given up.
    void pause_for(Pending& pending, const Failure& failure);

    BatchSetup setup_;
    BatchOptions options_;
    BatchListeners listeners_;
    std::unique_ptr<History> history_;
    Result<void> history_opened_;

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Pending> queue_;
    std::set<std::pair<dev_t, ino_t>>
        files_taken_;  // each file once per batch (at once, held open)
    std::size_t next_index_ = 0;
    std::size_t open_ = 0;  // files that joined and have not ended
    bool held_open_ = false;
    bool stopping_ = false;
    bool ended_ = false;
    bool running_ = false;
    std::optional<std::chrono::steady_clock::time_point> paused_until_;
    std::optional<Failure> pause_failure_;
    std::chrono::milliseconds next_delay_{0};
    int pauses_ = 0;
    BatchSummary summary_;
};

}  // namespace vantra
