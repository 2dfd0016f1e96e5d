#include "platform/url_opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace vantra::platform {

namespace {

// xdg-open's documented exit statuses, in its manual's words: the detail of a failure whose
// sentence the caller writes.
std::string describe_exit_status(int status) {
    const std::string code = "xdg-open: exit status " + std::to_string(status);
    switch (status) {
        case 1:
            return code + " (error in command line syntax)";
        case 2:
            return code + " (one of the files passed on the command line did not exist)";
        case 3:
            return code + " (a required tool could not be found)";
        case 4:
            return code + " (the action failed)";
        default:
            return code;
    }
}

// What xdg-open wrote on its standard error, on one line, cut to a readable length.
std::string error_text(int file) {
    char buffer[1024];
    const ssize_t count = ::pread(file, buffer, sizeof buffer, 0);
    if (count <= 0) return {};
    std::string said(buffer, static_cast<std::size_t>(count));
    for (char& c : said) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return text::excerpt(text::trim(text::lossy_utf8(said)), 300);
}

}  // namespace

Result<void> open_in_browser(std::string_view url) {
    std::string address(url);
    char program[] = "xdg-open";
    char* argv[] = {program, address.data(), nullptr};

    // xdg-open's error text goes to a memory file, read once it has ended; a pipe would break
    // under the browser that inherits it and outlives us.
    UniqueFd errors(::memfd_create("xdg-open-stderr", MFD_CLOEXEC));
    if (!errors) return fail(FailureKind::desktop, {}, os_error_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors.get(), 2);
    // Nothing of ours goes with it: no window connection, no server connection, no file.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return fail(FailureKind::desktop, {}, os_error_text(spawned));

    // xdg-open normally hands over to the browser and returns at once; some desktops keep it
    // running as long as the browser. Wait a moment for its verdict, then let it go.
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            const std::string said = error_text(errors.get());
            if (!said.empty()) return fail(FailureKind::desktop, {}, said);
            if (WIFEXITED(status)) {
                return fail(FailureKind::desktop, {}, describe_exit_status(WEXITSTATUS(status)));
            }
            return fail(FailureKind::desktop, {}, "xdg-open: killed by a signal");
        }
        if (done < 0) return {};
        std::this_thread::sleep_for(20ms);
    }
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();  // reap it when it ends
    return {};
}

}  // namespace vantra::platform
