#include "app/app_context.hpp"
#include "app/batch.hpp"
#include "platform/config_dir.hpp"
#include "platform/url_opener.hpp"

namespace vantra {

AppContext make_system_context() {
    return AppContext{
        .config_dir = &platform::application_config_dir,
        .credentials = platform::make_system_credential_store(),
        .open_in_browser = &platform::open_in_browser,
        .batches = std::make_shared<BatchRegistry>(),
    };
}

}  // namespace vantra
