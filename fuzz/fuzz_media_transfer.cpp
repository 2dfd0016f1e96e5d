// The media transfer's readings of server answers: the login page's CSRF
// token, the upload session answer, the masked log snippet, the Location of a
// tus creation and the "recent" answer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "graphql/media_rules.hpp"
#include "upload_address_check.hpp"

namespace {

bool contains_star(std::string_view text) {
    return text.find('*') != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    std::string_view rest = fuzz::bytes(data + 1, size - 1);

    switch (selector % 5) {
        case 0: {  // login page
            if (const auto token = vantra::graphql::extract_csrf_token(rest)) {
                // The token is read out of the page.
                FUZZ_CHECK(token->empty() || rest.find(*token) != std::string_view::npos);
            }
            break;
        }
        case 1: {  // upload session answer, and its log line
            const auto key = vantra::graphql::session_key_of(rest);
            if (!key) FUZZ_CHECK(!vantra::graphql::session_refusal_message(rest).empty());
            const std::optional<std::string> mask = key ? *key : std::nullopt;
            const std::string snippet = vantra::graphql::masked_snippet(rest, mask);
            FUZZ_CHECK(snippet.find('\n') == std::string::npos);
            if (mask && !mask->empty() && !contains_star(*mask)) {
                FUZZ_CHECK(snippet.find(*mask) == std::string::npos);
            }
            break;
        }
        case 2: {  // any key against any body: the snippet never shows the key
            const std::string key(fuzz::take_field(rest));
            const std::string snippet = vantra::graphql::masked_snippet(rest, key);
            FUZZ_CHECK(snippet.find('\n') == std::string::npos);
            if (!key.empty() && !contains_star(key) && key.find('\n') == std::string::npos) {
                FUZZ_CHECK(snippet.find(key) == std::string::npos);
                // Nor a cut key of 4 characters or more at its end.
                for (std::size_t length = 4; length < key.size(); ++length) {
                    FUZZ_CHECK(!snippet.ends_with(std::string_view(key).substr(0, length)));
                }
            }
            break;
        }
        case 3: {  // Location of the tus creation (fuzz_upload_address fuzzes it on its own)
            const std::string_view base = fuzz::take_field(rest);
            fuzz::check_upload_address(base, fuzz::creation_url_of(base), rest);
            break;
        }
        case 4: {  // "recent" answer, plus the user folder and the tus metadata
            const std::string_view session_key = fuzz::take_field(rest);
            const std::string_view stored_name = fuzz::take_field(rest);
            (void)vantra::graphql::media_reference_from_recent(rest, session_key, stored_name);
            const std::string dir = vantra::graphql::sanitize_user_dir(session_key);
            for (const char c : dir) {
                FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_');
            }
            const std::string metadata = vantra::graphql::upload_metadata(stored_name, session_key);
            FUZZ_CHECK(metadata.starts_with("filename "));
            FUZZ_CHECK(metadata.find('\n') == std::string::npos);
            // A key that goes into a header and an address is visible ASCII.
            if (vantra::graphql::is_usable_session_key(session_key)) {
                for (const char c : session_key) FUZZ_CHECK(c > 0x20 && c < 0x7F);
            }
            break;
        }
    }
    return 0;
}
