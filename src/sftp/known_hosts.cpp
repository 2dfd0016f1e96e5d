#include "sftp/known_hosts.hpp"

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace vantra::sftp {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The next field of a line: a run of characters up to a blank.
std::string_view next_field(std::string_view& line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && !is_blank(line[end])) ++end;
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        const bool valid = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!valid) return std::nullopt;
    }
    const std::string padded(text);
    gsize length = 0;
    guchar* bytes = g_base64_decode(padded.c_str(), &length);
    if (!bytes) return std::nullopt;
    std::string decoded(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
    return decoded;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// OpenSSH's wildcard match: "*" any run of characters, "?" any one; ASCII case ignored.
bool wildcard_match(std::string_view name, std::string_view pattern) {
    std::size_t n = 0, p = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// "|1|salt|hash": whether the HMAC-SHA1 of the name under the salt is the hash.
bool hashed_match(std::string_view name, std::string_view entry) {
    entry.remove_prefix(3);  // "|1|"
    const std::size_t bar = entry.find('|');
    if (bar == std::string_view::npos) return false;
    const auto salt = base64_decode(entry.substr(0, bar));
    const auto hash = base64_decode(entry.substr(bar + 1));
    if (!salt || !hash) return false;
    GHmac* hmac =
        g_hmac_new(G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(salt->data()), salt->size());
    const std::string lower = text::ascii_lower(name);
    g_hmac_update(hmac, reinterpret_cast<const guchar*>(lower.data()),
                  static_cast<gssize>(lower.size()));
    guint8 digest[20];
    gsize length = sizeof digest;
    g_hmac_get_digest(hmac, digest, &length);
    g_hmac_unref(hmac);
    return length == hash->size() && std::string(reinterpret_cast<char*>(digest), length) == *hash;
}

// Whether the host-pattern field of a line names `name`: some pattern matches it and no negated
// one does.
bool names_host(std::string_view patterns, std::string_view name) {
    if (patterns.starts_with("|1|")) return hashed_match(name, patterns);
    bool named = false;
    while (!patterns.empty()) {
        const std::size_t comma = patterns.find(',');
        std::string_view pattern = patterns.substr(0, comma);
        patterns =
            comma == std::string_view::npos ? std::string_view() : patterns.substr(comma + 1);
        const bool negated = pattern.starts_with('!');
        if (negated) pattern.remove_prefix(1);
        if (pattern.empty() || !wildcard_match(name, pattern)) continue;
        if (negated) return false;
        named = true;
    }
    return named;
}

// The key type that a key in the SSH wire format names first ("ssh-ed25519"…); empty when the
// bytes are no such key.
std::string_view blob_type(std::string_view blob) {
    if (blob.size() < 4) return {};
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(blob[i]);
    if (length == 0 || length > blob.size() - 4) return {};
    return blob.substr(4, length);
}

}  // namespace

HostKeyVerdict check_known_hosts(std::string_view file_text, std::string_view host,
                                 std::uint16_t port, std::string_view key_blob) {
    const std::string name =
        port == 22 ? std::string(host) : "[" + std::string(host) + "]:" + std::to_string(port);
    bool trusted = false;
    bool has_entry = false;
    while (!file_text.empty()) {
        const std::size_t end = file_text.find('\n');
        std::string_view line = file_text.substr(0, end);
        file_text = end == std::string_view::npos ? std::string_view() : file_text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);

        std::string_view field = next_field(line);
        if (field.empty() || field.starts_with('#')) continue;
        bool revoked = false;
        if (field.starts_with('@')) {
            if (field == "@cert-authority") continue;  // an authority, not a host key
            if (field != "@revoked") continue;         // a marker OpenSSH does not know
            revoked = true;
            field = next_field(line);
        }
        if (!names_host(field, name)) continue;
        const std::string_view type = next_field(line);
        const auto blob = base64_decode(next_field(line));
        if (!blob || blob_type(*blob) != type) continue;  // no key (an old RSA1 line, say)

        const bool same_key = *blob == key_blob;
        if (revoked) {
            if (same_key) return HostKeyVerdict::revoked;
            continue;
        }
        has_entry = true;
        trusted = trusted || same_key;
    }
    if (trusted) return HostKeyVerdict::trusted;
    return has_entry ? HostKeyVerdict::changed : HostKeyVerdict::unknown;
}

}  // namespace vantra::sftp
