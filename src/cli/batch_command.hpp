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

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts from then on: call
// it first thing, before run_upload_batch, whose own thread then waits for them.
void block_stop_signals();

// vantra-cli history '{"idno":"…","since":"2026-01-01","until":"…"}': every entry of the upload
// history that the filters select, oldest first, one JSON line each.
int run_history(const AppContext& context, std::string_view arguments);

}  // namespace vantra::cli
