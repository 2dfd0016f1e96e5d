#include "backend/server_names.hpp"

#include <chrono>

#include "common/text.hpp"

namespace vantra {

std::string normalize_base_url(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    if (url.ends_with("/service.php")) url.remove_suffix(12);
    if (url.ends_with("/index.php")) url.remove_suffix(10);
    return std::string(url);
}

std::string sanitize_filename(std::string_view name) {
    return text::keep_ascii_alnum(name, "._-");
}

std::string stored_file_name(std::string_view filename, std::uint64_t unix_seconds) {
    return std::to_string(unix_seconds) + "_" + sanitize_filename(filename);
}

std::string stored_file_name(std::string_view filename) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return stored_file_name(filename, seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);
}

std::string editor_url(std::string_view base_url, std::int64_t object_id) {
    return std::string(base_url) + "/index.php/editor/objects/ObjectEditor/Edit/object_id/" +
           std::to_string(object_id);
}

}  // namespace vantra
