#pragma once

#include <cstdint>
#include <string_view>

namespace vantra::sftp {

// What the user's known_hosts says of a server's host key.
enum class HostKeyVerdict {
    trusted,  // an entry for the host holds this key
    revoked,  // an @revoked entry for the host holds this key: never to be accepted
    changed,  // entries for the host exist, none with this key
    unknown,  // no entry for the host
};

// Decides on a server's host key from the text of an OpenSSH known_hosts file, read as OpenSSH
// reads it: comma-separated host patterns with the wildcards "*" and "?" and negations ("!host":
// the line is not for that host, whatever else it names), hashed names ("|1|salt|hash"), the
// markers @revoked (the key must never be accepted) and @cert-authority (a certificate
// authority, which names no host key), comments and blank lines. Names compare without regard to
// case; a port other than 22 is written "[host]:port". `key_blob` is the key in the SSH wire
// format, as the base64 field of a line decodes.
HostKeyVerdict check_known_hosts(std::string_view file_text, std::string_view host,
                                 std::uint16_t port, std::string_view key_blob);

}  // namespace vantra::sftp
