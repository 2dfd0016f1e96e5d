#include "platform/url_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/os_error.hpp"

extern char** environ;

namespace vantra::platform {

namespace {

// xdg-open's documented exit statuses.
std::string describe_exit_status(int status) {
    switch (status) {
        case 1:
            return "xdg-open : erreur dans la ligne de commande";
        case 2:
            return "xdg-open : fichier inexistant";
        case 3:
            return "xdg-open : aucun outil trouvé pour ouvrir l'adresse";
        case 4:
            return "xdg-open : l'ouverture a échoué";
        default:
            return "xdg-open a terminé avec le code " + std::to_string(status);
    }
}

}  // namespace

Result<void> open_in_browser(std::string_view url) {
    std::string address(url);
    char program[] = "xdg-open";
    char* argv[] = {program, address.data(), nullptr};
    pid_t pid = 0;
    if (const int error = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ)) {
        return fail(os_error_text(error));
    }

    // xdg-open normally hands over to the browser and returns at once; some desktops keep it
    // running as long as the browser. Wait a moment for its verdict, then let it go.
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            if (WIFEXITED(status)) return fail(describe_exit_status(WEXITSTATUS(status)));
            return fail("xdg-open s'est arrêté anormalement");
        }
        if (done < 0) return {};
        std::this_thread::sleep_for(20ms);
    }
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();  // reap it when it ends
    return {};
}

}  // namespace vantra::platform
