#include "common/json_access.hpp"

#include <charconv>
#include <limits>

namespace vantra::json_access {

namespace {

std::string unescape_token(std::string_view token) {
    std::string out;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
            out += token[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            out += token[i];
        }
    }
    return out;
}

}  // namespace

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
            const auto [rest, error] = std::from_chars(token.data(), token.data() + token.size(), index);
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
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace vantra::json_access
