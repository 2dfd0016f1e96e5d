#pragma once

#include <cstddef>
#include <string>

#include "common/result.hpp"

namespace vantra {

// The whole content of a file (symbolic links followed); the error is the system's text.
Result<std::string> read_whole_file(const std::string& path);

// The content of a file that must be a regular file (symbolic links followed) of at most
// `max_size` bytes: a FIFO, a device or a directory is refused without waiting on it, and so is a
// larger file. The error is the system's text or says which of these it is.
Result<std::string> read_regular_file(const std::string& path, std::size_t max_size);

}  // namespace vantra
