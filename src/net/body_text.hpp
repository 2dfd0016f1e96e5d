#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantra::net {

// The charset parameter of a Content-Type value ("text/html; charset=ISO-8859-1"), lower-cased.
std::optional<std::string> charset_of(std::string_view content_type);

// Decodes an answer body to UTF-8: a leading byte-order mark decides first, then the charset of
// the Content-Type, UTF-8 when there is none or it is unknown. Malformed bytes become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace vantra::net
