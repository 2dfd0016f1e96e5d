#pragma once

#include <filesystem>
#include <string_view>

namespace vantra {

// Appends one line "[YYYY-MM-DD HH:MM:SS.mmm] message" to the application log; control characters
// of the message are written as escapes ("\n", "\x1b"…), so that one call is always one line.
// Callable from any thread; never fails towards its caller. Does nothing until the log path is set.
// Never pass a password, token, session key, cookie or authorization header.
void applog(std::string_view message);

// Sets the log path for the rest of the process. Only the first call takes effect; returns
// whether this call set it.
bool set_log_path(const std::filesystem::path& path);

}  // namespace vantra
