/*
 * Runs the command-line batch, watch and history commands. Each one parses its JSON arguments
 * strictly, turns them into a request, and reports a bad request on stderr with its own exit code.
 * Results go to stdout as one JSON line per ended file followed by a summary line. Progress,
 * pauses, notices and watch states go to stderr, and a shared mutex keeps each written line whole.
 * While a batch or a watch runs, a StopSignals object blocks SIGINT and SIGTERM and waits for them
 * on its own thread: the first one requests a stop, and a second one exits at once.
 */
#include "cli/batch_command.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/upload_commands.hpp"
#include "backend/failure_text.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"

namespace vantra::cli {

namespace {

using Json = nlohmann::ordered_json;

// dump without indentation puts the whole value on one line. Invalid UTF-8 in a string is replaced
// instead of throwing, so a file name with stray bytes still yields a line.
std::string line_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The line written for a file that has ended.
Json line_of(const BatchFile& file) {
    // Lines come out in the order files end, not in index order, and the index is dropped from
    // what is written.
    Json line = to_json(file);
    line.erase("index");
    return line;
}

// Live progress on a terminal: the file that moved, and the whole batch.
class ProgressLine {
  public:
    // done_ holds one fraction for each file index seen so far, so the totals count only files
    // that have reported. Example: one ended file (1.0) and one at 50 of 200 bytes (0.25) give
    // [1/2] and an overall 1.25*100/2 = 62 %, truncated from 62.5.
    void update(const BatchFile& file) {
        // A file with total 0 that has not ended shows 0 % instead of dividing by zero.
        done_[file.index] = file.ended() ? 1.0
                            : file.total == 0
                                ? 0.0
                                : static_cast<double>(file.sent) / static_cast<double>(file.total);
        std::size_t ended = 0;
        double overall = 0;
        for (const auto& [index, fraction] : done_) {
            overall += fraction;
            ended += fraction >= 1.0;
        }
        const std::size_t count = done_.size();
        const int file_percent = static_cast<int>(done_[file.index] * 100);
        const int all_percent = static_cast<int>(overall * 100 / static_cast<double>(count));
        // The name comes from outside: no control character of it reaches the terminal.
        const std::string name = text::one_line(text::first_characters(file.filename, 40));
        // \r returns to the start of the line, and \x1b[K erases whatever an earlier, longer line
        // left after the cursor.
        std::fprintf(stderr, "\r[%zu/%zu] %s %s %d %% — ensemble %d %%\x1b[K", ended, count,
                     name.c_str(), std::string(status_label(file.status)).c_str(), file_percent,
                     all_percent);
        std::fflush(stderr);
    }
    // Used before other text is written and after the last file, so that no message starts in the
    // middle of the progress line.
    void clear() {
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
    }

  private:
    static std::string_view status_label(FileStatus status) {
        switch (status) {
            case FileStatus::waiting:
                return "en attente";
            case FileStatus::sending:
                return "envoi";
            case FileStatus::processing:
                return "traitement par le serveur";
            case FileStatus::uploaded:
                return "envoyé";
            case FileStatus::skipped:
                return "déjà envoyé";
            case FileStatus::refused:
                return "refusé";
            case FileStatus::not_sent:
                return "non envoyé";
            case FileStatus::failed:
                return "échec";
        }
        // Reached only for a value outside the enumerators.
        return "échec";
    }

    std::map<std::size_t, double> done_;
};

// SIGINT and SIGTERM are handled on a thread of their own, which waits for them (every other
// thread has them blocked): the first stops the batch, the second ends the program at once.
sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);  // the batch has ended: the thread ends too
    return signals;
}

class StopSignals {
  public:
    // The mask is set in the constructing thread before the waiter starts, so the waiter inherits
    // it; sigwait needs these signals blocked. Threads that this thread starts afterwards also
    // inherit the mask.
    explicit StopSignals(std::function<void()> stop) : signals_(stop_signals()) {
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        thread_ = std::thread([this, stop = std::move(stop)] { wait(stop); });
    }
    // SIGUSR1 goes to the waiter thread itself, so its sigwait returns and the loop ends; join
    // then waits for the thread to finish.
    ~StopSignals() {
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    void wait(const std::function<void()>& stop) {
        for (int received = 0;;) {
            int signal = 0;
            if (sigwait(&signals_, &signal) != 0 || signal == SIGUSR1) return;
            // 130 is the usual shell status for an interrupt by SIGINT, that is 128 + 2.
            if (++received > 1) _exit(130);
            static const char said[] =
                "\nArrêt demandé : aucun nouvel envoi ne commence, ceux en cours se terminent "
                "(Ctrl-C encore pour quitter aussitôt).\n";
            (void)!::write(STDERR_FILENO, said, sizeof said - 1);
            // stop runs on this waiter thread, not on the thread that runs the batch or the watch.
            stop();
        }
    }

    sigset_t signals_;
    std::thread thread_;
};

}  // namespace

// Blocks the same set in the calling thread only; threads it creates later inherit the mask.
void block_stop_signals() {
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Returns batch_stopped when any file was left unsent. Otherwise it returns batch_all_sent when
// nothing was refused or failed, and batch_some_failed in any other case.
int run_upload_batch(const AppContext& context, std::string_view arguments) {
    const auto document = json_text::parse_strict(arguments);
    // A JSON parse error becomes the request's failure, so bad JSON and a bad request are reported
    // by the same message.
    const auto request =
        document ? batch_request(document->value) : Result<BatchRequest>(fail(document.error()));
    if (!request) {
        const std::string said = explain(request.error());
        std::fprintf(stderr, "Arguments invalides pour la commande « upload_batch » : %s.\n",
                     text::one_line(said).c_str());
        return batch_bad_arguments;
    }

    // Progress is drawn only when stderr is a terminal; piped output gets only the plain lines.
    const bool live = ::isatty(STDERR_FILENO) == 1;
    std::mutex output;
    ProgressLine progress;
    BatchListeners listeners;
    // Each listener takes the output mutex, so a progress update, a pause message and a result
    // line are each written whole, one after another.
    listeners.file = [&](const BatchFile& file) {
        std::lock_guard lock(output);
        if (live) progress.update(file);
        if (!file.ended()) return;
        if (live) progress.clear();
        std::fputs(line_text(line_of(file)).c_str(), stdout);
        std::fflush(stdout);
    };
    listeners.state = [&](const BatchState& state) {
        // Only the paused phase is reported; other phase changes print nothing.
        if (state.phase != BatchState::Phase::paused) return;
        std::lock_guard lock(output);
        if (live) progress.clear();
        std::fprintf(stderr, "Serveur injoignable — nouvel essai dans %lld s (%s)\n",
                     static_cast<long long>(state.retry_in.count()),
                     text::one_line(state.failure ? explain(*state.failure) : "").c_str());
    };
    listeners.notice = [&](const std::string& message) {
        std::lock_guard lock(output);
        if (live) progress.clear();
        std::fprintf(stderr, "%s\n", text::one_line(message).c_str());
    };

    BatchOptions options = request->options;
    // The request's outage settings are replaced: the delays come from the context's timing, with
    // at most five pauses.
    options.outage = {.first_delay = context.timing.first_outage_pause,
                      .max_delay = context.timing.max_outage_pause,
                      .max_pauses = 5};
    UploadRunner runner(batch_setup(context), options, std::move(listeners));
    BatchSummary summary;
    {
        const StopSignals signals([&runner] { runner.stop(); });
        runner.add(request->files);
        summary = runner.run();
    }
    {
        std::lock_guard lock(output);
        if (live) progress.clear();
        std::fputs(line_text(Json{{"summary", to_json(summary)}}).c_str(), stdout);
        std::fflush(stdout);
    }
    if (summary.not_sent > 0) return batch_stopped;
    return summary.refused == 0 && summary.failed == 0 ? batch_all_sent : batch_some_failed;
}

int run_watch(const AppContext& context, std::string_view arguments) {
    const auto document = json_text::parse_strict(arguments);
    const auto request =
        document ? watch_request(document->value) : Result<WatchRequest>(fail(document.error()));
    if (!request) {
        std::fprintf(stderr, "Arguments invalides pour la commande « watch » : %s.\n",
                     text::one_line(explain(request.error())).c_str());
        return watch_bad_arguments;
    }

    std::mutex output;
    const auto say = [&](const std::string& line) {
        std::lock_guard lock(output);
        std::fprintf(stderr, "%s\n", text::one_line(line).c_str());
    };
    WatchListeners listeners;
    listeners.batch.file = [&](const BatchFile& file) {
        if (!file.ended()) return;
        std::lock_guard lock(output);
        std::fputs(line_text(line_of(file)).c_str(), stdout);
        std::fflush(stdout);
    };
    listeners.batch.state = [&](const BatchState& state) {
        if (state.phase != BatchState::Phase::paused) return;
        // Unlike the batch command, the watch draws no progress line, so these messages need
        // nothing cleared first.
        say("Serveur injoignable — nouvel essai dans " + std::to_string(state.retry_in.count()) +
            " s (" + (state.failure ? explain(*state.failure) : "") + ")");
    };
    listeners.batch.notice = say;
    listeners.state = [&](const WatchState& state) {
        const std::string folder = text::quoted(state.folder);
        const std::string more = state.message.empty() ? "" : " " + state.message;
        switch (state.phase) {
            case WatchState::Phase::watching:
                return say("Surveillance de " + folder +
                           " : chaque fichier complet y est envoyé (Ctrl-C pour arrêter)." + more);
            case WatchState::Phase::waiting_folder:
                return say("Dossier " + folder + " indisponible : en attente de son retour." +
                           more);
            case WatchState::Phase::stopped:
                return say("Surveillance arrêtée." + more);
        }
    };

    auto watch = make_watch(context, *request, std::move(listeners));
    if (!watch) {
        say(explain(watch.error()));
        return watch_failed;
    }
    // A placeholder, so that summary can be declared before the signal block; the result of run
    // replaces it.
    Result<BatchSummary> summary = fail(FailureKind::internal, {});
    {
        const StopSignals signals([&watch] { (*watch)->stop(); });
        summary = (*watch)->run();
    }
    if (!summary) {
        say(explain(summary.error()));
        return watch_failed;
    }
    {
        std::lock_guard lock(output);
        std::fputs(line_text(Json{{"summary", to_json(*summary)}}).c_str(), stdout);
        std::fflush(stdout);
    }
    // A watch that ended with no refused or failed file gives watch_stopped. Any refusal or
    // failure gives watch_failed, the same code as a watch that failed to start.
    return summary->refused == 0 && summary->failed == 0 ? watch_stopped : watch_failed;
}

int run_history(const AppContext& context, std::string_view arguments) {
    const auto document = json_text::parse_strict(arguments);
    if (!document || !document->value.is_object()) {
        std::fprintf(stderr, "Arguments invalides pour la commande « history » : %s.\n",
                     document ? "un objet JSON est attendu"
                              : text::one_line(explain(document.error())).c_str());
        // Plain exit codes here: 2 for bad arguments, 1 when the listing fails, 0 otherwise.
        return 2;
    }
    // Each entry is written as soon as history_each gives it. stdout is flushed once, after the
    // walk, even when the walk fails partway.
    const auto listed = history_each(context, document->value, [](const HistoryEntry& entry) {
        std::fputs(line_text(to_json(entry)).c_str(), stdout);
    });
    std::fflush(stdout);
    if (!listed) {
        std::fprintf(stderr, "%s\n", text::one_line(explain(listed.error())).c_str());
        return 1;
    }
    return 0;
}

}  // namespace vantra::cli
