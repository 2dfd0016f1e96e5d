#pragma once

#include <string_view>

#include "common/result.hpp"

namespace vantra::platform {

// Hands an address to the desktop's default browser (xdg-open, started directly, no shell).
// The error is the opener's own description of its failure.
Result<void> open_in_browser(std::string_view url);

}  // namespace vantra::platform
