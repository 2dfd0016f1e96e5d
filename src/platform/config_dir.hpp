#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace vantra::platform {

inline constexpr const char* application_id = "com.corvane.vantra";

// The user's home directory: $HOME, or the password database's entry when HOME is unset or
// empty. Empty when neither is known.
std::filesystem::path home_directory();

// The per-user configuration directory joined with the application identifier
// ($XDG_CONFIG_HOME or ~/.config on Linux). Not created here.
Result<std::filesystem::path> application_config_dir();

}  // namespace vantra::platform
