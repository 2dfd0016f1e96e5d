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

// Every setting, the password included, in the order of `setting_fields` (what `get_settings`
// answers).
nlohmann::ordered_json to_json(const Settings& settings);

// One row of the settings' table as the form reads it (`settings_fields`): key, type, label,
// default, bounds, choices, capability, whether it is shown.
nlohmann::ordered_json to_json(const SettingField& field);

// Decodes the object at `pointer` of a parsed document: keys matched exactly, a missing key keeps
// its default, unknown keys are ignored, a value of the wrong type or out of its bounds is an
// error naming its line and column.
Result<Settings> decode_settings(const json_text::ParsedJson& document,
                                 const std::string& pointer = "");

// Reads the text of settings.json (duplicate keys refused, see parse_strict).
Result<Settings> parse_settings_text(std::string_view text);

// The content of settings.json: every member but the password, pretty-printed, no final newline.
std::string settings_file_text(const Settings& settings);

// The settings directory (created when missing), where the log, the history and the locks live
// too.
Result<std::filesystem::path> settings_folder(const AppContext& context);
// The settings directory joined with settings.json; the directory is created first.
Result<std::filesystem::path> settings_path(const AppContext& context);

Result<Settings> load_settings(const AppContext& context);
// settings.json alone, without the password (no credential store is asked): what the rules of the
// files need.
Result<Settings> load_settings_file(const AppContext& context);

// Stores the password in the credential store and replaces settings.json atomically. An address
// that carries user information is refused (invalid_input).
Result<void> save_settings(const AppContext& context, const Settings& settings);

}  // namespace vantra
