#include "net/body_text.hpp"

#include <glib.h>

#include <algorithm>
#include <cerrno>

#include "common/text.hpp"

namespace vantra::net {

namespace {

std::string_view trim_ascii(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    const auto unit_at = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t unit = unit_at(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit_at(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        text::append_utf8(out,
                          unit >= 0xD800 && unit <= 0xDFFF ? text::replacement_character : unit);
    }
    if (i < bytes.size()) text::append_utf8(out, text::replacement_character);
    return out;
}

// Any other charset, through iconv; nullopt when the charset is unknown.
std::optional<std::string> decode_with_iconv(std::string_view bytes, const std::string& charset) {
    // A charset name is letters, digits and a little punctuation; iconv's "//" suffixes, which
    // change how it converts, are no charset.
    const bool plain_name = !charset.empty() && std::ranges::all_of(charset, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':';
    });
    if (!plain_name) return std::nullopt;
    GIConv converter = g_iconv_open("UTF-8", charset.c_str());
    if (converter == reinterpret_cast<GIConv>(-1)) return std::nullopt;
    std::string out;
    char buffer[4096];
    gchar* in = const_cast<gchar*>(bytes.data());
    gsize in_left = bytes.size();
    while (in_left > 0) {
        gchar* out_ptr = buffer;
        gsize out_left = sizeof buffer;
        const gsize converted = g_iconv(converter, &in, &in_left, &out_ptr, &out_left);
        out.append(buffer, sizeof buffer - out_left);
        if (converted != static_cast<gsize>(-1)) continue;
        if (errno == E2BIG) continue;
        // An illegal or truncated sequence: one replacement character, then go on past it.
        text::append_utf8(out, text::replacement_character);
        if (errno == EINVAL) break;
        ++in;
        --in_left;
    }
    g_iconv_close(converter);
    // iconv writes code points beyond U+10FFFF (from UCS-4, say) as bytes that are no UTF-8.
    return text::lossy_utf8(out);
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
    std::size_t start = content_type.find(';');
    while (start != std::string_view::npos) {
        const std::size_t end = content_type.find(';', start + 1);
        const std::string_view parameter =
            trim_ascii(content_type.substr(start + 1, end - start - 1));
        const std::size_t equals = parameter.find('=');
        if (equals != std::string_view::npos &&
            text::ascii_lower(trim_ascii(parameter.substr(0, equals))) == "charset") {
            std::string_view value = trim_ascii(parameter.substr(equals + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            if (!value.empty()) return text::ascii_lower(value);
        }
        start = end;
    }
    return std::nullopt;
}

std::string decode_body(std::string_view body, std::string_view content_type) {
    if (body.starts_with("\xEF\xBB\xBF")) return text::lossy_utf8(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
    if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);

    const std::string charset = charset_of(content_type).value_or("utf-8");
    if (charset == "utf-8" || charset == "utf8") return text::lossy_utf8(body);
    if (charset == "utf-16le" || charset == "utf-16") return decode_utf16(body, false);
    if (charset == "utf-16be") return decode_utf16(body, true);
    // Browsers read these two labels as windows-1252, which servers usually mean.
    const std::string effective =
        charset == "iso-8859-1" || charset == "us-ascii" || charset == "latin1" ? "windows-1252"
                                                                                : charset;
    if (auto decoded = decode_with_iconv(body, effective)) return std::move(*decoded);
    return text::lossy_utf8(body);
}

}  // namespace vantra::net
