#include "app/settings_store.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <type_traits>
#include <variant>

#include "backend/server_names.hpp"
#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "net/urls.hpp"
#include "upload/intake.hpp"

namespace vantra {

namespace {

// No settings file is anywhere near this size; a larger one is refused, not read.
constexpr std::size_t settings_size_limit = 1024 * 1024;

// Holds settings.lock of the settings directory locked: exclusively for a save, shared for a
// load, so that a load never sees the file of one save with the password of another, and two
// saves never mix. The lock goes with the object (or with the process, if it dies).
class SettingsLock {
  public:
    static Result<SettingsLock> take(const std::filesystem::path& dir, bool exclusive) {
        UniqueFd file(::open((dir / "settings.lock").c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file) return fail(FailureKind::local_file, {}, os_error_text(errno));
        while (::flock(file.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) return fail(FailureKind::local_file, {}, os_error_text(errno));
        }
        return SettingsLock(std::move(file));
    }

  private:
    explicit SettingsLock(UniqueFd file) : file_(std::move(file)) {}
    UniqueFd file_;
};

Result<void> store_or_remove(platform::CredentialStore& store, const std::string& password) {
    return password.empty() ? store.remove_password() : store.store_password(password);
}

std::unexpected<Failure> invalid(const json_text::ParsedJson& document, const std::string& pointer,
                                 std::string_view key, const std::string& expected,
                                 const nlohmann::ordered_json& value) {
    const auto position = document.key_position(pointer + "/" + json_text::pointer_token(key));
    return fail(FailureKind::invalid_input,
                "la valeur de " + text::quoted(key) + " doit être " + expected + ", pas " +
                    json_text::describe_type(value) + " (" + json_text::describe(position) + ")");
}

// Writes the value of one setting.
void put(nlohmann::ordered_json& object, const SettingField& field, const Settings& settings) {
    std::visit(
        [&](auto member) {
            const auto& value = settings.*member;
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Replacements>) {
                auto& replace = object[field.key] = nlohmann::ordered_json::object();
                for (const auto& [from, to] : value) replace[from] = to;
            } else {
                object[field.key] = value;
            }
        },
        field.member);
}

// The words that say what a setting's value must be.
std::string expected_value(const SettingField& field) {
    switch (field.type) {
        case SettingType::text:
        case SettingType::secret:
            return "une chaîne";
        case SettingType::integer:
            return "un entier de " + std::to_string(field.min) + " à " + std::to_string(field.max);
        case SettingType::boolean:
            return "true ou false";
        case SettingType::choice: {
            std::string values;
            for (const std::string_view choice : field.choices) {
                values += (values.empty() ? "" : ", ") + text::quoted(choice);
            }
            return "l'une des valeurs " + values;
        }
        case SettingType::replacements:
            return "un objet de chaînes";
    }
    return {};
}

// Whether `value` is one the setting takes.
bool acceptable(const SettingField& field, const nlohmann::ordered_json& value) {
    switch (field.type) {
        case SettingType::text:
        case SettingType::secret:
            return value.is_string();
        case SettingType::integer:
            return value.is_number_integer() && value.get<long long>() >= field.min &&
                   value.get<long long>() <= field.max;
        case SettingType::boolean:
            return value.is_boolean();
        case SettingType::choice:
            return value.is_string() &&
                   std::ranges::find(field.choices, value.get<std::string>()) !=
                       field.choices.end();
        case SettingType::replacements:
            return value.is_object() &&
                   std::ranges::all_of(value, [](const auto& to) { return to.is_string(); });
    }
    return false;
}

// Reads one setting's value, already found acceptable.
void take(const SettingField& field, const nlohmann::ordered_json& value, Settings& settings) {
    std::visit(
        [&](auto member) {
            auto& target = settings.*member;
            using Value = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<Value, Replacements>) {
                target.clear();
                for (const auto& [from, to] : value.items())
                    target[from] = to.template get<std::string>();
            } else {
                target = value.get<Value>();
            }
        },
        field.member);
}

}  // namespace

nlohmann::ordered_json to_json(const Settings& settings) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const SettingField& field : setting_fields) put(object, field, settings);
    return object;
}

nlohmann::ordered_json to_json(const SettingField& field) {
    nlohmann::ordered_json row = {
        {"key", field.key}, {"type", type_name(field.type)}, {"label", field.label}};
    put(row, {.key = "default", .member = field.member}, Settings{});
    if (field.type == SettingType::integer) {
        row["min"] = field.min;
        row["max"] = field.max;
        if (!field.unit.empty()) row["unit"] = field.unit;
    }
    if (field.type == SettingType::choice) {
        row["choices"] = nlohmann::ordered_json::array();
        for (const std::string_view choice : field.choices) row["choices"].push_back(choice);
    }
    if (!field.capability.empty()) row["capability"] = field.capability;
    row["shown"] = field.shown;
    return row;
}

Result<Settings> decode_settings(const json_text::ParsedJson& document,
                                 const std::string& pointer) {
    const auto& object = document.value.at(nlohmann::ordered_json::json_pointer(pointer));
    if (!object.is_object()) {
        return fail(FailureKind::invalid_input, "les réglages doivent être un objet JSON");
    }
    Settings settings;
    for (const SettingField& field : setting_fields) {
        const auto found = object.find(field.key);
        if (found == object.end()) continue;
        if (!acceptable(field, *found)) {
            return invalid(document, pointer, field.key, expected_value(field), *found);
        }
        take(field, *found, settings);
    }
    return settings;
}

Result<Settings> parse_settings_text(std::string_view text) {
    const auto document = json_text::parse_strict(text);
    if (!document) return fail(document.error());
    return decode_settings(*document);
}

std::string settings_file_text(const Settings& settings) {
    nlohmann::ordered_json object = to_json(settings);
    for (const SettingField& field : setting_fields) {
        if (field.type == SettingType::secret) object.erase(field.key);
    }
    return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::filesystem::path> settings_folder(const AppContext& context) {
    auto dir = context.config_dir();
    if (!dir) return fail_within(dir, "Répertoire de configuration introuvable");
    std::error_code error;
    std::filesystem::create_directories(*dir, error);
    if (error) {
        return fail(FailureKind::local_file, "Impossible de créer " + dir->string() + ".",
                    error.message());
    }
    return *dir;
}

Result<std::filesystem::path> settings_path(const AppContext& context) {
    auto dir = settings_folder(context);
    if (!dir) return fail(dir.error());
    return *dir / "settings.json";
}

namespace {

// The settings file alone, under the settings lock that the caller holds.
Result<Settings> read_settings_file(const std::filesystem::path& path) {
    Settings settings;
    std::error_code missing;
    if (std::filesystem::symlink_status(path, missing).type() !=
        std::filesystem::file_type::not_found) {
        // A FIFO would hold the reader for ever, /dev/zero would never end: only a regular file
        // of a reasonable size is a settings file.
        const auto content = read_file(path.string(), settings_size_limit, Links::follow);
        if (!content) return fail_within(content, "Réglages illisibles : settings.json");
        if (!text::is_valid_utf8(*content)) {
            return fail(FailureKind::local_file,
                        "Lecture des réglages impossible : le fichier n'est pas du texte UTF-8 "
                        "valide");
        }
        auto decoded = parse_settings_text(*content);
        if (!decoded) return fail_within(decoded, "Réglages illisibles");
        settings = std::move(*decoded);
    }
    return settings;
}

}  // namespace

Result<Settings> load_settings_file(const AppContext& context) {
    const auto path = settings_path(context);
    if (!path) return fail(path.error());
    const auto lock = SettingsLock::take(path->parent_path(), false);
    if (!lock) return fail_within(lock, "Lecture des réglages impossible");
    return read_settings_file(*path);
}

Result<Settings> load_settings(const AppContext& context) {
    const auto path = settings_path(context);
    if (!path) return fail(path.error());
    // The file and the password are read under one lock: a save between the two would pair the
    // file of one version with the password of another.
    const auto lock = SettingsLock::take(path->parent_path(), false);
    if (!lock) return fail_within(lock, "Lecture des réglages impossible");
    auto settings = read_settings_file(*path);
    if (!settings) return settings;
    // The credential store wins; a password still found in the file is only a fallback.
    auto stored = context.credentials->read_password();
    if (!stored) return fail_within(stored, "Lecture des réglages impossible");
    if (*stored) settings->password = std::move(**stored);
    return settings;
}

Result<void> save_settings(const AppContext& context, const Settings& settings) {
    // An address with a user name or a password in it would keep them in clear in settings.json.
    if (net::url_has_credentials(settings.url)) {
        return fail(FailureKind::invalid_input, credentials_in_address_message);
    }
    // A number rule that cannot be used is said now, not at the first file.
    if (auto rules = intake_rules(settings); !rules) return fail(rules.error());
    const auto path = settings_path(context);
    if (!path) return fail(path.error());
    const auto lock = SettingsLock::take(path->parent_path(), true);
    if (!lock) return fail_within(lock, "Écriture des réglages impossible");

    // The stored record is one whole version at every moment, whatever fails: the new file is
    // written aside first, then the password is stored, then the file takes its place; a failure
    // undoes what came before it.
    const auto previous = context.credentials->read_password();
    bool password_stored = false;
    const auto written = replace_file(*path, settings_file_text(settings), [&]() -> Result<void> {
        if (auto stored = store_or_remove(*context.credentials, settings.password); !stored) {
            return stored;
        }
        password_stored = true;
        return {};
    });
    if (!written) {
        if (password_stored && previous) {
            (void)store_or_remove(*context.credentials, previous->value_or(""));
        }
        return fail_within(written, "Écriture des réglages impossible");
    }
    return {};
}

}  // namespace vantra
