#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/credential_store.hpp"

namespace vantra {

class UploadRegistry;

// How long the upload road waits between its tries: the defaults are a real server's; tests
// shorten them.
struct UploadTiming {
    // A batch that cannot reach the server pauses this long at first (then twice as long each
    // time, up to `max_outage_pause`).
    std::chrono::milliseconds first_outage_pause{5000};
    std::chrono::milliseconds max_outage_pause{300'000};
    // How often the server is asked whether records it may still be making are there.
    std::chrono::milliseconds check_interval{10'000};
    // The first wait before a cut transfer resumes (three times longer at each try).
    std::chrono::milliseconds first_retry_delay{1000};
    // The limit on each request to the server.
    std::chrono::seconds request_timeout{300};
    // How long records asked for by a request that got no answer are waited for (none: as long
    // as a server may take to make them).
    std::optional<std::chrono::seconds> record_wait;
};

// What the commands need from the platform and from their caller: the application handle's
// configuration directory, the credential store, the URL opener, the desktop's notifications,
// and where events go. The desktop
// program and the command-line tool use the real ones; tests may point the directory elsewhere.
struct AppContext {
    std::function<Result<std::filesystem::path>()> config_dir;
    std::shared_ptr<platform::CredentialStore> credentials;
    std::function<Result<void>(std::string_view url)> open_in_browser;
    // Shows a notification on the desktop (a title and a line of text).
    std::function<Result<void>(std::string_view title, std::string_view body)> notify_desktop;
    // Tells whoever shows the program's work (the window) of what happens while a command runs:
    // an event's name and its payload. Called from the command's threads; may be empty.
    std::function<void(std::string_view name, const nlohmann::json& payload)> notify;
    // The uploads that run, shared by the commands of one window (or one vantra-cli).
    std::shared_ptr<UploadRegistry> uploads;
    UploadTiming timing;
};

AppContext make_system_context();

}  // namespace vantra
