#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.hpp"
#include "common/result.hpp"

namespace vantra {

// Sync commands are answered on the caller's (the window's main) thread; async ones belong on a
// worker thread. Every command that reads a file, the credential store or the network, or waits
// for another program, is async, so that the window never waits for it.
enum class Execution { sync, async };

// How a command runs, or nullopt for a name that is not a command.
std::optional<Execution> command_execution(std::string_view name);

std::vector<std::string_view> command_names();

// Runs one command: `arguments` is the text of one JSON object of named arguments. Answers the
// compact JSON text of the result, or one French error string (also for an unknown command and
// for arguments that are missing or of the wrong type, in which case the command does not run).
// Safe to call from several threads at once.
Result<std::string> dispatch(const AppContext& context, std::string_view name,
                             std::string_view arguments);

}  // namespace vantra
