#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "app/upload_journal.hpp"
#include "backend/backend.hpp"
#include "backend/records.hpp"
#include "backend/settings.hpp"

namespace vantra {

struct BatchOptions {
    unsigned jobs = 2;       // uploads in flight at once, 1 to 8
    bool resend = false;     // send again a content the journal says this server already has
    bool recursive = false;  // take the files of sub-folders too
};

inline constexpr unsigned max_batch_jobs = 8;

// The paths and the options of a batch, as a command's arguments give them:
// {"paths":[…], "jobs":N, "resend":bool, "recursive":bool}, all but the paths optional.
struct BatchRequest {
    std::vector<std::string> paths;
    BatchOptions options;
};

// The error names the argument that is wrong, in French, without a final full stop.
Result<BatchRequest> batch_request(const nlohmann::ordered_json& arguments);

// Where a file of a batch stands.
enum class FileStatus { waiting, sending, processing, uploaded, skipped, refused, failed };

// "waiting", "sending"…, as the command line and the window write it.
std::string_view status_name(FileStatus status);

// One file of a batch as it stands.
struct BatchFile {
    std::size_t index = 0;  // in the order the files joined the batch, from 0
    std::string path;       // as given (bytes)
    std::string filename;   // UTF-8
    std::string idno;
    FileStatus status = FileStatus::waiting;
    std::uint64_t sent = 0;              // while sending: bytes of the file gone so far…
    std::uint64_t total = 0;             // …of these
    std::optional<UploadResult> result;  // uploaded, and skipped (the earlier upload)
    std::string error;                   // refused, failed: the French message

    bool ended() const { return status >= FileStatus::uploaded; }
};

// {"path", "filename", "idno", "status", …}: with the object, the representation and the link
// for a file uploaded or skipped, the error for one refused or failed, the bytes while sending.
nlohmann::ordered_json to_json(const BatchFile& file);

struct BatchSummary {
    std::size_t uploaded = 0;
    std::size_t skipped = 0;
    std::size_t refused = 0;
    std::size_t failed = 0;

    bool operator==(const BatchSummary&) const = default;
};

nlohmann::ordered_json to_json(const BatchSummary& summary);

// Hears of every change of every file of a batch, from the batch's threads, several at once.
using BatchListener = std::function<void(const BatchFile&)>;

// Many files sent at once to the objects of their inventory numbers. Each file goes through the
// checks of the intake (a refused file is reported and never sent), is skipped when the journal
// says this server already has this content for this number (unless `resend`), and is otherwise
// uploaded; a bounded number of uploads are in flight together, each on a backend of its own
// worker, the settings read and the dialect detected once for the batch. One file's failure
// never stops the others. Files may join while the batch runs; a batch may be stopped: no new
// file starts, the uploads in flight end normally.
class Batch {
  public:
    Batch(AppContext context, BatchOptions options, BatchListener listener);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Queues files, and the files of folders (sorted by name). False once the batch has ended:
    // these paths are not taken.
    bool add(const std::vector<std::string>& paths);

    // No new file starts. Safe to call from a signal handler.
    void stop() noexcept { stopping_.store(true); }

    // Runs until every queued file has ended (or, once stopped, until the uploads in flight
    // have), then answers how the files ended. Runs once.
    BatchSummary run();

  private:
    struct Pending {
        BatchFile file;
        std::uint64_t size = 0;
    };
    struct Shared;  // what the workers share for the whole batch: settings, dialect, journal

    // A file as the intake finds it: queued, or refused.
    static Pending inspected(const std::string& path);
    void report(const BatchFile& file);
    void work();
    void process(Pending pending, std::unique_ptr<Backend>& backend);
    // Ends a file: its last event, the summary, and the in-flight count.
    void finish(BatchFile& file);

    AppContext context_;
    BatchOptions options_;
    BatchListener listener_;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Pending> queue_;
    std::size_t next_index_ = 0;
    std::size_t in_flight_ = 0;
    bool ended_ = false;
    BatchSummary summary_;
    std::unique_ptr<Shared> shared_;
};

// The batch that runs in one window: files dropped while it runs join it.
class BatchRegistry {
  public:
    // Adds the paths to the batch that runs and answers nothing, or, when none runs, runs a new
    // batch of them to its end and answers its summary.
    std::optional<BatchSummary> join_or_run(const AppContext& context,
                                            const std::vector<std::string>& paths,
                                            BatchOptions options, BatchListener listener);
    // Stops the batch that runs; false when none does.
    bool stop();

  private:
    std::mutex mutex_;
    std::shared_ptr<Batch> current_;
};

}  // namespace vantra
