#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace vantra::json_text {

struct TextPosition {
    std::size_t line = 1;    // 1-based
    std::size_t column = 1;  // 1-based, in characters
};

// "ligne 3, colonne 5"
std::string describe(TextPosition position);

struct ParsedJson {
    nlohmann::ordered_json value;
    // Where each object key starts in the text, by the JSON pointer of the member it names.
    std::map<std::string, TextPosition> key_positions;

    // The position of the key that introduces the member at `pointer` (1:1 when unknown).
    TextPosition key_position(const std::string& pointer) const;
};

// Parses JSON text strictly: besides syntax errors, a key that occurs twice in one object is
// refused. The error text names the problem with its line and column.
Result<ParsedJson> parse_strict(std::string_view text);

// The kind of a JSON value in French, with its article: "un nombre", "un objet"…
std::string describe_type(const nlohmann::ordered_json& value);

// Escapes one reference token of a JSON pointer ("~" and "/").
std::string pointer_token(std::string_view key);

}  // namespace vantra::json_text
