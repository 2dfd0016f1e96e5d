// The check of an upload address, shared by fuzz_upload_address and fuzz_media_transfer: the
// Location of a tus creation, resolved against the creation's address, is accepted only on the
// base's own origin.
#pragma once

#include <string>
#include <string_view>

#include "backend/failure_text.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "graphql/media_rules.hpp"
#include "net/urls.hpp"

namespace fuzz {

// The address that the uploader posts its creation to, under the base (MediaUploader::create).
inline std::string creation_url_of(std::string_view base) {
    return std::string(base) + "/index.php/batch/MediaUploader/tus";
}

inline void check_upload_address(std::string_view base, std::string_view creation_url,
                                 std::string_view location) {
    const auto address = vantra::graphql::upload_address(base, creation_url, location);
    if (!address) {
        FUZZ_CHECK(address.error().kind == vantra::FailureKind::invalid_answer);
        const std::string sentence = vantra::explain(address.error());
        FUZZ_CHECK(!sentence.empty());
        if (vantra::text::is_valid_utf8(base) && vantra::text::is_valid_utf8(creation_url)) {
            FUZZ_CHECK(vantra::text::is_valid_utf8(sentence));
        }
        return;
    }
    // The file, the session key and the web session go to the base's origin, and nowhere else.
    const auto origin = vantra::net::url_origin(base);
    FUZZ_CHECK(origin.has_value());
    FUZZ_CHECK(vantra::net::url_origin(*address) == origin);
    // Only tabs and visible ASCII are taken from the header; the address has no white space nor
    // control character that could end a request line or a header.
    for (const char c : location) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte == '\t' || (byte >= 0x20 && byte <= 0x7E));
    }
    for (const char c : *address) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte > 0x20 && byte != 0x7F);
    }
}

}  // namespace fuzz
