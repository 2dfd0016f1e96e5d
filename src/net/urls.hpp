#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantra::net {

// application/x-www-form-urlencoded, members in the order given: ASCII letters, digits and
// "*-._" kept, a space as "+", every other byte percent-encoded.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& members);

// One path segment of a URL: ASCII letters, digits and "-._~" kept, every other byte (each byte
// of a non-ASCII character, "/" and the space included) percent-encoded with upper-case digits.
std::string urlencode_segment(std::string_view text);

// The origin of an absolute http(s) URL, "scheme://host:port" with the port always written
// (80 and 443 by default) and the scheme and host in lower case; nothing for anything else.
std::optional<std::string> url_origin(std::string_view url);

// `reference` resolved against the absolute URL `base`, as a browser resolves a link: absolute
// references as they are, others relative to the base's scheme, host, port and path. Nothing
// when either cannot be parsed.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// Whether an absolute URL carries user information ("https://user:pw@host", "https://user@host").
bool url_has_credentials(std::string_view url);

// The host part of an absolute URL, without port and without the brackets of an IPv6 address;
// nothing when the text is no absolute URL or has no host.
std::optional<std::string> url_host(const std::string& url);

// The file URL of a local path: "file://" and the path with every byte other than ASCII letters,
// digits, "-._~" and "/" percent-encoded in capitals ("file:///home/anna/caf%E9%20recto.jpg").
std::string file_url(std::string_view path);

// The local path that a file URL names ("file:///home/a/%FF.jpg", host empty or "localhost"),
// percent-decoded to its bytes, which need not be UTF-8; nothing for any other text.
std::optional<std::string> file_url_path(std::string_view url);

}  // namespace vantra::net
