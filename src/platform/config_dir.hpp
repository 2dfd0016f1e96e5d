#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace vantra::platform {

inline constexpr const char* application_id = "com.corvane.vantra";

// The per-user configuration directory joined with the application identifier
// ($XDG_CONFIG_HOME or ~/.config on Linux). Not created here.
Result<std::filesystem::path> application_config_dir();

}  // namespace vantra::platform
