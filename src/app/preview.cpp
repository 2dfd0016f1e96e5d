#include "app/preview.hpp"

#include "common/base64.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "upload/intake.hpp"

namespace vantra {

namespace {

// A preview is a picture to look at, not the file: a larger one is not shown.
constexpr std::size_t preview_limit = 5 * 1024 * 1024;

}  // namespace

Result<std::optional<std::string>> preview_file(std::string_view path) {
    const auto name = file_name_of(path);
    const auto extension = name ? extension_of(*name) : std::nullopt;
    if (!extension || !text::is_valid_utf8(*extension)) return std::optional<std::string>{};
    const auto media_type = media_type_of(*extension);
    if (!media_type || (*media_type != "image/jpeg" && *media_type != "image/png")) {
        return std::optional<std::string>{};
    }
    const auto content = read_file(std::string(path), preview_limit, Links::follow);
    if (!content) return fail_within(content, "Lecture du fichier impossible");
    return std::optional<std::string>("data:" + std::string(*media_type) + ";base64," +
                                      base64_encode(*content));
}

}  // namespace vantra
