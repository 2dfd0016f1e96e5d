#include "app/settings_store.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "backend/server_names.hpp"
#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "net/urls.hpp"
#include "upload/intake.hpp"

namespace vantra {

namespace {

using Field = std::string Settings::*;

struct FieldName {
    const char* key;
    Field field;
};

// The text members, in the order the page and settings.json give them.
constexpr std::array<FieldName, 8> text_fields{{
    {"url", &Settings::url},
    {"login", &Settings::login},
    {"password", &Settings::password},
    {"object_type", &Settings::object_type},
    {"representation_type", &Settings::representation_type},
    {"import_path", &Settings::import_path},
    {"idno_pattern", &Settings::idno_pattern},
    {"watch_folder", &Settings::watch_folder},
}};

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
                                 const char* key, const std::string& expected,
                                 const nlohmann::ordered_json& value) {
    const auto position = document.key_position(pointer + "/" + json_text::pointer_token(key));
    return fail(FailureKind::invalid_input,
                "la valeur de " + text::quoted(key) + " doit être " + expected + ", pas " +
                    json_text::describe_type(value) + " (" + json_text::describe(position) + ")");
}

// The members that are not text: the size limit, the replacements of the number rule, whether
// the watched folder's files are sorted.
Result<void> decode_rules(const json_text::ParsedJson& document, const std::string& pointer,
                          const nlohmann::ordered_json& object, Settings& settings) {
    if (const auto size = object.find("max_size_mb"); size != object.end()) {
        if (!size->is_number_integer() || size->get<long long>() < 1 ||
            size->get<long long>() > max_size_mb_limit) {
            return invalid(document, pointer, "max_size_mb",
                           "un entier de 1 à " + std::to_string(max_size_mb_limit), *size);
        }
        settings.max_size_mb = size->get<std::uint32_t>();
    }
    if (const auto replace = object.find("idno_replace"); replace != object.end()) {
        if (!replace->is_object()) {
            return invalid(document, pointer, "idno_replace", "un objet", *replace);
        }
        for (const auto& [from, to] : replace->items()) {
            if (!to.is_string()) {
                return invalid(document, pointer, "idno_replace", "un objet de chaînes", to);
            }
            settings.idno_replace[from] = to.get<std::string>();
        }
    }
    if (const auto sort = object.find("watch_sort"); sort != object.end()) {
        if (!sort->is_boolean())
            return invalid(document, pointer, "watch_sort", "true ou false", *sort);
        settings.watch_sort = sort->get<bool>();
    }
    return {};
}

}  // namespace

nlohmann::ordered_json to_json(const Settings& settings) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const FieldName& entry : text_fields) {
        if (entry.field == &Settings::idno_pattern) {
            object["max_size_mb"] = settings.max_size_mb;
        }
        object[entry.key] = settings.*entry.field;
        if (entry.field == &Settings::idno_pattern) {
            object["idno_replace"] = nlohmann::ordered_json::object();
            for (const auto& [from, to] : settings.idno_replace) object["idno_replace"][from] = to;
        }
    }
    object["watch_sort"] = settings.watch_sort;
    return object;
}

Result<Settings> decode_settings(const json_text::ParsedJson& document,
                                 const std::string& pointer) {
    const auto& object = document.value.at(nlohmann::ordered_json::json_pointer(pointer));
    if (!object.is_object()) {
        return fail(FailureKind::invalid_input, "les réglages doivent être un objet JSON");
    }
    Settings settings;
    for (const FieldName& entry : text_fields) {
        const auto found = object.find(entry.key);
        if (found == object.end()) continue;
        if (!found->is_string()) {
            return invalid(document, pointer, entry.key, "une chaîne", *found);
        }
        settings.*entry.field = found->get<std::string>();
    }
    if (auto rules = decode_rules(document, pointer, object, settings); !rules) {
        return fail(rules.error());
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
    object.erase("password");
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
