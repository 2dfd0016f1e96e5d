#include "platform/config_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vantra::platform {

std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // No HOME in the environment: ask the password database.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

Result<std::filesystem::path> application_config_dir() {
    // The XDG rules ignore a relative XDG_CONFIG_HOME.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        return std::filesystem::path(xdg) / application_id;
    }
    const std::filesystem::path home = home_directory();
    if (home.empty() || !home.is_absolute()) {
        return fail_with_cause(FailureKind::local_file, Cause::missing, "XDG_CONFIG_HOME, HOME");
    }
    return home / ".config" / application_id;
}

}  // namespace vantra::platform
