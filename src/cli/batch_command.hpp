#pragma once

#include <string_view>

#include "app/app_context.hpp"

namespace vantra::cli {

// vantra-cli upload_batch '{"paths":[…],"jobs":N,"resend":false,"recursive":false}': one JSON
// line per file on standard output as soon as it ends, then the summary line; live progress on
// standard error when it is a terminal. SIGINT stops the batch (the uploads in flight end, the
// summary is written); a second one ends the program at once. Answers the exit status: 0 when
// nothing was refused or failed, 1 otherwise, 2 for arguments that are not usable.
int run_upload_batch(const AppContext& context, std::string_view arguments);

}  // namespace vantra::cli
