#include "common/text.hpp"

#include <glib.h>

namespace vantra::text {

namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

char32_t Utf8Reader::next(bool* valid) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes_[i]); };
    const unsigned char lead = at(pos_);
    if (valid) *valid = true;
    if (lead < 0x80) {
        ++pos_;
        return lead;
    }

    // Length and the allowed range of the second byte, per the well-formed table of Unicode.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }

    std::size_t consumed = 1;
    bool ok = length != 0;
    for (std::size_t i = 1; ok && i < length; ++i) {
        if (pos_ + i >= bytes_.size()) {
            ok = false;
            break;
        }
        const unsigned char byte = at(pos_ + i);
        const bool in_range = i == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
        if (!in_range) {
            ok = false;
            break;
        }
        value = (value << 6) | (byte & 0x3F);
        ++consumed;
    }
    pos_ += consumed;
    if (!ok) {
        if (valid) *valid = false;
        return replacement_character;
    }
    return value;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    Utf8Reader reader(bytes);
    bool valid = true;
    while (!reader.done() && valid) reader.next(&valid);
    return valid;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    Utf8Reader reader(bytes);
    while (!reader.done()) append_utf8(out, reader.next());
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view utf8) {
    std::size_t begin = utf8.size(), end = 0;
    Utf8Reader reader(utf8);
    while (!reader.done()) {
        const std::size_t start = reader.position();
        if (!is_white_space(reader.next())) {
            if (begin == utf8.size()) begin = start;
            end = reader.position();
        }
    }
    if (begin >= end) return utf8.substr(0, 0);
    return utf8.substr(begin, end - begin);
}

std::string_view first_characters(std::string_view utf8, std::size_t count) {
    Utf8Reader reader(utf8);
    for (std::size_t i = 0; i < count && !reader.done(); ++i) reader.next();
    return utf8.substr(0, reader.position());
}

std::size_t character_count(std::string_view utf8) {
    std::size_t count = 0;
    for (Utf8Reader reader(utf8); !reader.done(); reader.next()) ++count;
    return count;
}

std::string excerpt(std::string_view utf8, std::size_t count) {
    const std::string_view kept = first_characters(utf8, count);
    if (kept.size() == utf8.size()) return std::string(utf8);
    return std::string(kept) + "…";
}

std::string ascii_lower(std::string_view value) {
    std::string lower(value);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return lower;
}

std::string keep_ascii_alnum(std::string_view utf8, std::string_view also_kept) {
    std::string out;
    out.reserve(utf8.size());
    for (Utf8Reader reader(utf8); !reader.done();) {
        const char32_t c = reader.next();
        const bool kept =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            (c < 0x80 && also_kept.find(static_cast<char>(c)) != std::string_view::npos);
        out += kept ? static_cast<char>(c) : '_';
    }
    return out;
}

std::string collation_key(std::string_view utf8) {
    const std::string valid = lossy_utf8(utf8);
    gchar* decomposed =
        g_utf8_normalize(valid.data(), static_cast<gssize>(valid.size()), G_NORMALIZE_NFD);
    if (!decomposed) return valid;
    std::string bare;
    for (const gchar* at = decomposed; *at; at = g_utf8_next_char(at)) {
        const gunichar c = g_utf8_get_char(at);
        if (!g_unichar_ismark(c))
            bare.append(at, static_cast<std::size_t>(g_utf8_next_char(at) - at));
    }
    g_free(decomposed);
    gchar* folded = g_utf8_casefold(bare.data(), static_cast<gssize>(bare.size()));
    std::string key(folded);
    g_free(folded);
    return key;
}

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + "\u00A0" + std::string(count <= 1 ? one : many);
}

std::string quoted(std::string_view text) {
    return "« " + std::string(text) + " »";
}

bool starts_with_http_scheme(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

std::string one_line(std::string_view input) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(input.size());
    for (Utf8Reader reader(input); !reader.done();) {
        const char32_t c = reader.next();
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else if (c >= 0x80 && c <= 0x9F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

}  // namespace vantra::text
