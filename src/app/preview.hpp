#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vantra {

// A small picture of a dropped file for the window, as a data URL; nothing for a file that has
// none to show.
Result<std::optional<std::string>> preview_file(std::string_view path);

}  // namespace vantra
