// Settings decoding: the strict JSON reader and the settings.json decoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/settings_store.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::bytes(data, size);

    if (const auto document = vantra::json_text::parse_strict(input)) {
        // Every recorded key position lies within the text.
        for (const auto& [pointer, position] : document->key_positions) {
            FUZZ_CHECK(position.line >= 1 && position.column >= 1);
            FUZZ_CHECK(position.line <= size + 1);
            (void)document->key_position(pointer);
        }
        (void)vantra::json_text::describe_type(document->value);
        (void)document->value.dump(-1, ' ', false,
                                   nlohmann::ordered_json::error_handler_t::replace);
    } else {
        FUZZ_CHECK(!document.error().empty());
    }

    const auto settings = vantra::parse_settings_text(input);
    if (!settings) {
        FUZZ_CHECK(!settings.error().empty());
        return 0;
    }
    // What is written back reads back the same (the password is never written).
    const auto& s = *settings;
    const bool all_utf8 = vantra::text::is_valid_utf8(s.url) &&
                          vantra::text::is_valid_utf8(s.login) &&
                          vantra::text::is_valid_utf8(s.object_type) &&
                          vantra::text::is_valid_utf8(s.representation_type) &&
                          vantra::text::is_valid_utf8(s.import_path);
    const std::string written = vantra::settings_file_text(s);
    FUZZ_CHECK(vantra::text::is_valid_utf8(written));
    if (!s.password.empty()) FUZZ_CHECK(written.find("\"password\"") == std::string::npos);
    if (all_utf8) {
        const auto again = vantra::parse_settings_text(written);
        FUZZ_CHECK(again.has_value());
        vantra::Settings expected = s;
        expected.password.clear();
        FUZZ_CHECK(*again == expected);
    }
    (void)vantra::validate_settings(s);
    return 0;
}
