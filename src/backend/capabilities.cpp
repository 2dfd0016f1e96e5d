#include "backend/capabilities.hpp"

namespace vantra {

std::vector<std::string_view> capability_names(const Capabilities& capabilities) {
    std::vector<std::string_view> names;
    if (capabilities.media_with_new_object) names.emplace_back("media_with_new_object");
    if (capabilities.sftp_staging) names.emplace_back("sftp_staging");
    return names;
}

}  // namespace vantra
