#include "app/settings_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "net/urls.hpp"

namespace vantra {

namespace {

using Field = std::string Settings::*;

struct FieldName {
    const char* key;
    Field field;
};

constexpr std::array<FieldName, 6> fields{{
    {"url", &Settings::url},
    {"login", &Settings::login},
    {"password", &Settings::password},
    {"object_type", &Settings::object_type},
    {"representation_type", &Settings::representation_type},
    {"import_path", &Settings::import_path},
}};

std::string read_error(const std::string& error) {
    return "Lecture des réglages impossible : " + error;
}

std::string write_error(const std::string& error) {
    return "Écriture des réglages impossible : " + error;
}

// No settings file is anywhere near this size; a larger one is refused, not read.
constexpr std::size_t settings_size_limit = 1024 * 1024;

// Holds settings.lock of the settings directory locked: exclusively for a save, shared for a
// load, so that a load never sees the file of one save with the password of another, and two
// saves never mix. The lock goes with the object (or with the process, if it dies).
class SettingsLock {
  public:
    static Result<SettingsLock> take(const std::filesystem::path& dir, bool exclusive) {
        UniqueFd file(::open((dir / "settings.lock").c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!file) return fail(os_error_text(errno));
        while (::flock(file.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) return fail(os_error_text(errno));
        }
        return SettingsLock(std::move(file));
    }

  private:
    explicit SettingsLock(UniqueFd file) : file_(std::move(file)) {}
    UniqueFd file_;
};

// A new file beside `target` that holds `content`, flushed to disk: the first half of an atomic
// replacement. The caller renames it over the target or removes it.
Result<std::filesystem::path> write_beside(const std::filesystem::path& target,
                                           std::string_view content) {
    for (int attempt = 0;; ++attempt) {
        std::random_device random;
        const std::filesystem::path path =
            target.string() + ".tmp-" + std::to_string(random()) + std::to_string(::getpid());
        UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!file) {
            if (errno == EEXIST && attempt < 10) continue;
            return fail(os_error_text(errno));
        }
        std::string_view left = content;
        while (!left.empty()) {
            const ssize_t written = ::write(file.get(), left.data(), left.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                const int error = written < 0 ? errno : EIO;
                ::unlink(path.c_str());
                return fail(os_error_text(error));
            }
            left.remove_prefix(static_cast<std::size_t>(written));
        }
        if (::fsync(file.get()) != 0) {
            const int error = errno;
            ::unlink(path.c_str());
            return fail(os_error_text(error));
        }
        return path;
    }
}

// The second half: the new file takes the target's place in one step, and the directory entry
// is flushed too.
Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& target) {
    if (::rename(from.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
    return {};
}

Result<void> store_or_remove(platform::CredentialStore& store, const std::string& password) {
    return password.empty() ? store.remove_password() : store.store_password(password);
}

}  // namespace

nlohmann::ordered_json to_json(const Settings& settings) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const FieldName& entry : fields) object[entry.key] = settings.*entry.field;
    return object;
}

Result<Settings> decode_settings(const json_text::ParsedJson& document,
                                 const std::string& pointer) {
    const auto& object = document.value.at(nlohmann::ordered_json::json_pointer(pointer));
    if (!object.is_object()) return fail("les réglages doivent être un objet JSON");
    Settings settings;
    for (const FieldName& entry : fields) {
        const auto found = object.find(entry.key);
        if (found == object.end()) continue;
        if (!found->is_string()) {
            const auto position =
                document.key_position(pointer + "/" + json_text::pointer_token(entry.key));
            return fail("la valeur de " + text::quoted(entry.key) + " doit être une chaîne, pas " +
                        json_text::describe_type(*found) + " (" + json_text::describe(position) +
                        ")");
        }
        settings.*entry.field = found->get<std::string>();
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

Result<std::filesystem::path> settings_path(const AppContext& context) {
    auto dir = context.config_dir();
    if (!dir) return fail("Répertoire de configuration introuvable : " + dir.error());
    std::error_code error;
    std::filesystem::create_directories(*dir, error);
    if (error) return fail("Impossible de créer " + dir->string() + " : " + error.message());
    return *dir / "settings.json";
}

Result<Settings> load_settings(const AppContext& context) {
    const auto path = settings_path(context);
    if (!path) return fail(path.error());
    const auto lock = SettingsLock::take(path->parent_path(), false);
    if (!lock) return fail(read_error(lock.error()));

    Settings settings;
    struct stat status {};
    if (::stat(path->c_str(), &status) == 0) {
        // A FIFO would hold the reader for ever, /dev/zero would never end: only a regular file
        // of a reasonable size is a settings file.
        if (!S_ISREG(status.st_mode)) {
            return fail("Réglages illisibles : settings.json n'est pas un fichier ordinaire");
        }
        if (static_cast<std::uint64_t>(status.st_size) > settings_size_limit) {
            return fail("Réglages illisibles : settings.json est trop volumineux (" +
                        std::to_string(status.st_size) + " octets)");
        }
        const auto content = read_regular_file(path->string(), settings_size_limit);
        if (!content) return fail(read_error(content.error()));
        if (!text::is_valid_utf8(*content)) {
            return fail(read_error("le fichier n'est pas du texte UTF-8 valide"));
        }
        auto decoded = parse_settings_text(*content);
        if (!decoded) return fail("Réglages illisibles : " + decoded.error());
        settings = std::move(*decoded);
    }

    // The credential store wins; a password still found in the file is only a fallback.
    auto stored = context.credentials->read_password();
    if (!stored) return fail(read_error(stored.error()));
    if (*stored) settings.password = std::move(**stored);
    return settings;
}

Result<void> save_settings(const AppContext& context, const Settings& settings) {
    const auto path = settings_path(context);
    if (!path) return fail(path.error());
    const auto lock = SettingsLock::take(path->parent_path(), true);
    if (!lock) return fail(write_error(lock.error()));

    // The stored record is one whole version at every moment, whatever fails: the new file is
    // written aside first, then the password is stored, then the file takes its place; a failure
    // undoes what came before it.
    const auto previous = context.credentials->read_password();
    const auto written = write_beside(*path, settings_file_text(settings));
    if (!written) return fail(write_error(written.error()));
    if (auto stored = store_or_remove(*context.credentials, settings.password); !stored) {
        ::unlink(written->c_str());
        return fail(write_error(stored.error()));
    }
    if (auto renamed = rename_over(*written, *path); !renamed) {
        ::unlink(written->c_str());
        if (previous) (void)store_or_remove(*context.credentials, previous->value_or(""));
        return fail(write_error(renamed.error()));
    }
    return {};
}

Result<void> validate_settings(const Settings& settings) {
    if (settings.url.empty() || settings.login.empty() || settings.password.empty()) {
        return fail(
            "Réglages incomplets : renseignez l'adresse, le login et le mot de passe via l'icône "
            "réglages.");
    }
    if (!text::starts_with_http_scheme(settings.url)) {
        return fail("L'adresse de l'instance doit commencer par http:// ou https://");
    }
    // An address that carries a user name or a password would take them into the log and the
    // editor links: the account belongs in its own fields.
    if (net::url_has_credentials(settings.url)) {
        return fail(
            "L'adresse de l'instance ne doit pas contenir d'identifiants (utilisateur@ ou "
            "utilisateur:mot de passe@) : renseignez-les dans les champs Login et Mot de passe.");
    }
    return {};
}

}  // namespace vantra
