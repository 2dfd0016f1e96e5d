#include "net/urls.hpp"

#include <curl/curl.h>

#include "common/text.hpp"

namespace vantra::net {

namespace {

bool is_ascii_alnum(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9');
}

// Appends `value` with every byte but ASCII letters, digits and `kept` percent-encoded; a space
// becomes "+" where `space_as_plus`.
void append_percent_encoded(std::string& out, std::string_view value, std::string_view kept,
                            bool space_as_plus) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_ascii_alnum(byte) || kept.find(c) != std::string_view::npos) {
            out += c;
        } else if (byte == ' ' && space_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
}

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& members) {
    // The WHATWG form serialiser.
    constexpr std::string_view kept = "*-._";
    std::string out;
    for (const auto& [name, value] : members) {
        if (!out.empty()) out += '&';
        append_percent_encoded(out, name, kept, true);
        out += '=';
        append_percent_encoded(out, value, kept, true);
    }
    return out;
}

std::string urlencode_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_percent_encoded(out, text, "-._~", false);
    return out;
}

std::string file_url(std::string_view path) {
    std::string url = "file://";
    append_percent_encoded(url, path, "-._~/", false);
    return url;
}

std::optional<std::string> file_url_path(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    if (url.starts_with("localhost/")) url.remove_prefix(9);
    if (!url.starts_with('/')) return std::nullopt;
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string path;
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '?' || url[i] == '#') return std::nullopt;
        if (url[i] != '%') {
            path += url[i];
            continue;
        }
        if (i + 2 >= url.size() || hex(url[i + 1]) < 0 || hex(url[i + 2]) < 0) return std::nullopt;
        path += static_cast<char>(hex(url[i + 1]) * 16 + hex(url[i + 2]));
        i += 2;
    }
    return path;
}

std::optional<std::string> url_origin(std::string_view url) {
    CURLU* parsed = curl_url();
    if (!parsed) return std::nullopt;
    std::optional<std::string> origin;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    const std::string text(url);
    if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        const std::string lower_scheme = text::ascii_lower(scheme);
        if (lower_scheme == "http" || lower_scheme == "https") {
            origin = lower_scheme + "://" + text::ascii_lower(host) + ":" + port;
        }
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return origin;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
    CURLU* parsed = curl_url();
    if (!parsed) return std::nullopt;
    std::optional<std::string> resolved;
    const std::string base_text(base);
    const std::string reference_text(reference);
    char* url = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, base_text.c_str(), 0) == CURLUE_OK &&
        curl_url_set(parsed, CURLUPART_URL, reference_text.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_URL, &url, 0) == CURLUE_OK && url) {
        resolved = url;
    }
    curl_free(url);
    curl_url_cleanup(parsed);
    return resolved;
}

bool url_has_credentials(std::string_view url) {
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    const std::string text(url);
    bool has = false;
    if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
            char* value = nullptr;
            if (curl_url_get(parsed, part, &value, 0) == CURLUE_OK && value) has = true;
            curl_free(value);
        }
    } else {
        // Not parsed as a URL: an "@" before the path is still user information.
        const std::size_t start = text.find("://");
        const std::size_t end =
            text.find_first_of("/?#", start == std::string::npos ? 0 : start + 3);
        has = text.substr(0, end).find('@') != std::string::npos;
    }
    curl_url_cleanup(parsed);
    return has;
}

std::optional<std::string> url_host(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return std::nullopt;
    std::optional<std::string> host;
    char* part = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
        std::string text(part);
        if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
            text = text.substr(1, text.size() - 2);
        }
        if (!text.empty()) host = std::move(text);
    }
    curl_free(part);
    curl_url_cleanup(parsed);
    return host;
}

}  // namespace vantra::net
