// Decoding of answer bodies: the charset of a Content-Type and the body's
// conversion to UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "net/body_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::bytes(data, size);
    const std::string_view content_type = fuzz::take_field(rest);

    if (const auto charset = vantra::net::charset_of(content_type)) {
        (void)charset->size();
    }
    const std::string text = vantra::net::decode_body(rest, content_type);
    FUZZ_CHECK(vantra::text::is_valid_utf8(text));
    return 0;
}
