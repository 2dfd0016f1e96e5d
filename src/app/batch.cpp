/*
 * Runs a batch of uploads. Given paths are expanded into files, and each file is inspected by the
 * intake before anything is queued. run() loads the settings and the journal once into Shared,
 * then starts options_.jobs worker threads that take files from the queue and send them. mutex_
 * guards the queue, in_flight_, summary_ and Shared's maps, and changed_ wakes whoever waits on
 * them. Every queued file ends in finish(), and once the queue is empty and in_flight_ is zero, a
 * worker marks the batch ended so that add() refuses more. BatchRegistry keeps one current batch,
 * and a later call adds its paths to it while it runs.
 */
#include "app/batch.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <tuple>

#include "app/file_intake.hpp"
#include "app/file_upload.hpp"
#include "app/server_detection.hpp"
#include "app/settings_store.hpp"
#include "backend/server_names.hpp"
#include "common/byte_source.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace vantra {

namespace {

namespace fs = std::filesystem;

// What says that a content was sent: the server, the number, and the content's SHA-256.
using SentKey = std::tuple<std::string, std::string, std::string>;

// The regular files of a folder, sorted by name; those of its sub-folders too when `recursive`.
// Anything else given is taken as it is (the intake then says what is wrong with it).
std::vector<std::string> files_of(const std::string& path, bool recursive) {
    // The error_code form keeps a missing or unreadable path from throwing: it reads as not a
    // directory and is handed back as a single file for the intake to refuse.
    std::error_code error;
    if (!fs::is_directory(path, error)) return {path};
    std::vector<std::string> files;
    const auto take = [&](const fs::directory_entry& entry) {
        // An entry whose type cannot be read is left out, without ending the walk.
        std::error_code ignored;
        if (entry.is_regular_file(ignored)) files.push_back(entry.path().string());
    };
    // Sub-folders that cannot be opened are skipped instead of failing the whole walk.
    const auto options = fs::directory_options::skip_permission_denied;
    if (recursive) {
        // The walk stops at the first iteration error and keeps the files found so far.
        for (fs::recursive_directory_iterator it(path, options, error), end; !error && it != end;
             it.increment(error)) {
            take(*it);
        }
    } else {
        for (fs::directory_iterator it(path, options, error), end; !error && it != end;
             it.increment(error)) {
            take(*it);
        }
    }
    // Directory order is unspecified, so sorting gives the same file order, and so the same
    // indices, on every run.
    std::ranges::sort(files);
    return files;
}

}  // namespace

Result<BatchRequest> batch_request(const nlohmann::ordered_json& arguments) {
    if (!arguments.is_object()) return fail("un objet JSON est attendu");
    BatchRequest request;
    const auto paths = arguments.find("paths");
    if (paths == arguments.end() || !paths->is_array() || paths->empty()) {
        return fail("« paths » doit être une liste de chemins, non vide");
    }
    for (const auto& path : *paths) {
        if (!path.is_string()) return fail("chaque élément de « paths » doit être une chaîne");
        // A path that path_argument cannot convert fails the whole request, with the path put
        // before the reason.
        auto bytes = path_argument(path.get<std::string>());
        if (!bytes) return fail(path.get<std::string>() + " : " + bytes.error());
        request.paths.push_back(std::move(*bytes));
    }
    if (const auto jobs = arguments.find("jobs"); jobs != arguments.end()) {
        // The range is checked on a signed read before get<unsigned>: for example, jobs = -1 or
        // jobs = max_batch_jobs + 1 is refused instead of wrapping.
        if (!jobs->is_number_integer() || jobs->get<long long>() < 1 ||
            jobs->get<long long>() > max_batch_jobs) {
            return fail("« jobs » doit être un entier de 1 à " + std::to_string(max_batch_jobs));
        }
        request.options.jobs = jobs->get<unsigned>();
    }
    // Both flags share one loop; an absent key leaves the BatchOptions default, and a non-boolean
    // value fails the request.
    for (const auto& [key, into] :
         {std::pair<const char*, bool*>{"resend", &request.options.resend},
          {"recursive", &request.options.recursive}}) {
        if (const auto flag = arguments.find(key); flag != arguments.end()) {
            if (!flag->is_boolean()) return fail(text::quoted(key) + " doit être true ou false");
            *into = flag->get<bool>();
        }
    }
    return request;
}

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
        case FileStatus::failed:
        // A value outside the enumerators is named "failed" too.
        default:
            return "failed";
    }
}

nlohmann::ordered_json to_json(const BatchFile& file) {
    // lossy_utf8 is used because a path may hold bytes that are not UTF-8, which nlohmann's dump
    // would otherwise throw on.
    nlohmann::ordered_json row = {{"index", file.index},
                                  {"path", text::lossy_utf8(file.path)},
                                  {"filename", file.filename},
                                  {"idno", file.idno},
                                  {"status", status_name(file.status)}};
    // sent and total mean something only while the file is being sent, and error only for a
    // refused or failed file.
    if (file.status == FileStatus::sending) {
        row["sent"] = file.sent;
        row["total"] = file.total;
    }
    if (file.result) {
        row["object_id"] = file.result->object_id;
        row["object_created"] = file.result->object_created;
        row["representation_id"] = file.result->representation_id;
        row["editor_url"] = file.result->editor_url;
    }
    if (file.status == FileStatus::refused || file.status == FileStatus::failed) {
        row["error"] = file.error;
    }
    return row;
}

nlohmann::ordered_json to_json(const BatchSummary& summary) {
    return {{"uploaded", summary.uploaded},
            {"skipped", summary.skipped},
            {"refused", summary.refused},
            {"failed", summary.failed}};
}

// What the workers share for the whole batch.
struct Batch::Shared {
    // The settings are kept as a Result so that a load or validation failure fails each file with
    // its message instead of stopping run().
    Result<Settings> settings;
    // The address is part of SentKey, so a content sent to one server is not skipped when it goes
    // to another.
    std::string server;  // the instance's base address
    std::optional<UploadJournal> journal;
    // The contents this server already has, from the journal and from this batch.
    std::map<SentKey, UploadResult> sent;
    // The contents being sent now: a second file of the same content waits for the first.
    std::set<SentKey> sending;

    // dialect stays a failure until the first file that needs a backend runs the detection under
    // this flag.
    std::once_flag detection;
    Result<CaVersion> dialect = fail("");
};

Batch::Batch(AppContext context, BatchOptions options, BatchListener listener)
    : context_(std::move(context)), options_(options), listener_(std::move(listener)) {
    // A caller's 0 still gets one worker, and a larger value is cut to max_batch_jobs.
    options_.jobs = std::clamp(options_.jobs, 1u, max_batch_jobs);
}

Batch::~Batch() = default;

void Batch::report(const BatchFile& file) {
    if (listener_) listener_(file);
}

bool Batch::add(const std::vector<std::string>& paths) {
    // The intake's checks come first: a refused file ends here, before anything is sent.
    std::vector<Pending> files;
    // Inspection reads the disk, so it runs before the lock is taken.
    for (const std::string& path : paths) {
        for (const std::string& file : files_of(path, options_.recursive)) {
            files.push_back(inspected(file));
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Once the last worker has set ended_, no worker is left to take new files; returning
        // false lets the registry start a new batch.
        if (ended_) return false;
        for (Pending& pending : files) {
            // Indices are given under the lock, so they stay unique across concurrent add() calls.
            pending.file.index = next_index_++;
            // Files refused by the intake are counted at once and never enter in_flight_.
            if (pending.file.ended()) {
                ++summary_.refused;
            } else {
                queue_.push_back(pending);
                ++in_flight_;  // counted from now until it ends
            }
        }
    }
    // The reports go out after the lock is released, so a slow listener does not hold up the
    // workers.
    for (const Pending& pending : files) report(pending.file);
    changed_.notify_all();
    return true;
}

Batch::Pending Batch::inspected(const std::string& path) {
    Pending pending{.file = {.path = path}};
    BatchFile& file = pending.file;
    const auto info = inspect_file(path);
    if (!info) {
        file.status = FileStatus::refused;
        file.error = info.error();
        if (const auto name = file_name_of(path)) file.filename = text::lossy_utf8(*name);
        return pending;
    }
    file.filename = info->filename;
    file.idno = info->idno;
    pending.size = info->size;
    // An inventory number that would read as every object is refused before anything is sent.
    if (reads_as_every_object(file.idno)) {
        file.status = FileStatus::refused;
        file.error = every_object_message(file.idno);
    }
    return pending;
}

BatchSummary Batch::run() {
    // Shared is made fresh by each run(), and process() relies on it existing.
    shared_ = std::make_unique<Shared>();
    shared_->settings = load_settings(context_);
    if (shared_->settings) {
        // Settings that fail validation become that failure, so every file then fails with the
        // validation message.
        if (auto valid = validate_settings(*shared_->settings); !valid) {
            shared_->settings = fail(valid.error());
        } else {
            shared_->server = normalize_base_url(shared_->settings->url);
        }
    }
    if (auto journal = UploadJournal::of(context_)) {
        shared_->journal = std::move(*journal);
        for (JournalEntry& entry : shared_->journal->entries()) {
            // The journal seeds the sent map; if two entries share a key, the later one wins.
            shared_->sent[{entry.server, entry.idno, entry.sha256}] =
                UploadResult{.idno = entry.idno,
                             .object_id = entry.object_id,
                             .object_created = entry.object_created,
                             .representation_id = entry.representation_id,
                             .editor_url = entry.editor_url};
        }
    }

    std::vector<std::thread> workers;
    for (unsigned i = 0; i < options_.jobs; ++i) workers.emplace_back([this] { work(); });
    // run() returns only after every worker has joined, so the summary it reads is final.
    for (std::thread& worker : workers) worker.join();
    std::lock_guard lock(mutex_);
    return summary_;
}

void Batch::work() {
    // A backend is made lazily by process() and kept for this worker's later files.
    std::unique_ptr<Backend> backend;  // this worker's, made at its first upload and kept
    for (;;) {
        Pending next;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                // On stop, the queued files are dropped and removed from in_flight_, so the count
                // reaches zero once the running files finish.
                if (stopping_.load() && !queue_.empty()) {
                    // No new file starts: what waits is left as it is.
                    in_flight_ -= queue_.size();
                    queue_.clear();
                    changed_.notify_all();
                }
                if (!queue_.empty()) break;
                // With an empty queue and nothing in flight, no file can bring more work; other
                // workers are woken so that they also return.
                if (in_flight_ == 0) {
                    ended_ = true;
                    changed_.notify_all();
                    return;
                }
                // Files in flight may still end the batch or bring others; the wait is bounded
                // since a stop from a signal handler cannot wake it.
                changed_.wait_for(lock, std::chrono::milliseconds(200));
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        // process() runs without the lock and must end each file through finish(), or in_flight_
        // never reaches zero.
        process(std::move(next), backend);
    }
}

// Any status other than uploaded, skipped or refused is counted as failed. in_flight_ is
// decremented under the same lock as the count.
void Batch::finish(BatchFile& file) {
    {
        std::lock_guard lock(mutex_);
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
            default:
                ++summary_.failed;
        }
        --in_flight_;
    }
    report(file);
    // This wakes workers that wait for in_flight_ or the queue, and process() calls that wait on
    // the sending set.
    changed_.notify_all();
}

void Batch::process(Pending pending, std::unique_ptr<Backend>& backend) {
    BatchFile& file = pending.file;
    Shared& shared = *shared_;
    const auto fail_with = [&](std::string error) {
        file.status = FileStatus::failed;
        file.error = std::move(error);
        finish(file);
    };
    // A settings failure fails each file with the same message.
    if (!shared.settings) return fail_with(shared.settings.error());

    // What the file holds now, to compare with what the server already has.
    auto source = FileSource::open(file.path);
    if (!source) return fail_with("Lecture du fichier impossible : " + source.error());
    // A size that differs from the inspected one (for example 1000 bytes at inspection and 1200
    // now) means the file changed, so it is refused rather than sent.
    if (source->size() != pending.size) {
        return fail_with("Le fichier " + text::quoted(file.filename) +
                         " a changé depuis son inspection : déposez-le à nouveau.");
    }
    const auto sha256 = sha256_of(*source);
    if (!sha256) return fail_with("Lecture du fichier impossible : " + sha256.error());
    const SentKey key{shared.server, file.idno, *sha256};
    {
        std::unique_lock lock(mutex_);
        // A second file with the same key waits until the first is done; it then finds that result
        // in sent and is skipped instead of being sent twice.
        changed_.wait(lock, [&] { return !shared.sending.contains(key); });
        // resend skips the lookup but still reserves the key, so two identical files are never
        // sent at the same time.
        if (!options_.resend) {
            if (const auto found = shared.sent.find(key); found != shared.sent.end()) {
                file.status = FileStatus::skipped;
                file.result = found->second;
                lock.unlock();
                return finish(file);
            }
        }
        // The key is reserved under the lock; every later return must call done_sending, or files
        // with the same content wait forever.
        shared.sending.insert(key);
    }
    const auto done_sending = [&] {
        {
            std::lock_guard lock(mutex_);
            shared.sending.erase(key);
        }
        changed_.notify_all();
    };

    // The first worker to get here runs the detection while the others block on call_once; a
    // failed detection is kept and fails each later file.
    std::call_once(shared.detection, [&] { shared.dialect = detect_dialect(*shared.settings); });
    if (!shared.dialect) {
        done_sending();
        return fail_with(shared.dialect.error());
    }
    if (!backend) {
        auto made = create_backend(*shared.dialect, *shared.settings);
        if (!made) {
            done_sending();
            return fail_with(made.error());
        }
        backend = std::move(*made);
    }

    file.status = FileStatus::sending;
    file.total = pending.size;
    report(file);
    // Progress is reported only when the whole percent changes: with total 1000, sent 5 gives 0
    // (no report), and sent 10 gives 1 (reported).
    int last_percent = 0;
    const UploadProgress progress{
        .bytes_sent =
            [&](std::uint64_t sent, std::uint64_t total) {
                // An empty file counts as 100% and avoids a division by zero.
                const int percent = total == 0 ? 100 : static_cast<int>(sent * 100 / total);
                if (percent == last_percent) return;
                last_percent = percent;
                file.sent = sent;
                report(file);
            },
        .processing =
            [&] {
                file.status = FileStatus::processing;
                report(file);
            }};
    std::string sent_sha256;
    // The result is recorded under the hash that send_file reports in sent_sha256 for what it
    // sent.
    auto result =
        send_file(*backend, {file.path, file.filename, pending.size, file.idno}, shared.server,
                  shared.journal ? &*shared.journal : nullptr, progress, &sent_sha256);
    if (result) {
        std::lock_guard lock(mutex_);
        // The result is recorded before done_sending, so a file waiting on this key finds it in
        // sent and is skipped.
        shared.sent[{shared.server, file.idno, sent_sha256}] = *result;
    }
    done_sending();
    if (!result) return fail_with(result.error());
    file.status = FileStatus::uploaded;
    file.result = std::move(*result);
    finish(file);
}

std::optional<BatchSummary> BatchRegistry::join_or_run(const AppContext& context,
                                                       const std::vector<std::string>& paths,
                                                       BatchOptions options,
                                                       BatchListener listener) {
    std::shared_ptr<Batch> batch;
    {
        std::lock_guard lock(mutex_);
        // Joining returns nullopt: the running batch reports these files and owns the summary.
        if (current_ && current_->add(paths)) return std::nullopt;
        batch = std::make_shared<Batch>(context, options, std::move(listener));
        // The add() result is not checked, because a batch that has not run cannot have ended.
        batch->add(paths);
        current_ = batch;
    }
    // run() is called outside the registry lock, so other calls can join this batch and stop() can
    // reach it meanwhile.
    const BatchSummary summary = batch->run();
    std::lock_guard lock(mutex_);
    // current_ is cleared only if it is still this batch; after add() fails on an ended batch, a
    // newer batch may already have taken its place.
    if (current_ == batch) current_.reset();
    return summary;
}

bool BatchRegistry::stop() {
    std::lock_guard lock(mutex_);
    // Only the current batch can be stopped; false means there is none.
    if (!current_) return false;
    current_->stop();
    return true;
}

}  // namespace vantra
