// File names and inventory numbers (the default rule), the paths that the commands take and give
// back, the names sent to the server, and the UTF-8 helpers under them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/server_names.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "graphql/media_rules.hpp"
#include "upload/idno_rule.hpp"
#include "upload/intake.hpp"

namespace {

bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace text = vantra::text;
    const std::string_view path = fuzz::bytes(data, size);

    // UTF-8 helpers.
    const std::string lossy = text::lossy_utf8(path);
    FUZZ_CHECK(text::is_valid_utf8(lossy));
    if (text::is_valid_utf8(path)) FUZZ_CHECK(lossy == path);
    const std::string_view trimmed = text::trim(path);
    FUZZ_CHECK(trimmed.empty() || within(trimmed, path));
    FUZZ_CHECK(text::trim(trimmed) == trimmed);
    const std::string_view first = text::first_characters(path, 300);
    FUZZ_CHECK(path.starts_with(first));
    FUZZ_CHECK(text::character_count(first) <= 300);
    FUZZ_CHECK(text::character_count(path) <= path.size());
    const std::string lower = text::ascii_lower(path);
    FUZZ_CHECK(lower.size() == path.size());
    (void)text::starts_with_http_scheme(path);

    // File name, extension, stem, inventory number.
    if (const auto name = vantra::file_name_of(path)) {
        FUZZ_CHECK(!name->empty() && within(*name, path));
        FUZZ_CHECK(name->find('/') == std::string_view::npos);
        if (const auto extension = vantra::extension_of(*name)) {
            FUZZ_CHECK(name->ends_with(*extension));
            FUZZ_CHECK(extension->find('.') == std::string_view::npos);
            // An accepted format, and whether the bytes begin as its files do.
            if (const auto media_type = vantra::media_type_of(*extension)) {
                FUZZ_CHECK(media_type->find('/') != std::string_view::npos);
                (void)vantra::has_signature(*media_type, path);
            }
        }
        const std::string_view stem = vantra::stem_of(*name);
        FUZZ_CHECK(name->starts_with(stem));
        // The default rule: the part before the first space, trimmed; never empty.
        const std::string filename = text::lossy_utf8(*name);
        const std::string_view utf8_stem = vantra::stem_of(filename);
        if (const auto number = vantra::IdnoRule().number_of(utf8_stem)) {
            FUZZ_CHECK(!number->empty());
            FUZZ_CHECK(utf8_stem.find(*number) != std::string_view::npos);
            FUZZ_CHECK(number->find(' ') == std::string::npos);
            FUZZ_CHECK(text::trim(*number) == *number);
        } else {
            FUZZ_CHECK(number.error().kind == vantra::FailureKind::invalid_input);
        }
    }

    // A path that a command gives back is read back as the same path.
    if (path.starts_with('/') && path.find('\0') == std::string_view::npos) {
        const std::string given = vantra::path_text(path);
        FUZZ_CHECK(text::is_valid_utf8(given));
        const auto again = vantra::path_argument(given);
        FUZZ_CHECK(again.has_value() && *again == path);
    }

    // Names sent to the server: ASCII only, one character for each decoded one.
    const std::string safe = vantra::sanitize_filename(path);
    FUZZ_CHECK(safe.size() == text::character_count(path));
    for (const char c : safe) {
        FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-');
    }
    FUZZ_CHECK(vantra::stored_file_name(path, 1700000000, "0123456789ab") ==
               "1700000000_0123456789ab_" + safe);
    const std::string user_dir = vantra::graphql::sanitize_user_dir(path);
    FUZZ_CHECK(user_dir.size() == text::character_count(path));
    (void)vantra::normalize_base_url(path);
    return 0;
}
