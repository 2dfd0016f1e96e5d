// settings_writer: saves settings over and over, as fast as it can, until it is killed.
//
//   settings_writer <first-version>
//   settings_writer --once <version>      saves that version once and exits
//
// The configuration home comes from XDG_CONFIG_HOME, the credential store is the session's.
// Version k is recognisable from the file alone (see settings_version_text): a reader that
// finds a file mixing two versions, or cut short, has found a torn write. "ready" is printed on
// standard output once the first version is on disk, so that a kill lands among the saves rather
// than in the program's start.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/settings_store.hpp"
#include "backend/failure_text.hpp"
#include "common/log.hpp"
#include "settings_versions.hpp"

int main(int argc, char** argv) {
    const bool once = argc == 3 && std::string(argv[1]) == "--once";
    if (argc != 2 && !once) {
        std::fputs("usage: settings_writer [--once] <first-version>\n", stderr);
        return 2;
    }
    const vantra::AppContext context = vantra::make_system_context();
    const auto dir = context.config_dir();
    if (!dir) {
        std::fprintf(stderr, "%s\n", vantra::explain(dir.error()).c_str());
        return 1;
    }
    vantra::set_log_path(*dir / "app.log");

    const unsigned long first = std::strtoul(argv[once ? 2 : 1], nullptr, 10);
    for (unsigned long version = first;; ++version) {
        const auto saved =
            vantra::save_settings(context, vantra::testing::settings_version(version));
        if (!saved) {
            std::fprintf(stderr, "%s\n", vantra::explain(saved.error()).c_str());
            return 1;
        }
        if (once) return 0;
        vantra::applog("Réglages enregistrés, version " + std::to_string(version));
        if (version == first) {
            std::puts("ready");
            std::fflush(stdout);
        }
    }
}
