// JSON API v1.7 answers: the envelope's "ok" and errors, the object number of a lookup, the
// refusal of the credentials, the path segments, the numbers read as inventory numbers, and the
// probes that tell the two server dialects apart.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/json_answer.hpp"
#include "common/json_access.hpp"
#include "common/text.hpp"
#include "connect/server_detection.hpp"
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
    if (vantra::jsonapi::read_as_inventory_number(text)) {
        FUZZ_CHECK(!text.empty());
        for (const char c : text) {
            FUZZ_CHECK(is_unreserved(static_cast<unsigned char>(c)) || c == ',' || c == '[' ||
                       c == ']');
        }
    }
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
    (void)vantra::jsonapi::ok_flag(*answer);
    if (const auto messages = vantra::server_errors(*answer)) {
        FUZZ_CHECK(!messages->empty());
        FUZZ_CHECK(vantra::text::is_valid_utf8(*messages));
    }
    // Only numbers of 1 or more name a record.
    for (const bool digits : {false, true}) {
        for (const char* pointer : {"", "/object_id/value", "/intrinsic/object_id", "/object_id"}) {
            const auto number =
                vantra::jsonapi::object_number(vantra::json_access::find(*answer, pointer), digits);
            FUZZ_CHECK(!number || *number >= 1);
        }
    }
    FUZZ_CHECK(!vantra::jsonapi::object_number(nullptr, true));
    return 0;
}
