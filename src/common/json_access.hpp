#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantra::json_access {

// Reads server answers without ever throwing: each function gives nothing when the place does not
// exist or holds a value of another kind.

// The value at a JSON pointer ("/login/jwt", "/find/result/0/id").
const nlohmann::json* find(const nlohmann::json& value, std::string_view pointer);

// A member of an object, or nothing when `value` is not an object or lacks it.
const nlohmann::json* member(const nlohmann::json& value, std::string_view name);

std::optional<std::string> string_at(const nlohmann::json& value, std::string_view pointer);

// An integer that fits a signed 64-bit number (not a fraction, not a string).
std::optional<std::int64_t> as_int64(const nlohmann::json& value);
std::optional<std::int64_t> int64_at(const nlohmann::json& value, std::string_view pointer);

// Whether no array or object in `text` lies deeper than `limit` levels (brackets inside strings
// do not count). Text that is not JSON may pass.
bool nesting_within(std::string_view text, std::size_t limit);

// Parses text as JSON; nothing when it is not JSON or is nested more than 512 levels deep.
std::optional<nlohmann::json> parse(std::string_view text);

}  // namespace vantra::json_access
