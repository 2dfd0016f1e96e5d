#include "cli/batch_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "app/batch.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"

namespace vantra::cli {

namespace {

// The batch that SIGINT stops, and how many SIGINTs came.
std::atomic<Batch*> interrupted_batch{nullptr};
std::atomic<int> interrupts{0};

void on_interrupt(int) {
    // Only what is safe in a signal handler: an atomic flag, write and _exit.
    if (interrupts.fetch_add(1) > 0) _exit(130);
    if (Batch* batch = interrupted_batch.load()) batch->stop();
    static const char said[] =
        "\nArrêt demandé : aucun nouvel envoi ne commence, ceux en cours se terminent "
        "(Ctrl-C encore pour quitter aussitôt).\n";
    (void)!::write(STDERR_FILENO, said, sizeof said - 1);
}

// The line written for a file that has ended.
nlohmann::ordered_json line_of(const BatchFile& file) {
    nlohmann::ordered_json line = {{"path", text::lossy_utf8(file.path)},
                                   {"filename", file.filename},
                                   {"idno", file.idno},
                                   {"status", status_name(file.status)}};
    if (file.result) {
        line["object_id"] = file.result->object_id;
        line["object_created"] = file.result->object_created;
        line["representation_id"] = file.result->representation_id;
        line["editor_url"] = file.result->editor_url;
    } else {
        line["error"] = file.error;
    }
    return line;
}

// Live progress on a terminal: the file that moved, and the whole batch.
class ProgressLine {
  public:
    void update(const BatchFile& file) {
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
        std::fprintf(stderr, "\r[%zu/%zu] %s %s %d %% — ensemble %d %%\x1b[K", ended, count,
                     std::string(text::first_characters(file.filename, 40)).c_str(),
                     std::string(status_label(file.status)).c_str(), file_percent, all_percent);
        std::fflush(stderr);
    }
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
            case FileStatus::failed:
            default:
                return "échec";
        }
    }

    std::map<std::size_t, double> done_;
};

}  // namespace

int run_upload_batch(const AppContext& context, std::string_view arguments) {
    const auto document = json_text::parse_strict(arguments);
    const auto request =
        document ? batch_request(document->value) : Result<BatchRequest>(fail(document.error()));
    if (!request) {
        std::fprintf(stderr, "Arguments invalides pour la commande « upload_batch » : %s.\n",
                     request.error().c_str());
        return 2;
    }

    const bool live = ::isatty(STDERR_FILENO) == 1;
    std::mutex output;
    ProgressLine progress;
    const BatchListener listener = [&](const BatchFile& file) {
        std::lock_guard lock(output);
        if (live) progress.update(file);
        if (!file.ended()) return;
        if (live) progress.clear();
        std::fputs(
            (line_of(file).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
             "\n")
                .c_str(),
            stdout);
        std::fflush(stdout);
    };

    Batch batch(context, request->options, listener);
    batch.add(request->paths);
    interrupted_batch.store(&batch);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    const BatchSummary summary = batch.run();
    interrupted_batch.store(nullptr);
    {
        std::lock_guard lock(output);
        if (live) progress.clear();
        std::fputs((nlohmann::ordered_json{{"summary", to_json(summary)}}.dump() + "\n").c_str(),
                   stdout);
        std::fflush(stdout);
    }
    return summary.refused == 0 && summary.failed == 0 ? 0 : 1;
}

}  // namespace vantra::cli
