#include "app/app_context.hpp"
#include "app/upload_commands.hpp"
#include "platform/config_dir.hpp"
#include "platform/desktop_notification.hpp"
#include "platform/url_opener.hpp"

namespace vantra {

AppContext make_system_context() {
    return AppContext{
        .config_dir = &platform::application_config_dir,
        .credentials = platform::make_system_credential_store(),
        .open_in_browser = &platform::open_in_browser,
        .notify_desktop = &platform::show_desktop_notification,
        .uploads = std::make_shared<UploadRegistry>(),
    };
}

}  // namespace vantra
