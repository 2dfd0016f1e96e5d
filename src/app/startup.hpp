#pragma once

#include "app/app_context.hpp"

namespace vantra {

// Runs once at start, before any command is answered: creates the settings directory, fixes the
// log path and writes the start line. Never fails; without a configuration directory the log
// simply stays off.
void run_startup_step(const AppContext& context);

}  // namespace vantra
