#pragma once

#include <string>

#include "common/result.hpp"

namespace vantra {

// The whole content of a file (symbolic links followed); the error is the system's text.
Result<std::string> read_whole_file(const std::string& path);

}  // namespace vantra
