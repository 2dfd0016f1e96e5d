#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vantra::graphql {

// The pure rules of the media uploader's exchanges, apart from the requests themselves.

// The value of the form field named csrfToken, read from the login page without parsing HTML.
std::optional<std::string> extract_csrf_token(std::string_view html);

// Keeps ASCII letters, digits and "-"; every other character becomes one "_".
std::string sanitize_user_dir(std::string_view login);

// The session key of the uploader's session answer: nullopt when not JSON, an empty optional
// inside when JSON without a string "key".
std::optional<std::optional<std::string>> session_key_of(std::string_view body);

// The message for a session answer that is not JSON.
std::string session_refusal_message(std::string_view body);

// The first 300 characters of a body for the log: line feeds as spaces, the key masked.
std::string masked_snippet(std::string_view body, const std::optional<std::string>& key);

// Where the PATCHes go: the creation's Location resolved against the creation request's address
// (`creation_url`) with a URL parser. Refused (invalid_answer) when the Location holds anything
// but tabs and visible ASCII, or when the address it gives is not on the base's origin (scheme,
// host and port).
Result<std::string> upload_address(std::string_view base_url, std::string_view creation_url,
                                   std::string_view location);

// Whether a session key can go into a header and an address: visible ASCII only.
bool is_usable_session_key(std::string_view key);

// "filename {base64 of .{stored}.part},sessionKey {base64 of key}"
std::string upload_metadata(std::string_view stored_name, std::string_view session_key);

// The size of the parts a file is sent in: enough of them that the progress the server
// acknowledges moves in steps of about a sixteenth, none under 1 MiB nor over 16 MiB (a real
// server refuses a PATCH body over 1 GiB).
std::uint64_t chunk_size_for(std::uint64_t file_size);

// The stored file's path from the uploader's `recent` answer, looked up in the first session
// with that key.
std::optional<std::string> media_reference_from_recent(std::string_view body,
                                                       std::string_view session_key,
                                                       std::string_view stored_name);

}  // namespace vantra::graphql
