#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.hpp"
#include "common/result.hpp"

namespace vantra {

std::vector<std::string_view> command_names();

// Whether `name` is a command.
bool is_command(std::string_view name);

// Runs one command: `arguments` is the text of one JSON object of named arguments. Answers the
// compact JSON text of the result, or a failure (also for an unknown command and for arguments
// that are missing or of the wrong type, in which case the command does not run), whose French
// sentence `explain` builds. Every command may read a file, the credential store or the network:
// callers run it off the window's thread. Safe to call from several threads at once.
Result<std::string> dispatch(const AppContext& context, std::string_view name,
                             std::string_view arguments);

}  // namespace vantra
