#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "backend/settings.hpp"
#include "common/result.hpp"
#include "common/strict_json.hpp"

namespace vantra {

// All six fields, the password included, keys in field order (what `get_settings` answers).
nlohmann::ordered_json to_json(const Settings& settings);

// Decodes the object at `pointer` of a parsed document: keys matched exactly, a missing key gives
// an empty string, unknown keys are ignored, a value that is not a string is an error naming its
// line and column.
Result<Settings> decode_settings(const json_text::ParsedJson& document,
                                 const std::string& pointer = "");

// Reads the text of settings.json (duplicate keys refused, see parse_strict).
Result<Settings> parse_settings_text(std::string_view text);

// The content of settings.json: every field but the password, pretty-printed, no final newline.
std::string settings_file_text(const Settings& settings);

// The settings directory joined with settings.json; the directory is created first.
Result<std::filesystem::path> settings_path(const AppContext& context);

Result<Settings> load_settings(const AppContext& context);

// Stores the password in the credential store and replaces settings.json atomically.
Result<void> save_settings(const AppContext& context, const Settings& settings);

// Whether the record is complete enough to contact a server.
Result<void> validate_settings(const Settings& settings);

}  // namespace vantra
