#include "app/settings_store.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <glib.h>

#include "common/file_io.hpp"
#include "common/text.hpp"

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

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    // Writes a temporary file beside the target, flushes it, then renames it over the target.
    GError* error = nullptr;
    const gboolean written =
        g_file_set_contents_full(path.c_str(), content.data(), static_cast<gssize>(content.size()),
                                 static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                    G_FILE_SET_CONTENTS_DURABLE),
                                 0666, &error);
    if (!written) {
        std::string message = error ? error->message : "erreur inconnue";
        if (error) g_error_free(error);
        return fail(std::move(message));
    }
    return {};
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

    Settings settings;
    struct stat status {};
    if (::stat(path->c_str(), &status) == 0) {
        const auto content = read_whole_file(path->string());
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

    const auto stored = settings.password.empty()
                            ? context.credentials->remove_password()
                            : context.credentials->store_password(settings.password);
    if (!stored) return fail(write_error(stored.error()));

    if (auto written = replace_file_atomically(*path, settings_file_text(settings)); !written) {
        return fail(write_error(written.error()));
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
    return {};
}

}  // namespace vantra
