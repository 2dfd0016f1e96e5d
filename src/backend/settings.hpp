#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vantra {

// The user's settings as settings.json and the settings form hold them: the connection, the
// record types, and how files are taken. Both dialects are built from the account that
// `account_of` (backend/account.hpp) reads from it; the settings store reads and writes it.
//
// A member's initial value is the setting's default. Every member has its row in
// `setting_fields` below, which says everything else about it: adding a setting is a member here,
// its row there (settings.cpp), and its field in the form's markup.
struct Settings {
    std::string url;
    std::string login;
    std::string password;
    std::string object_type;
    std::string representation_type;
    std::string import_path;

    // The largest file accepted, in Mo (MiB).
    std::uint32_t max_size_mb = 5;
    // How the inventory number is read from a file name's stem: a pattern whose first capturing
    // group is the number (empty: the part before the first space)…
    std::string idno_pattern;
    // …and characters of the number replaced by a text ("_" by ".").
    std::map<std::string, std::string> idno_replace;
    // The folder that the window watches, and whether sent and refused files are moved into its
    // sub-folders "envoyés" and "refusés".
    std::string watch_folder;
    bool watch_sort = false;

    bool operator==(const Settings&) const = default;
};

using Replacements = std::map<std::string, std::string>;

// How a setting is written in settings.json and entered in the form.
enum class SettingType : std::uint8_t {
    text,
    secret,   // the password: kept in the credential store, never in settings.json
    integer,  // within [min, max]
    boolean,
    choice,        // one of `choices`
    replacements,  // an object of strings (character → replacement)
};

// "text", "secret", "integer", …: the type as the form's table names it.
std::string_view type_name(SettingType type);

// One setting: its key in settings.json and in the commands' arguments, its words, its type and
// bounds, and where the form shows it.
struct SettingField {
    using Member = std::variant<std::string Settings::*, std::uint32_t Settings::*,
                                bool Settings::*, Replacements Settings::*>;

    std::string_view key;
    // What the form and `vantra-cli --help` call it, in French.
    std::string_view label;
    SettingType type;
    Member member;
    // An integer's bounds and unit.
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    std::string_view unit = {};
    // The values a choice takes.
    std::span<const std::string_view> choices = {};
    // Shown in the form only when the server's dialect has this capability (backend.hpp).
    std::string_view capability = {};
    // Whether the form has a field for it (a setting that the window keeps by itself has none).
    bool shown = true;
};

// Every setting, in the order of settings.json, `get_settings` and the form.
extern const std::array<SettingField, 11> setting_fields;

// The row of `key`, or nothing.
const SettingField* setting_field(std::string_view key);

// Up to 2 Go, the limits of "Taille maximale".
inline constexpr std::uint32_t max_size_mb_limit = 2048;

}  // namespace vantra
