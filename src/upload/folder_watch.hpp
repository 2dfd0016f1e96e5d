#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "upload/upload_runner.hpp"

namespace vantra {

// The sub-folders of a sorted watched folder: the files sent (or found on the server already),
// and the files refused for a reason of their own, each beside a "<name>.txt" that says why.
inline constexpr std::string_view sent_folder_name = "envoyés";
inline constexpr std::string_view refused_folder_name = "refusés";

struct WatchOptions {
    std::string folder;  // bytes, as given
    // Each file that has ended is moved into "envoyés" or "refusés".
    bool sort = false;
    // A file whose writer was not seen closing it (only its creation was seen: a hard link, a
    // copy by a program that keeps it open) is taken once its size and change time have held
    // this long; so is a file of the folder's listing changed this lately.
    std::chrono::milliseconds settle{5000};
    // How often a folder that is not there is looked for again.
    std::chrono::milliseconds folder_check{1000};
};

// How the watch stands.
struct WatchState {
    enum class Phase { watching, waiting_folder, stopped } phase = Phase::watching;
    std::string folder;   // as the commands give paths back (path_text)
    std::string message;  // French, empty when the phase says it all
};

// "watching", "waiting_folder", "stopped".
std::string_view phase_name(WatchState::Phase phase);

struct WatchListeners {
    BatchListeners batch;  // the files, as a batch tells them; the watch's remarks as notices
    std::function<void(const WatchState&)> state;
};

// Whether a watched folder leaves a file of this name alone: hidden files, and the names that
// programs give a file while they write it (".part", "~", ".tmp", ".crdownload").
bool is_ignored_name(std::string_view name);

// A folder that uploads itself: every file it holds that has not been sent, then each file that
// comes, once complete, goes through an UploadRunner held open, with the statuses, history and
// server checks of any batch.
//
// One inotify watch on the folder (never its sub-folders) says when a file was written and
// closed (IN_CLOSE_WRITE) or renamed into it (IN_MOVED_TO): it is complete. A file only seen
// created is taken once its size has held for `settle`, and never while another process holds
// it open for writing (a read lease is refused then). The folder's content is never polled: a
// listing is read at start, when the folder comes back, and when the kernel's event queue
// overflowed. A file of the listing that the history shows sent from this path, unchanged since
// (its change time before that upload started), is left alone without a word, so that a restart
// is quiet; with `sort` it is moved into "envoyés".
//
// Memory and descriptors do not grow with the folder: the listing is read a few entries at a
// time, the runner is given a few files at a time (its queue stays short), and the watch keeps
// a name only while it waits to be given, settles, or came by an event while a listing is read
// (each kind bounded: past the bound, the folder's listing is read again).
class FolderWatch {
  public:
    FolderWatch(BatchSetup setup, BatchOptions options, WatchOptions watch,
                WatchListeners listeners);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches until stopped (stop(), or the runner stopped by its owner): the uploads in flight
    // end, then the summary. `run_batch` runs the runner on the calling thread (a registry's
    // run_alone); without it the runner simply runs. Fails when the system gives no inotify
    // instance.
    Result<BatchSummary> run(const std::function<BatchSummary(UploadRunner&)>& run_batch = {});

    // From any thread (a signal's): no new file starts, the watch ends. Before run, run returns
    // at once.
    void stop();
    // Paused while the server is out of reach, it tries again now.
    void resume_now();

  private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
};

}  // namespace vantra
