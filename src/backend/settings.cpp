/*
 * Holds the table that describes every setting, one row per member of Settings, in the order of
 * settings.json and the form, plus two lookups over it. Each row pairs a key and a French label
 * with a type and a pointer to the member it edits. Integer rows add bounds and a unit, and a
 * capability limits when the form shows a row. A compile-time check ties the table's size to the
 * number of members of Settings.
 */
#include "backend/settings.hpp"

namespace vantra {

namespace {

using enum SettingType;

}  // namespace

// Rows that do not set them keep min and max at 0 and shown at true. Only max_size_mb has bounds,
// 1 to max_size_mb_limit, and its default of 5 lies within them.
const std::array<SettingField, 11> setting_fields{{
    {.key = "url", .label = "Adresse de l'instance", .type = text, .member = &Settings::url},
    {.key = "login", .label = "Identifiant", .type = text, .member = &Settings::login},
    {.key = "password", .label = "Mot de passe", .type = secret, .member = &Settings::password},
    {.key = "object_type", .label = "Type d'objet", .type = text, .member = &Settings::object_type},
    {.key = "representation_type",
     .label = "Type de représentation",
     .type = text,
     .member = &Settings::representation_type},
    {.key = "import_path",
     .label = "Répertoire d'import",
     .type = text,
     .member = &Settings::import_path,
     .capability = "sftp_staging"},
    {.key = "max_size_mb",
     .label = "Taille maximale",
     .type = integer,
     .member = &Settings::max_size_mb,
     .min = 1,
     .max = max_size_mb_limit,
     .unit = "Mo"},
    {.key = "idno_pattern",
     .label = "Règle du numéro d'inventaire",
     .type = text,
     .member = &Settings::idno_pattern},
    {.key = "idno_replace",
     .label = "Remplacements dans le numéro",
     .type = replacements,
     .member = &Settings::idno_replace},
    {.key = "watch_folder",
     .label = "Dossier surveillé",
     .type = text,
     .member = &Settings::watch_folder},
    {.key = "watch_sort",
     .label = "Ranger les fichiers envoyés et refusés",
     .type = boolean,
     .member = &Settings::watch_sort},
}};

namespace {

// Every member of Settings has its row: this binding names each member once, and stops compiling
// when a member is added, until it is named here and its row is in the table (whose size is
// checked below against the number of names).
[[maybe_unused]] void every_member_has_a_row(Settings& settings) {
    [[maybe_unused]] auto& [url, login, password, object_type, representation_type, import_path,
                            max_size_mb, idno_pattern, idno_replace, watch_folder, watch_sort] =
        settings;
}
// Eleven is both the number of names in the binding above and the array size declared in the
// header. If either changes without the other, compilation fails here or in the binding.
constexpr std::size_t member_count = 11;
static_assert(std::tuple_size_v<decltype(setting_fields)> == member_count);

}  // namespace

// The empty view is returned only for a value outside the enumerators, which the switch does not
// cover.
std::string_view type_name(SettingType type) {
    switch (type) {
        case text:
            return "text";
        case secret:
            return "secret";
        case integer:
            return "integer";
        case boolean:
            return "boolean";
        case choice:
            return "choice";
        case replacements:
            return "replacements";
    }
    return {};
}

// A linear search over the eleven rows. Keys are compared exactly, so case matters, and the first
// row with the key is returned.
const SettingField* setting_field(std::string_view key) {
    for (const SettingField& field : setting_fields) {
        if (field.key == key) return &field;
    }
    return nullptr;
}

}  // namespace vantra
