/*
 * Runs a batch of uploads over several worker threads and reports each file's progress to
 * listeners. add inspects the requested paths outside the lock; then, under mutex_, it numbers
 * each file, refuses duplicates by device and inode, and queues the rest. run starts the workers,
 * each taking files through next_file and sending them with its own Backend, and finish counts
 * each outcome in the summary. open_ counts files that are queued or in flight, and the batch ends
 * when it falls to zero while the batch is not held open. A server that cannot be reached puts its
 * file back at the head of the queue and pauses every worker, for a delay that doubles up to a
 * maximum; any answer from the server resets that delay. Listeners are always called with mutex_
 * released.
 */
#include "upload/upload_runner.hpp"

#include <algorithm>
#include <system_error>

#include "backend/failure_text.hpp"
#include "backend/server_names.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "upload/folder_listing.hpp"

namespace vantra {

namespace {

using Clock = std::chrono::steady_clock;

// Reports a file being sent once per whole percent the server has acknowledged: a page or a
// terminal need not hear of each part.
class PercentSteps {
  public:
    // With a total of 200: sent 1 is 0 % and is reported, since last_ starts at -1; sent 2 is 1 %
    // and is reported; sent 3 is still 1 % and is dropped. A total of 0 counts as 100 %.
    bool advance(std::uint64_t sent, std::uint64_t total) {
        const int percent = total == 0 ? 100 : static_cast<int>(sent * 100 / total);
        if (percent == last_) return false;
        last_ = percent;
        return true;
    }

  private:
    int last_ = -1;
};

}  // namespace

std::string_view status_name(FileStatus status) {
    switch (status) {
        case FileStatus::waiting:
            return "waiting";
        case FileStatus::sending:
            return "sending";
        case FileStatus::processing:
            return "processing";
        case FileStatus::uploaded:
            return "uploaded";
        case FileStatus::skipped:
            return "skipped";
        case FileStatus::refused:
            return "refused";
        case FileStatus::not_sent:
            return "not_sent";
        case FileStatus::failed:
        // failed, and any value not listed, both read "failed".
        default:
            return "failed";
    }
}

nlohmann::ordered_json to_json(const BatchFile& file) {
    nlohmann::ordered_json row = {{"index", file.index},
                                  {"path", path_text(file.path)},
                                  {"filename", file.filename},
                                  {"idno", file.idno},
                                  {"status", status_name(file.status)}};
    // Byte counts appear only while the file is sending, the attempt only while it has not ended,
    // and the error only once it has ended.
    if (file.status == FileStatus::sending) {
        row["sent"] = file.sent;
        row["total"] = file.total;
    }
    if (file.attempt > 0 && !file.ended()) row["attempt"] = file.attempt;
    if (file.new_object) row["new_object"] = *file.new_object;
    if (file.result) {
        row["object_id"] = file.result->object_id;
        row["object_created"] = file.result->object_created;
        row["representation_id"] = file.result->representation_id;
        row["editor_url"] = file.result->editor_url;
        if (!file.result->warning.empty()) row["warning"] = file.result->warning;
    }
    if (file.failure && file.ended()) {
        row["error"] = explain(*file.failure);
        row["error_kind"] = kind_name(file.failure->kind);
    }
    return row;
}

nlohmann::ordered_json to_json(const BatchSummary& summary) {
    return {{"uploaded", summary.uploaded},
            {"skipped", summary.skipped},
            {"refused", summary.refused},
            {"failed", summary.failed},
            {"not_sent", summary.not_sent}};
}

// A worker's own backend, made at its first file and kept: its login serves the next files.
struct UploadRunner::Worker {
    std::unique_ptr<Backend> backend;
    bool kept = false;  // taken from an earlier runner, and not yet through a file here
};

UploadRunner::UploadRunner(BatchSetup setup, BatchOptions options, BatchListeners listeners)
    : setup_(std::move(setup)), options_(options), listeners_(std::move(listeners)) {
    // Jobs are clamped to the range 1 to max_batch_jobs, so asking for 0 gives one worker.
    options_.jobs = std::clamp(options_.jobs, 1u, max_batch_jobs);
    next_delay_ = options_.outage.first_delay;
    // A history that cannot be opened does not stop the runner. The failure is kept, and process
    // fails each file with it.
    auto history = History::open(setup_.folder);
    if (history) {
        history_ = std::move(*history);
    } else {
        history_opened_ = fail(history.error());
    }
}

UploadRunner::~UploadRunner() = default;

void UploadRunner::report(const BatchFile& file) {
    if (listeners_.file) listeners_.file(file);
}

void UploadRunner::report_state() {
    if (!listeners_.state) return;
    BatchState state;
    {
        std::lock_guard lock(mutex_);
        // A stopping batch shows as stopping even when a pause is set, and with neither the
        // default state is sent. retry_in is rounded up, so 2.3 s left reads 3 s.
        if (stopping_) {
            state.phase = BatchState::Phase::stopping;
        } else if (paused_until_) {
            state.phase = BatchState::Phase::paused;
            state.retry_in = std::chrono::ceil<std::chrono::seconds>(*paused_until_ - Clock::now());
            state.failure = pause_failure_;
        }
    }
    // The state is copied under the lock and handed to the listener only after the lock is
    // released.
    listeners_.state(state);
}

// Outside the lock: the folders are read and each file inspected before the batch's state is
// touched, so that a stop never waits behind a large drop.
std::vector<UploadRunner::Pending> UploadRunner::inspect(const std::vector<FileRequest>& requests) {
    std::vector<Pending> files;
    // A refused entry gets no index here; add later numbers every file, refused or not, in the
    // order given.
    const auto refused = [&](std::string path, std::string filename, Failure failure) {
        Pending pending{.file = {.path = std::move(path), .filename = std::move(filename)}};
        pending.file.status = FileStatus::refused;
        pending.file.failure = std::move(failure);
        files.push_back(std::move(pending));
    };
    for (const FileRequest& request : requests) {
        FolderListing listing = list_files(request.path, options_.recursive);
        if (listeners_.notice && !listing.notice.empty()) listeners_.notice(listing.notice);
        for (ListedPath& entry : listing.paths) {
            const std::string filename = text::lossy_utf8(file_name_of(entry.path).value_or(""));
            // A path the listing could not read is refused with its own failure, before any rule
            // applies.
            if (entry.failure) {
                refused(std::move(entry.path), filename, std::move(*entry.failure));
                continue;
            }
            // When the settings' rules could not be built, every file is refused with that same
            // failure.
            if (!setup_.rules) {
                refused(std::move(entry.path), filename, setup_.rules.error());
                continue;
            }
            // Files of a watched folder are never read through a symbolic link, whatever the
            // listing said.
            if (request.in_watched_folder) entry.links = Links::refuse;
            // The file is accepted through open_path, but the batch keeps reporting the listed
            // path, which replaces the one accept_file stored.
            auto accepted = accept_file(entry.open_path, *setup_.rules, entry.links);
            if (!accepted) {
                refused(std::move(entry.path), filename, accepted.error());
                continue;
            }
            accepted->path = entry.path;
            // A number given with the request replaces the one read from the name, after trimming,
            // and one that trims to nothing is refused.
            if (request.idno) {
                accepted->idno = std::string(text::trim(*request.idno));
                if (accepted->idno.empty()) {
                    refused(std::move(entry.path), accepted->filename,
                            {.kind = FailureKind::invalid_input,
                             .message = "Le numéro d'inventaire est vide."});
                    continue;
                }
            }
            // A number that reads_as_every_object matches is refused before anything is sent.
            if (reads_as_every_object(accepted->idno)) {
                refused(std::move(entry.path), accepted->filename,
                        {.kind = FailureKind::invalid_input,
                         .message = every_object_message(accepted->idno)});
                continue;
            }
            Pending pending{.file = {.path = entry.path,
                                     .filename = accepted->filename,
                                     .idno = accepted->idno,
                                     .total = accepted->size},
                            .accepted = std::move(*accepted)};
            files.push_back(std::move(pending));
        }
    }
    return files;
}

bool UploadRunner::add(const std::vector<FileRequest>& requests) {
    std::vector<Pending> files = inspect(requests);
    std::vector<BatchFile> reported;
    {
        std::lock_guard lock(mutex_);
        // Once the batch has ended nothing is added; the caller learns this from false, and the
        // inspection above goes unused.
        if (ended_) return false;
        for (Pending& pending : files) {
            // Indexes follow the order of the files, refused ones included, and keep counting
            // across calls to add.
            pending.file.index = next_index_++;
            if (!pending.file.ended()) {
                const auto identity = std::pair(pending.accepted.device, pending.accepted.inode);
                // The same file (same device and inode) reached twice, by two paths or two drops,
                // is sent once; the later one is refused.
                if (!files_taken_.insert(identity).second) {
                    pending.file.status = FileStatus::refused;
                    pending.file.failure =
                        Failure{.kind = FailureKind::invalid_input,
                                .message =
                                    "Ce fichier figure déjà dans cet envoi : il n'est envoyé "
                                    "qu'une fois."};
                }
            }
            if (pending.file.ended()) {
                ++summary_.refused;
            } else if (stopping_) {
                // A stopped batch takes no new file: it is said so, not left waiting.
                pending.file.status = FileStatus::not_sent;
                pending.file.failure = Failure{.kind = FailureKind::cancelled,
                                               .message = "Non envoyé : l'envoi a été arrêté."};
                ++summary_.not_sent;
            } else {
                // open_ rises for each queued file and falls again in finish, stop or cancel.
                ++open_;
                queue_.push_back(pending);
            }
            reported.push_back(pending.file);
        }
    }
    // Reports go out after the lock is released, and then waiting workers are woken to take the
    // new files.
    for (const BatchFile& file : reported) report(file);
    changed_.notify_all();
    return true;
}

void UploadRunner::hold_open(bool open) {
    {
        std::lock_guard lock(mutex_);
        // While the batch is held open, workers wait for new files instead of ending on an empty
        // queue, and finished files leave files_taken_ so they can be added again.
        held_open_ = open;
    }
    changed_.notify_all();
}

void UploadRunner::stop() {
    std::vector<BatchFile> left;
    {
        std::lock_guard lock(mutex_);
        // A second stop does nothing. Files already being sent are not interrupted; only those
        // still queued become not_sent.
        if (stopping_) return;
        stopping_ = true;
        // Dropping the hold and the pause lets waiting workers see the end of the batch once the
        // files in flight finish.
        held_open_ = false;
        paused_until_.reset();
        for (Pending& pending : queue_) {
            pending.file.status = FileStatus::not_sent;
            pending.file.failure = Failure{.kind = FailureKind::cancelled,
                                           .message = "Non envoyé : l'envoi a été arrêté."};
            ++summary_.not_sent;
            --open_;
            left.push_back(pending.file);
        }
        queue_.clear();
    }
    changed_.notify_all();
    report_state();
    for (const BatchFile& file : left) report(file);
}

bool UploadRunner::cancel(std::size_t index) {
    std::optional<BatchFile> cancelled;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::ranges::find_if(
            queue_, [&](const Pending& pending) { return pending.file.index == index; });
        // Only a file still in the queue can be cancelled; one being sent or already finished
        // answers false.
        if (found == queue_.end()) return false;
        cancelled = found->file;
        // As in finish, the file's identity is freed only while the batch is held open.
        if (held_open_) files_taken_.erase({found->accepted.device, found->accepted.inode});
        queue_.erase(found);
        --open_;
        ++summary_.not_sent;
    }
    cancelled->status = FileStatus::not_sent;
    cancelled->failure = Failure{.kind = FailureKind::cancelled,
                                 .message = "Non envoyé : annulé par l'utilisateur."};
    changed_.notify_all();
    report(*cancelled);
    return true;
}

void UploadRunner::resume_now() {
    {
        std::lock_guard lock(mutex_);
        if (!paused_until_) return;
        // The deadline is set to now rather than cleared, so next_file sees the pause as over,
        // clears it and reports the new state.
        paused_until_ = Clock::now();
    }
    changed_.notify_all();
}

BatchSummary UploadRunner::run() {
    {
        std::lock_guard lock(mutex_);
        // A second or concurrent call starts no more workers and answers the summary so far.
        if (running_) return summary_;
        running_ = true;
    }
    {
        std::vector<std::jthread> workers;
        for (unsigned i = 0; i < options_.jobs; ++i) {
            try {
                workers.emplace_back([this](std::stop_token stop) { work(stop); });
            } catch (const std::system_error& error) {
                // Fewer workers than asked: the batch goes on with those it has.
                applog(std::string("Envoi : fil de travail non démarré : ") + error.what());
                break;
            }
        }
        // When no thread could be started, the calling thread does the work with a stop token that
        // is never requested.
        if (workers.empty()) work({});
        // Joined, not stopped: each ends once no file is left to start.
        for (std::jthread& worker : workers) worker.join();
    }
    std::lock_guard lock(mutex_);
    // From here on, add answers false.
    ended_ = true;
    return summary_;
}

// The next file to send, once the batch is not paused; nothing once the batch has ended.
std::optional<UploadRunner::Pending> UploadRunner::next_file(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop.stop_requested()) return std::nullopt;
        if (paused_until_) {
            // The pause is waited out in this loop. Notifications from resume_now or stop, the
            // stop token, or the deadline end the wait, since the predicate is always false, and
            // the checks then run again.
            if (Clock::now() < *paused_until_ && !stopping_) {
                changed_.wait_until(lock, stop, *paused_until_, [] { return false; });
                continue;
            }
            // The first worker to find the deadline passed clears it and reports. The lock is
            // released around report_state because report_state takes mutex_ itself.
            paused_until_.reset();
            lock.unlock();
            report_state();
            lock.lock();
            continue;
        }
        if (!queue_.empty()) {
            Pending next = std::move(queue_.front());
            queue_.pop_front();
            return next;
        }
        // With no file queued or in flight and no hold, the batch is over, and the other waiting
        // workers are woken to find the same.
        if (open_ == 0 && !held_open_) {
            ended_ = true;
            changed_.notify_all();
            return std::nullopt;
        }
        // Wakes for a new file, the end of the batch, or a pause that another worker set. Files in
        // flight notify through finish when they end.
        changed_.wait(lock, stop, [&] {
            return !queue_.empty() || (open_ == 0 && !held_open_) || paused_until_.has_value();
        });
    }
}

void UploadRunner::work(std::stop_token stop) {
    Worker worker;
    // The worker ends when next_file gives nothing back: either the batch is over or a stop was
    // requested.
    while (auto next = next_file(stop)) {
        // Nothing that one file meets may end the batch or the program: it is that file's
        // failure.
        try {
            process(*next, worker);
        } catch (const std::exception& error) {
            next->file.status = FileStatus::failed;
            // Memory exhaustion is told apart from other exceptions by the text that what()
            // answers.
            next->file.failure = Failure{.kind = error.what() == std::string_view("std::bad_alloc")
                                                     ? FailureKind::limit_reached
                                                     : FailureKind::internal,
                                         .message = "Erreur interne pendant l'envoi de ce fichier.",
                                         .detail = error.what()};
            finish(*next);
        }
    }
    // The worker's login is handed to the keeper, if one was given, so that a later runner's
    // take_backend may reuse it.
    if (worker.backend && setup_.keep_backend) {
        setup_.keep_backend(*setup_.account, std::move(worker.backend));
    }
}

void UploadRunner::finish(Pending& pending) {
    BatchFile& file = pending.file;
    {
        std::lock_guard lock(mutex_);
        // A watched folder's file may be written anew once sent: it may then come again.
        if (held_open_) files_taken_.erase({pending.accepted.device, pending.accepted.inode});
        switch (file.status) {
            case FileStatus::uploaded:
                ++summary_.uploaded;
                break;
            case FileStatus::skipped:
                ++summary_.skipped;
                break;
            case FileStatus::refused:
                ++summary_.refused;
                break;
            case FileStatus::not_sent:
                ++summary_.not_sent;
                break;
            default:
                ++summary_.failed;
        }
        // A file leaves open_ here, or in stop and cancel while it is still queued. The
        // notification lets workers waiting in next_file check whether the batch is over.
        --open_;
    }
    report(file);
    changed_.notify_all();
}

void UploadRunner::pause_for(Pending& pending, const Failure& failure) {
    bool paused = false;
    {
        std::lock_guard lock(mutex_);
        // With no max_pauses, pauses are unlimited. Otherwise at most that many come in a row,
        // since any answer from the server resets pauses_.
        const bool allowed = !options_.outage.max_pauses || pauses_ < *options_.outage.max_pauses;
        if (allowed && !stopping_) {
            ++pauses_;
            // Delays double up to max_delay: with a first_delay of 5 s and a max_delay of 60 s,
            // they run 5, 10, 20, 40, 60, 60 s.
            paused_until_ = Clock::now() + next_delay_;
            pause_failure_ = failure;
            next_delay_ = std::min(next_delay_ * 2, options_.outage.max_delay);
            pending.file.status = FileStatus::waiting;
            pending.file.sent = 0;
            ++pending.file.attempt;
            // The file goes back to the head of the queue as waiting, with its byte count cleared
            // and its attempt counted. open_ is unchanged because the file has not ended.
            queue_.push_front(pending);
            paused = true;
        }
    }
    // Past the limit of pauses, or while stopping, the outage becomes this file's failure.
    if (!paused) {
        pending.file.status = FileStatus::failed;
        pending.file.failure = failure;
        finish(pending);
        return;
    }
    applog("Envoi en pause : serveur injoignable (" + explain(failure) + ")");
    report(pending.file);
    report_state();
    changed_.notify_all();
}

void UploadRunner::process(Pending& pending, Worker& worker) {
    BatchFile& file = pending.file;
    const auto failed = [&](Failure failure) {
        file.status = FileStatus::failed;
        file.failure = std::move(failure);
        finish(pending);
    };
    // A missing account or history fails each file in turn with the same failure, rather than
    // ending the batch.
    if (!setup_.account) return failed(setup_.account.error());
    if (!history_opened_) return failed(history_opened_.error());
    // A worker without a backend first tries one kept from an earlier runner; kept marks it so
    // that a refusal can be retried with a fresh login.
    if (!worker.backend && setup_.take_backend) {
        worker.backend = setup_.take_backend(*setup_.account);
        worker.kept = worker.backend != nullptr;
    }
    if (!worker.backend) {
        auto made = setup_.make_backend(*setup_.account);
        if (!made) {
            // A login that cannot reach the server pauses the batch like any outage, while other
            // login failures fail only this file.
            if (made.error().kind == FailureKind::unreachable)
                return pause_for(pending, made.error());
            return failed(made.error());
        }
        worker.backend = std::move(*made);
    }
    upload(pending, worker);
}

void UploadRunner::upload(Pending& pending, Worker& worker) {
    BatchFile& file = pending.file;
    file.status = FileStatus::sending;
    file.sent = 0;
    report(file);
    PercentSteps steps;
    // These callbacks run on this worker's thread during the upload and change only this file's
    // row.
    const FileEvents events{.checked =
                                [&](bool new_object) {
                                    file.new_object = new_object;
                                    report(file);
                                },
                            .progress = {.bytes_sent =
                                             [&](std::uint64_t sent, std::uint64_t total) {
                                                 if (!steps.advance(sent, total)) return;
                                                 file.sent = sent;
                                                 file.total = total;
                                                 report(file);
                                             },
                                         .processing =
                                             [&] {
                                                 file.status = FileStatus::processing;
                                                 report(file);
                                             }},
                            .notice =
                                [&](const std::string& message) {
                                    if (listeners_.notice) listeners_.notice(message);
                                }};
    // Every upload uses the same history and the same lock file in the settings folder.
    const UploadPlace place{.account = *setup_.account,
                            .history = history_.get(),
                            .lock_file = setup_.folder / "uploads.lock"};
    FileUploadOptions file_options = setup_.file_options;
    file_options.resend = options_.resend;
    auto result =
        upload_accepted_file(*worker.backend, place, pending.accepted, file_options, events);
    // The retry happens at most once, on the worker's first file with a kept backend. If the new
    // login itself fails, the first failure stands.
    if (!result && worker.kept && result.error().kind != FailureKind::unreachable) {
        // A login kept from earlier uploads that the server may no longer take (its sessions
        // lost): once more with a new one. The server's check comes first again, so nothing is
        // sent twice.
        applog("Envoi de " + file.filename + " : nouvel essai avec une nouvelle connexion (" +
               explain(result.error()) + ")");
        if (auto made = setup_.make_backend(*setup_.account); made) {
            worker.backend = std::move(*made);
            file.sent = 0;
            result = upload_accepted_file(*worker.backend, place, pending.accepted, file_options,
                                          events);
        }
    }
    // After its first file the backend is this runner's own, so later failures are not retried.
    worker.kept = false;
    if (!result && result.error().kind == FailureKind::unreachable) {
        return pause_for(pending, result.error());
    }
    {
        // The server answered: an outage, if there was one, is over.
        std::lock_guard lock(mutex_);
        // Any answer, success or refusal, ends a run of pauses, and the next outage starts again
        // from first_delay.
        pauses_ = 0;
        next_delay_ = options_.outage.first_delay;
    }
    if (!result) {
        // A refusal of the file itself (its format, its number) is told as such.
        const FailureKind kind = result.error().kind;
        // invalid_input and local_file describe the file itself, so the file is refused; every
        // other failure marks it failed.
        file.status = kind == FailureKind::invalid_input || kind == FailureKind::local_file
                          ? FileStatus::refused
                          : FileStatus::failed;
        file.failure = result.error();
    } else {
        // already_sent means the server held this content already, so the file is skipped, with
        // the object it is on.
        file.status = result->already_sent ? FileStatus::skipped : FileStatus::uploaded;
        file.result = std::move(*result);
    }
    finish(pending);
}

}  // namespace vantra
