#pragma once

#include <string_view>

#include "app/app_context.hpp"

namespace vantra::cli {

// The exit statuses of upload_batch.
inline constexpr int batch_all_sent = 0;       // every file uploaded or already on the server
inline constexpr int batch_some_failed = 1;    // some file refused or failed
inline constexpr int batch_bad_arguments = 2;  // nothing ran
inline constexpr int batch_stopped = 3;        // stopped (Ctrl-C): some files were not sent

// vantra-cli upload_batch '{"paths":[…],"jobs":N,"resend":false,"recursive":false}': one JSON
// line per file on standard output as soon as it ends, then the summary line; live progress on
// standard error when it is a terminal. A server that cannot be reached pauses the batch and
// retries with growing delays (5 s, 10 s, … five times), then lets the files fail. SIGINT (or
// SIGTERM) stops the batch: no new file starts, the uploads in flight end, the files not sent get
// a line each and the summary is written; a second one ends the program at once. Answers the
// exit status.
int run_upload_batch(const AppContext& context, std::string_view arguments);

// The exit statuses of watch.
inline constexpr int watch_stopped = 0;        // stopped (Ctrl-C), no file refused or failed
inline constexpr int watch_failed = 1;         // some file refused or failed, or no watch at all
inline constexpr int watch_bad_arguments = 2;  // nothing ran

// vantra-cli watch '{"folder":"…","jobs":2,"sort":false,"settle_seconds":5}' (all optional; the
// folder and sort default to the stored watch_folder and watch_sort): uploads the files of the
// folder that are not on the server yet, then each new file once complete, until SIGINT or
// SIGTERM (the uploads in flight end, then the summary; a second one ends the program at once).
// One JSON line per file on standard output as it ends, as upload_batch writes them; the watch's
// states and remarks on standard error, in French. A server out of reach pauses the watch for as
// long as it takes; a folder that goes is waited for. Answers the exit status.
int run_watch(const AppContext& context, std::string_view arguments);

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts from then on: call
// it first thing, before run_upload_batch or run_watch, whose own thread then waits for them.
void block_stop_signals();

// vantra-cli history '{"idno":"…","since":"2026-01-01","until":"…"}': every entry of the upload
// history that the filters select, oldest first, one JSON line each.
int run_history(const AppContext& context, std::string_view arguments);

}  // namespace vantra::cli
