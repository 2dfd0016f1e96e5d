#include "common/json_access.hpp"

#include <charconv>
#include <limits>

namespace vantra::json_access {

namespace {

std::string unescape_token(std::string_view token) {
    std::string out;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() &&
            (token[i + 1] == '0' || token[i + 1] == '1')) {
            out += token[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            out += token[i];
        }
    }
    return out;
}

// No answer the program reads is nested more than a few levels. The parser builds every level it
// meets, so an answer of tens of megabytes of "[" would take gigabytes and most of a minute
// before it is found not to be JSON: such nesting is refused before parsing.
constexpr std::size_t max_nesting = 512;

}  // namespace

bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(std::string(name));
    return found == value.end() ? nullptr : &*found;
}

const nlohmann::json* find(const nlohmann::json& value, std::string_view pointer) {
    const nlohmann::json* at = &value;
    while (!pointer.empty()) {
        if (pointer.front() != '/') return nullptr;
        pointer.remove_prefix(1);
        const std::size_t end = pointer.find('/');
        const std::string token = unescape_token(pointer.substr(0, end));
        pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
        if (at->is_object()) {
            at = member(*at, token);
        } else if (at->is_array()) {
            std::size_t index = 0;
            const auto [rest, error] =
                std::from_chars(token.data(), token.data() + token.size(), index);
            const bool canonical = !token.empty() && (token == "0" || token.front() != '0');
            if (error != std::errc() || rest != token.data() + token.size() || !canonical ||
                index >= at->size()) {
                return nullptr;
            }
            at = &(*at)[index];
        } else {
            return nullptr;
        }
        if (!at) return nullptr;
    }
    return at;
}

std::optional<std::string> string_at(const nlohmann::json& value, std::string_view pointer) {
    const nlohmann::json* at = find(value, pointer);
    if (!at || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

std::optional<std::int64_t> as_int64(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> int64_at(const nlohmann::json& value, std::string_view pointer) {
    const nlohmann::json* at = find(value, pointer);
    return at ? as_int64(*at) : std::nullopt;
}

std::optional<nlohmann::json> parse(std::string_view text) {
    if (!nesting_within(text, max_nesting)) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace vantra::json_access
