#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/credential_store.hpp"

namespace vantra {

// What the commands need from the platform and from their caller: the application handle's
// configuration directory, the credential store, the URL opener, and where events go. The desktop
// program and the command-line tool use the real ones; tests may point the directory elsewhere.
struct AppContext {
    std::function<Result<std::filesystem::path>()> config_dir;
    std::shared_ptr<platform::CredentialStore> credentials;
    std::function<Result<void>(std::string_view url)> open_in_browser;
    // Tells whoever shows the program's work (the window) of what happens while a command runs:
    // an event's name and its payload. Called from the command's threads; may be empty.
    std::function<void(std::string_view name, const nlohmann::json& payload)> notify;
    // The batch of uploads that runs, shared by the commands of one window.
    std::shared_ptr<class BatchRegistry> batches;
};

AppContext make_system_context();

}  // namespace vantra
