#include "app/upload_commands.hpp"

#include <algorithm>
#include <cmath>

#include "app/settings_store.hpp"
#include "backend/failure_text.hpp"
#include "common/text.hpp"
#include "connect/server_detection.hpp"

namespace vantra {

namespace {

using Json = nlohmann::ordered_json;

// The dialect of a runner's server, detected once, at the first file that needs a backend.
struct Detection {
    std::mutex mutex;
    std::optional<Result<CaVersion>> dialect;
};

}  // namespace

BatchSetup batch_setup(const AppContext& context) {
    BatchSetup setup;
    const auto settings = load_settings(context);
    if (!settings) {
        setup.account = fail(settings.error());
        setup.rules = fail(settings.error());
    } else {
        setup.account = account_of(*settings);
        setup.rules = intake_rules(*settings);
    }
    if (auto folder = settings_folder(context))
        setup.folder = *folder;
    else
        setup.account = fail(folder.error());

    const UploadTiming timing = context.timing;
    auto detection = std::make_shared<Detection>();
    setup.make_backend = [detection,
                          timing](const Account& account) -> Result<std::unique_ptr<Backend>> {
        Result<CaVersion> dialect = fail(FailureKind::internal, {});
        {
            // A dialect that could not be detected (the server unreachable) is asked again.
            std::lock_guard lock(detection->mutex);
            if (!detection->dialect || !*detection->dialect) {
                detection->dialect = detect_dialect(account);
            }
            dialect = *detection->dialect;
        }
        if (!dialect) return fail(dialect.error());
        return create_backend(*dialect, account,
                              {.request_timeout = timing.request_timeout,
                               .first_retry_delay = timing.first_retry_delay});
    };
    if (context.uploads) {
        // Logins of earlier uploads of this window serve the next ones.
        // Weak: the registry holds the runner that holds these.
        const std::weak_ptr<UploadRegistry> registry = context.uploads;
        setup.take_backend = [registry](const Account& account) -> std::unique_ptr<Backend> {
            const auto uploads = registry.lock();
            return uploads ? uploads->take_backend(account) : nullptr;
        };
        setup.keep_backend = [registry](const Account& account, std::unique_ptr<Backend> backend) {
            if (const auto uploads = registry.lock())
                uploads->keep_backend(account, std::move(backend));
        };
    }
    setup.file_options.check_interval = timing.check_interval;
    setup.file_options.record_wait = timing.record_wait;
    return setup;
}

std::optional<BatchSummary> UploadRegistry::join_or_run(BatchSetup setup,
                                                        const std::vector<FileRequest>& files,
                                                        BatchOptions options,
                                                        BatchListeners listeners) {
    std::shared_ptr<UploadRunner> batch;
    {
        std::unique_lock lock(mutex_);
        if (batch_) {
            const auto running = batch_;
            lock.unlock();  // the files are inspected outside the registry's lock
            if (running->add(files)) return std::nullopt;
            lock.lock();
        }
        batch = std::make_shared<UploadRunner>(std::move(setup), options, std::move(listeners));
        batch_ = batch;
    }
    batch->add(files);
    const BatchSummary summary = batch->run();
    std::lock_guard lock(mutex_);
    if (batch_ == batch) batch_.reset();
    return summary;
}

BatchSummary UploadRegistry::run_alone(UploadRunner& runner) {
    {
        std::lock_guard lock(mutex_);
        others_.push_back(&runner);
    }
    const BatchSummary summary = runner.run();
    std::lock_guard lock(mutex_);
    std::erase(others_, &runner);
    return summary;
}

bool UploadRegistry::stop_batch() {
    std::shared_ptr<UploadRunner> batch;
    {
        std::lock_guard lock(mutex_);
        batch = batch_;
    }
    if (!batch) return false;
    batch->stop();
    return true;
}

bool UploadRegistry::cancel(std::size_t index) {
    std::lock_guard lock(mutex_);
    return batch_ && batch_->cancel(index);
}

bool UploadRegistry::resume() {
    std::lock_guard lock(mutex_);
    if (batch_) batch_->resume_now();
    if (watch_) watch_->resume_now();
    return batch_ || watch_;
}

void UploadRegistry::stop_all() {
    std::lock_guard lock(mutex_);
    if (batch_) batch_->stop();
    for (UploadRunner* runner : others_) runner->stop();
    if (watch_) watch_->stop();
}

bool UploadRegistry::busy() const {
    std::lock_guard lock(mutex_);
    return batch_ || !others_.empty();
}

std::unique_ptr<Backend> UploadRegistry::take_backend(const Account& account) {
    std::vector<std::unique_ptr<Backend>> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return nullptr;
    if (!(kept_account_ == account)) {
        dropped.swap(kept_);
        return nullptr;
    }
    auto backend = std::move(kept_.back());
    kept_.pop_back();
    return backend;
}

void UploadRegistry::keep_backend(const Account& account, std::unique_ptr<Backend> backend) {
    std::vector<std::unique_ptr<Backend>> dropped;
    std::lock_guard lock(mutex_);
    if (!(kept_account_ == account)) {
        dropped.swap(kept_);
        kept_account_ = account;
    }
    if (kept_.size() < max_batch_jobs) kept_.push_back(std::move(backend));
}

Result<BatchSummary> UploadRegistry::run_watch(FolderWatch& watch) {
    {
        std::lock_guard lock(mutex_);
        if (watch_) {
            return fail(FailureKind::invalid_input,
                        "Un dossier est déjà surveillé : arrêtez d'abord cette surveillance.");
        }
        watch_ = &watch;
    }
    auto summary = watch.run([this](UploadRunner& runner) { return run_alone(runner); });
    std::lock_guard lock(mutex_);
    watch_ = nullptr;
    return summary;
}

bool UploadRegistry::stop_watch() {
    std::lock_guard lock(mutex_);
    if (!watch_) return false;
    watch_->stop();
    return true;
}

Result<UploadResult> upload_file(const AppContext& context, std::string_view path,
                                 std::string_view idno, bool resend) {
    BatchSetup setup = batch_setup(context);
    if (!setup.account) return fail(setup.account.error());

    std::optional<BatchFile> outcome;
    BatchListeners listeners;
    const std::string shown = path_text(path);
    listeners.file = [&, notify = context.notify](const BatchFile& file) {
        if (file.ended()) outcome = file;
        if (!notify) return;
        if (file.status == FileStatus::sending && file.total > 0 && file.sent > 0) {
            notify("upload-progress",
                   {{"path", shown}, {"sent", file.sent}, {"total", file.total}});
        } else if (file.status == FileStatus::processing) {
            notify("upload-processing", {{"path", shown}});
        }
    };
    listeners.notice = [&, notify = context.notify](const std::string& message) {
        if (notify) notify("upload-waiting", {{"path", shown}, {"message", message}});
    };
    // One file, nobody to wait for the server: an outage is this file's failure at once.
    UploadRunner runner(std::move(setup),
                        {.jobs = 1, .resend = resend, .outage = {.max_pauses = 0}},
                        std::move(listeners));
    runner.add({{.path = std::string(path), .idno = std::string(idno)}});
    if (context.uploads) {
        context.uploads->run_alone(runner);
    } else {
        runner.run();
    }
    if (!outcome) return fail(FailureKind::internal, "L'envoi s'est arrêté sans résultat.");
    if (outcome->result) return *outcome->result;
    if (outcome->failure) return fail(*outcome->failure);
    return fail(FailureKind::cancelled, "Non envoyé : l'envoi a été arrêté.");
}

Result<BatchRequest> batch_request(const Json& arguments) {
    if (!arguments.is_object())
        return fail(FailureKind::invalid_input, "un objet JSON est attendu");
    BatchRequest request;
    const auto paths = arguments.find("paths");
    if (paths == arguments.end() || !paths->is_array() || paths->empty()) {
        return fail(FailureKind::invalid_input,
                    "« paths » doit être une liste de chemins, non vide");
    }
    for (const auto& path : *paths) {
        if (!path.is_string()) {
            return fail(FailureKind::invalid_input,
                        "chaque élément de « paths » doit être une chaîne");
        }
        auto bytes = path_argument(path.get<std::string>());
        if (!bytes) {
            return fail(FailureKind::invalid_input,
                        text::quoted(text::excerpt(path.get<std::string>(), 200)) + " : " +
                            explain(bytes.error()));
        }
        request.files.push_back({.path = std::move(*bytes)});
    }
    if (const auto jobs = arguments.find("jobs"); jobs != arguments.end()) {
        if (!jobs->is_number_integer() || jobs->get<long long>() < 1 ||
            jobs->get<long long>() > max_batch_jobs) {
            return fail(FailureKind::invalid_input,
                        "« jobs » doit être un entier de 1 à " + std::to_string(max_batch_jobs));
        }
        request.options.jobs = jobs->get<unsigned>();
    }
    for (const auto& [key, into] :
         {std::pair<const char*, bool*>{"resend", &request.options.resend},
          {"recursive", &request.options.recursive}}) {
        if (const auto flag = arguments.find(key); flag != arguments.end()) {
            if (!flag->is_boolean()) {
                return fail(FailureKind::invalid_input,
                            text::quoted(key) + " doit être true ou false");
            }
            *into = flag->get<bool>();
        }
    }
    return request;
}

BatchListeners batch_events(const AppContext& context) {
    BatchListeners listeners;
    if (!context.notify) return listeners;
    listeners.file = [notify = context.notify](const BatchFile& file) {
        notify("batch-file", to_json(file));
    };
    listeners.state = [notify = context.notify](const BatchState& state) {
        static constexpr const char* phases[] = {"running", "paused", "stopping"};
        Json payload = {{"state", phases[static_cast<int>(state.phase)]},
                        {"retry_in", state.retry_in.count()}};
        if (state.failure) payload["error"] = explain(*state.failure);
        notify("batch-state", payload);
    };
    listeners.notice = [notify = context.notify](const std::string& message) {
        notify("batch-notice", {{"message", message}});
    };
    return listeners;
}

Result<WatchRequest> watch_request(const Json& arguments) {
    if (!arguments.is_object())
        return fail(FailureKind::invalid_input, "un objet JSON est attendu");
    WatchRequest request;
    if (const auto folder = arguments.find("folder"); folder != arguments.end()) {
        if (!folder->is_string() || folder->get<std::string>().empty()) {
            return fail(FailureKind::invalid_input, "« folder » doit être un chemin, non vide");
        }
        auto bytes = path_argument(folder->get<std::string>());
        if (!bytes) {
            return fail(FailureKind::invalid_input, "« folder » : " + explain(bytes.error()));
        }
        request.folder = std::move(*bytes);
    }
    if (const auto jobs = arguments.find("jobs"); jobs != arguments.end()) {
        if (!jobs->is_number_integer() || jobs->get<long long>() < 1 ||
            jobs->get<long long>() > max_batch_jobs) {
            return fail(FailureKind::invalid_input,
                        "« jobs » doit être un entier de 1 à " + std::to_string(max_batch_jobs));
        }
        request.jobs = jobs->get<unsigned>();
    }
    if (const auto sort = arguments.find("sort"); sort != arguments.end()) {
        if (!sort->is_boolean())
            return fail(FailureKind::invalid_input, "« sort » doit être true ou false");
        request.sort = sort->get<bool>();
    }
    if (const auto settle = arguments.find("settle_seconds"); settle != arguments.end()) {
        if (!settle->is_number() || settle->get<double>() < 0 || settle->get<double>() > 3600) {
            return fail(FailureKind::invalid_input,
                        "« settle_seconds » doit être un nombre de secondes de 0 à 3600");
        }
        request.settle = std::chrono::milliseconds(
            static_cast<std::int64_t>(std::llround(settle->get<double>() * 1000)));
    }
    return request;
}

Result<std::unique_ptr<FolderWatch>> make_watch(const AppContext& context,
                                                const WatchRequest& request,
                                                WatchListeners listeners) {
    BatchSetup setup = batch_setup(context);
    if (!setup.account) return fail(setup.account.error());
    // Rules that cannot be used would refuse every file: nothing is watched.
    if (!setup.rules) return fail(setup.rules.error());
    const auto settings = load_settings_file(context);
    if (!settings) return fail(settings.error());
    std::string folder;
    if (request.folder) {
        folder = *request.folder;
    } else {
        auto stored = path_argument(settings->watch_folder);
        if (!stored) return fail(stored.error().within("Dossier surveillé des réglages"));
        folder = std::move(*stored);
    }
    if (folder.empty()) {
        return fail(FailureKind::invalid_input,
                    "Aucun dossier à surveiller : choisissez-en un dans les réglages.");
    }
    WatchOptions watch{.folder = std::move(folder),
                       .sort = request.sort.value_or(settings->watch_sort)};
    if (request.settle) watch.settle = *request.settle;
    // A watch waits for the server as long as it takes.
    const BatchOptions options{.jobs = request.jobs,
                               .outage = {.first_delay = context.timing.first_outage_pause,
                                          .max_delay = context.timing.max_outage_pause,
                                          .max_pauses = std::nullopt}};
    return std::make_unique<FolderWatch>(std::move(setup), options, std::move(watch),
                                         std::move(listeners));
}

WatchListeners watch_events(const AppContext& context) {
    WatchListeners listeners{.batch = batch_events(context)};
    if (!context.notify) return listeners;
    listeners.state = [notify = context.notify](const WatchState& state) {
        Json payload = {{"state", phase_name(state.phase)}, {"folder", state.folder}};
        if (!state.message.empty()) payload["message"] = state.message;
        notify("watch-state", payload);
    };
    return listeners;
}

namespace {

Result<HistoryQuery> history_query(const Json& arguments) {
    HistoryQuery query;
    for (const auto& [key, into] : {std::pair<const char*, std::string*>{"idno", &query.idno},
                                    {"since", &query.since},
                                    {"until", &query.until}}) {
        if (const auto value = arguments.find(key); value != arguments.end()) {
            if (!value->is_string()) {
                return fail(FailureKind::invalid_input,
                            text::quoted(key) + " doit être une chaîne");
            }
            *into = value->get<std::string>();
        }
    }
    for (const auto& [key, limit] :
         {std::pair<const char*, long long>{"before", 0}, {"limit", 1000}}) {
        const auto value = arguments.find(key);
        if (value == arguments.end()) continue;
        if (!value->is_number_integer() || value->get<long long>() < 1 ||
            (limit > 0 && value->get<long long>() > limit)) {
            return fail(FailureKind::invalid_input,
                        text::quoted(key) + " doit être un entier positif" +
                            (limit > 0 ? " (au plus " + std::to_string(limit) + ")" : ""));
        }
        if (std::string_view(key) == "before")
            query.before = value->get<std::int64_t>();
        else
            query.limit = value->get<std::size_t>();
    }
    return query;
}

Result<std::unique_ptr<History>> open_history(const AppContext& context) {
    auto folder = settings_folder(context);
    if (!folder) return fail(folder.error());
    return History::open(*folder);
}

}  // namespace

Result<Json> history_page(const AppContext& context, const Json& arguments) {
    auto query = history_query(arguments);
    if (!query) return fail(query.error());
    auto history = open_history(context);
    if (!history) return fail(history.error());
    auto page = (*history)->entries(*query);
    if (!page) return fail(page.error());
    Json entries = Json::array();
    for (const HistoryEntry& entry : page->entries) entries.push_back(to_json(entry));
    return Json{{"entries", std::move(entries)}, {"more", page->more}};
}

Result<void> history_each(const AppContext& context, const Json& arguments,
                          const std::function<void(const HistoryEntry&)>& visit) {
    auto query = history_query(arguments);
    if (!query) return fail(query.error());
    auto history = open_history(context);
    if (!history) return fail(history.error());
    return (*history)->each(*query, visit);
}

}  // namespace vantra
