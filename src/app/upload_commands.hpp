#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "backend/records.hpp"
#include "common/result.hpp"
#include "upload/folder_watch.hpp"
#include "upload/history.hpp"
#include "upload/upload_runner.hpp"

namespace vantra {

// The commands of the upload road: a single file, a batch, the history. Each reads the settings
// once, and goes through an UploadRunner (a single file is a batch of one).

// What a runner of these commands is made with: the stored settings' account and rules (or why
// they cannot be used), the settings folder for the history and the locks, and backends of the
// dialect detected once for the runner.
BatchSetup batch_setup(const AppContext& context);

// The uploads of one window (or one vantra-cli): the batch that files dropped join, and every
// runner in flight, so that they can be stopped.
class UploadRegistry {
  public:
    // Adds the requests to the batch that runs and answers nothing, or, when none runs, runs a
    // new batch of them to its end and answers its summary.
    std::optional<BatchSummary> join_or_run(BatchSetup setup, const std::vector<FileRequest>& files,
                                            BatchOptions options, BatchListeners listeners);
    // Runs a batch of its own (a single upload, a watched folder), stopped with the others.
    BatchSummary run_alone(UploadRunner& runner);

    // Stops the batch that files join; false when none runs.
    bool stop_batch();
    bool cancel(std::size_t index);
    // The paused batch, and the watched folder's, try again now.
    bool resume();
    // Stops every runner: no new file starts anywhere (the window closes).
    void stop_all();
    // Whether any upload runs.
    bool busy() const;

    // Backends of ended runners, logged in: the next runner of the same account takes them
    // instead of logging in again (the server's session expires on its own; the backends renew
    // their logins then). Another account's are dropped.
    std::unique_ptr<Backend> take_backend(const Account& account);
    void keep_backend(const Account& account, std::unique_ptr<Backend> backend);

    // Runs the watched folder until it is stopped (stop_watch, stop_all); refused while another
    // watch runs.
    Result<BatchSummary> run_watch(FolderWatch& watch);
    // Stops the watched folder; false when none runs.
    bool stop_watch();

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<UploadRunner> batch_;
    std::vector<UploadRunner*> others_;
    Account kept_account_;
    std::vector<std::unique_ptr<Backend>> kept_;

    FolderWatch* watch_ = nullptr;
};

// Uploads the file at `path` to the object `idno` (trimmed) with the stored settings. The server
// is asked first: a content it already holds on the object is not sent again (the result says
// `already_sent`) unless `resend`. Events "upload-progress" {path, sent, total},
// "upload-processing" {path} and "upload-waiting" {path, message} (the server may still be making
// the records of an interrupted upload) tell how it goes.
Result<UploadResult> upload_file(const AppContext& context, std::string_view path,
                                 std::string_view idno, bool resend);

// The batch request of a command's arguments: {"paths":[…], "jobs":N, "resend":bool,
// "recursive":bool}, all but the paths optional. The error names the argument that is wrong.
struct BatchRequest {
    std::vector<FileRequest> files;
    BatchOptions options;
};
Result<BatchRequest> batch_request(const nlohmann::ordered_json& arguments);

// The events of a batch for the window: "batch-file" (each change of a file), "batch-state"
// {state: running|paused|stopping, retry_in, error}, "batch-notice" {message}.
BatchListeners batch_events(const AppContext& context);

// The watch request of a command's arguments: {"folder", "jobs", "sort", "settle_seconds"}, all
// optional; the folder and `sort` default to the stored watch_folder and watch_sort.
struct WatchRequest {
    std::optional<std::string> folder;
    std::optional<bool> sort;
    unsigned jobs = 2;
    std::optional<std::chrono::milliseconds> settle;
};
Result<WatchRequest> watch_request(const nlohmann::ordered_json& arguments);

// The watch of a request with the stored settings. A server out of reach pauses it for as long
// as it takes. Fails (before anything is watched) when the settings do not allow an upload or no
// folder is given nor set.
Result<std::unique_ptr<FolderWatch>> make_watch(const AppContext& context,
                                                const WatchRequest& request,
                                                WatchListeners listeners);

// The events of a watch for the window: those of batch_events, and "watch-state" {state:
// watching|waiting_folder|stopped, folder, message?}.
WatchListeners watch_events(const AppContext& context);

// The history's entries that {"idno", "since", "until", "before", "limit"} selects (all optional),
// newest first: {"entries": […], "more": bool}.
Result<nlohmann::ordered_json> history_page(const AppContext& context,
                                            const nlohmann::ordered_json& arguments);
// The same selection, every entry (its limit aside), oldest first, one at a time.
Result<void> history_each(const AppContext& context, const nlohmann::ordered_json& arguments,
                          const std::function<void(const HistoryEntry&)>& visit);

}  // namespace vantra
