#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "platform/credential_store.hpp"

namespace vantra {

// What the commands need from the platform: the application handle's configuration directory,
// the credential store and the URL opener. The desktop program and the command-line tool use the
// real ones; tests may point the directory elsewhere.
struct AppContext {
    std::function<Result<std::filesystem::path>()> config_dir;
    std::shared_ptr<platform::CredentialStore> credentials;
    std::function<Result<void>(std::string_view url)> open_in_browser;
};

AppContext make_system_context();

}  // namespace vantra
