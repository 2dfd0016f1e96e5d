#pragma once

#include <string>

namespace vantra {

// The operating system's description of an errno value (thread-safe).
std::string os_error_text(int error_number);

}  // namespace vantra
