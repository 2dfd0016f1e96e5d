#include "app/startup.hpp"

#include <system_error>

#include "common/log.hpp"

namespace vantra {

void run_startup_step(const AppContext& context) {
    const auto dir = context.config_dir();
    if (!dir) return;
    std::error_code ignored;
    std::filesystem::create_directories(*dir, ignored);
    set_log_path(*dir / "app.log");
    applog("--- démarrage de l'application ---");
}

}  // namespace vantra
