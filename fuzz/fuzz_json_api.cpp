// JSON API v1.7 answers: the envelope's errors, the object number of a lookup,
// the refusal of the credentials, the path segments, and the probes that tell
// the two server dialects apart.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/server_detection.hpp"
#include "common/json_access.hpp"
#include "fuzz_check.hpp"
#include "jsonapi/json_v17_backend.hpp"
#include "net/urls.hpp"

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr long statuses[] = {200, 401, 403, 500, 400, 404, 0, 302};
    const long status = statuses[data[0] % 8];
    const std::string_view text = fuzz::bytes(data + 1, size - 1);

    (void)vantra::jsonapi::is_credentials_refusal(status, text);
    (void)vantra::is_graphql_answer(text);
    (void)vantra::is_json_api_answer(text);
    (void)vantra::net::url_host(std::string(text));

    // A path segment decodes back to the same bytes.
    const std::string segment = vantra::net::urlencode_segment(text);
    std::string decoded;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const auto c = static_cast<unsigned char>(segment[i]);
        if (c == '%') {
            FUZZ_CHECK(i + 2 < segment.size());
            const int high = hex_value(segment[i + 1]), low = hex_value(segment[i + 2]);
            FUZZ_CHECK(high >= 0 && low >= 0);
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            FUZZ_CHECK(is_unreserved(c));
            decoded += static_cast<char>(c);
        }
    }
    FUZZ_CHECK(decoded == text);

    const auto answer = vantra::json_access::parse(text);
    if (!answer) return 0;
    // The message shown for a failed answer is never empty.
    FUZZ_CHECK(!vantra::jsonapi::envelope_errors(*answer).empty());
    for (const bool digits : {false, true}) {
        (void)vantra::jsonapi::object_number(answer.operator->(), digits);
        (void)vantra::jsonapi::object_number(vantra::json_access::find(*answer, "/object_id/value"),
                                             digits);
        (void)vantra::jsonapi::object_number(
            vantra::json_access::find(*answer, "/intrinsic/object_id"), digits);
        (void)vantra::jsonapi::object_number(vantra::json_access::find(*answer, "/object_id"),
                                             digits);
    }
    (void)vantra::jsonapi::object_number(nullptr, true);
    return 0;
}
