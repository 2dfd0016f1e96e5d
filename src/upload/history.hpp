#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend.hpp"
#include "common/result.hpp"

struct sqlite3;

namespace vantra {

// Where an upload of the history stands.
enum class UploadState {
    sending,    // its intent is recorded: its bytes may be on their way, or on the server
    creating,   // its object was asked for: the server may be making it still
    attaching,  // the records were asked for: the server may be making them still
    uploaded,   // on its object, proven by reading the object back
    skipped,    // the server already held this content on the object
    failed,     // ended without reaching its object
};

std::string_view state_name(UploadState state);

// One upload as the history keeps it.
struct HistoryEntry {
    std::int64_t id = 0;
    std::string started;  // local time, ISO 8601 with the offset from UTC
    std::string ended;    // empty while it is under way
    std::string server;   // the instance's base address
    std::string idno;
    std::string filename;
    std::string path;  // as the commands give it back (a file URL for a name that is not UTF-8)
    std::uint64_t size = 0;
    std::string sha256;
    std::string md5;
    UploadState state = UploadState::sending;
    TransferState transfer;  // kept until the file is on its object
    std::int64_t object_id = 0;
    bool object_created = false;
    std::int64_t representation_id = 0;
    std::string editor_url;
    // Until when (seconds since 1970) the records asked for may still be under way on the server.
    double attach_deadline = 0;
    std::string error;  // why it failed, in French
};

// The history's export: the members the user reads, never the transfer's session key.
nlohmann::ordered_json to_json(const HistoryEntry& entry);

// What `entries` selects, newest first.
struct HistoryQuery {
    std::string idno;                    // exactly this number, when not empty
    std::string since;                   // started at or after this time (ISO text), when not empty
    std::string until;                   // started before this time, when not empty
    std::optional<std::int64_t> before;  // ids below this one (the next page)
    std::size_t limit = 100;
};

// The history of uploads: every file's intent before its first request, and its outcome after.
// An SQLite database beside the settings (history.sqlite, owner-only), in WAL mode, indexed by
// server and number and by content, shared safely by the window and vantra-cli at once (each
// change is one transaction; a writer waits for another's). Nothing ever reads it whole.
// One object serves several threads: each call holds its lock.
class History {
  public:
    // Opens (creating when missing) the history in `folder`. The journal of an older version,
    // uploads.jsonl, is read into it once, line by line.
    static Result<std::unique_ptr<History>> open(const std::filesystem::path& folder);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Records the intent to send a file; answers its id.
    Result<std::int64_t> begin(const HistoryEntry& entry);
    // The latest upload of this content to this number that has not ended (killed, cut, or still
    // under way in another process).
    Result<std::optional<HistoryEntry>> unfinished(std::string_view server, std::string_view idno,
                                                   std::string_view sha256);
    Result<void> save_transfer(std::int64_t id, const TransferState& transfer);
    Result<void> save_object(std::int64_t id, std::int64_t object_id, bool created);
    // The records were asked for (`creating` the object, `attaching` the representation), and the
    // server may take until `deadline` (seconds since 1970) to make them.
    Result<void> awaiting(std::int64_t id, UploadState state, double deadline);
    // Ends an upload: uploaded or skipped with where it is, or failed with why. The transfer
    // state is forgotten then.
    Result<void> finish(std::int64_t id, UploadState state, const UploadResult* result,
                        std::string_view error = {});

    // Whether the file at `path` (as the history writes it), of `size` bytes, reached its object
    // on `server` (uploaded, or found there already) in an upload that started after `since`
    // (seconds since 1970): unchanged since then, it is on the server.
    Result<bool> sent_after(std::string_view server, std::string_view path, std::uint64_t size,
                            double since);

    // The object that the latest upload to this number reached, if any (for a server whose search
    // may not see an object made moments ago).
    Result<std::optional<std::int64_t>> last_object(std::string_view server, std::string_view idno);

    // The entries that the query selects, newest first; `more` says whether others follow.
    struct Page {
        std::vector<HistoryEntry> entries;
        bool more = false;
    };
    Result<Page> entries(const HistoryQuery& query);
    // Every entry the query selects (its limit aside), oldest first, one at a time.
    Result<void> each(const HistoryQuery& query,
                      const std::function<void(const HistoryEntry&)>& visit);

    const std::filesystem::path& file() const { return file_; }

  private:
    History(std::filesystem::path file, sqlite3* db) : file_(std::move(file)), db_(db) {}
    Result<void> import_journal(const std::filesystem::path& journal);

    std::filesystem::path file_;
    sqlite3* db_;
    std::mutex mutex_;
};

// The current local time as the history writes it: "2026-12-17T10:15:30.123+01:00".
std::string history_time_now();

}  // namespace vantra
