// Sending a file to the web media uploader: web login, upload session, tus creation and one
// PATCH from offset 0, completion, then the stored file's path from the recent uploads.

#include "graphql/tus_transfer.hpp"

#include "app/app_log.hpp"
#include "backend/server_names.hpp"
#include "common/base64.hpp"
#include "common/json_access.hpp"
#include "common/text.hpp"
#include "graphql/ca_client.hpp"
#include "net/form_encoding.hpp"
#include "net/status_text.hpp"

namespace vantra::graphql {

std::optional<std::string> extract_csrf_token(std::string_view html) {
    const std::size_t field = html.find("csrfToken");
    if (field == std::string_view::npos) return std::nullopt;
    const std::size_t value = html.find("value=", field);
    if (value == std::string_view::npos) return std::nullopt;
    const std::size_t quote_at = value + 6;
    if (quote_at >= html.size() || (html[quote_at] != '"' && html[quote_at] != '\'')) {
        return std::nullopt;
    }
    const std::size_t close = html.find(html[quote_at], quote_at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(html.substr(quote_at + 1, close - quote_at - 1));
}

std::string sanitize_user_dir(std::string_view login) {
    std::string out;
    for (text::Utf8Reader reader(login); !reader.done();) {
        const char32_t c = reader.next();
        const bool kept =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        out += kept ? static_cast<char>(c) : '_';
    }
    return out;
}

std::optional<std::optional<std::string>> session_key_of(std::string_view body) {
    const auto answer = json_access::parse(body);
    if (!answer) return std::nullopt;
    return std::optional<std::string>(json_access::string_at(*answer, "/key"));
}

std::string session_refusal_message(std::string_view body) {
    if (body.find("CollectiveAccess error") != std::string_view::npos ||
        body.find("erreur fatale") != std::string_view::npos ||
        body.find("Media uploader is not enabled") != std::string_view::npos) {
        return "Le serveur renvoie une erreur fatale sur l'uploader média : media_uploader_enabled "
               "n'est pas pris en compte par l'instance (vérifiez le fichier app.conf modifié — "
               "app/conf/local/app.conf —, l'instance visée et videz le cache app/tmp).";
    }
    if (body.find("<html") != std::string_view::npos ||
        body.find("<!DOCTYPE") != std::string_view::npos) {
        return "Session d'upload refusée : le serveur renvoie une page web au lieu de JSON (login "
               "web rejeté ou uploader média indisponible). Détails dans app.log.";
    }
    return "Session d'upload refusée : vérifiez les identifiants et que l'uploader média est "
           "activé sur le serveur (media_uploader_enabled).";
}

std::string masked_snippet(std::string_view body, const std::optional<std::string>& key) {
    std::string snippet(text::first_characters(body, 300));
    for (char& c : snippet) {
        if (c == '\n') c = ' ';
    }
    // The key is masked in the cut text; so is a part of it that the cut left at the end.
    if (key && !key->empty()) {
        std::string masked;
        std::size_t from = 0;
        for (std::size_t at; (at = snippet.find(*key, from)) != std::string::npos;
             from = at + key->size()) {
            masked.append(snippet, from, at - from);
            masked += "***";
        }
        masked.append(snippet, from);
        snippet = std::move(masked);
        for (std::size_t length = key->size() - 1; length >= 4; --length) {
            if (snippet.ends_with(std::string_view(*key).substr(0, length))) {
                snippet.replace(snippet.size() - length, length, "***");
                break;
            }
        }
    }
    return snippet;
}

std::optional<std::string> upload_address(std::string_view base_url, std::string_view location) {
    for (const char c : location) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
    }
    if (location.starts_with("http://") || location.starts_with("https://")) {
        return std::string(location);
    }
    std::string_view origin = base_url;
    if (const std::size_t scheme = base_url.find("://"); scheme != std::string_view::npos) {
        if (const std::size_t slash = base_url.find('/', scheme + 3);
            slash != std::string_view::npos) {
            origin = base_url.substr(0, slash);
        }
    }
    return std::string(origin) + std::string(location);
}

std::string upload_metadata(std::string_view stored_name, std::string_view session_key) {
    return "filename " + base64_encode("." + std::string(stored_name) + ".part") + ",sessionKey " +
           base64_encode(session_key);
}

std::optional<std::string> media_reference_from_recent(std::string_view body,
                                                       std::string_view session_key,
                                                       std::string_view stored_name) {
    const auto answer = json_access::parse(body);
    if (!answer) return std::nullopt;
    const auto* recent = json_access::member(*answer, "recent");
    if (!recent || !recent->is_array()) return std::nullopt;
    for (const auto& session : *recent) {
        const auto* key = json_access::member(session, "session_key");
        if (!key || !key->is_string() || key->get<std::string>() != session_key) continue;
        const auto* files = json_access::member(session, "files");
        const auto* file = files ? json_access::member(*files, stored_name) : nullptr;
        const auto* filename = file ? json_access::member(*file, "filename") : nullptr;
        if (filename && filename->is_string()) return filename->get<std::string>();
        return std::nullopt;  // only the first session with the key counts
    }
    return std::nullopt;
}

Result<std::string> CaClient::upload_media_tus(std::string_view filename,
                                               std::span<const std::byte> data) {
    auto created = net::HttpClient::create({.timeout = request_timeout_, .cookie_store = true});
    if (!created) return fail("Initialisation HTTP impossible : " + created.error());
    net::HttpClient& client = *created;
    const std::string uploader = base_url_ + "/index.php/batch/MediaUploader";
    const net::Header ajax{"X-Requested-With", "XMLHttpRequest"};
    const std::string size = std::to_string(data.size());

    // Login form and its CSRF token.
    const auto form =
        client.send({.method = "GET", .url = base_url_ + "/index.php/system/auth/login"});
    if (!form) return fail("Accès au formulaire de login impossible : " + form.error());
    applog("tus : GET login -> HTTP " + net::status_text(form->status));
    const auto csrf = extract_csrf_token(form->text());
    if (!csrf) {
        applog("tus : jeton CSRF introuvable sur la page de login");
        return fail("Jeton CSRF introuvable sur la page de login de l'instance.");
    }

    // Web login: the cookie store keeps the session for the requests below.
    const auto login =
        client.send({.method = "POST",
                     .url = base_url_ + "/index.php/system/Auth/DoLogin",
                     .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                     .body = net::form_urlencode({{"username", login_},
                                                  {"password", password_},
                                                  {"csrfToken", *csrf},
                                                  {"_formName", "login"},
                                                  {"redirect", ""}})});
    if (!login) return fail("Login web échoué : " + login.error());
    applog("tus : POST DoLogin -> HTTP " + net::status_text(login->status) +
           " (URL finale : " + login->final_url + ")");

    // Upload session.
    const auto session = client.send(
        {.method = "POST", .url = uploader + "/session?n=1&size=" + size, .headers = {ajax}});
    if (!session) return fail("Ouverture de la session d'upload impossible : " + session.error());
    const std::string session_body = session->text();
    const auto key = session_key_of(session_body);
    applog("tus : POST session -> HTTP " + net::status_text(session->status) +
           ", corps : " + masked_snippet(session_body, key ? *key : std::nullopt));
    if (!key) return fail(session_refusal_message(session_body));
    if (!*key) return fail("Session d'upload refusée par le serveur (pas de clé retournée).");
    const std::string& session_key = **key;

    const std::string stored = stored_file_name(filename);

    // tus creation.
    const auto creation =
        client.send({.method = "POST",
                     .url = uploader + "/tus",
                     .headers = {ajax,
                                 {"Tus-Resumable", "1.0.0"},
                                 {"Upload-Length", size},
                                 {"Upload-Metadata", upload_metadata(stored, session_key)},
                                 {"x-session-key", session_key}}});
    if (!creation) return fail("Création de l'upload tus impossible : " + creation.error());
    const std::string creation_status = net::status_text(creation->status);
    applog("tus : POST create -> HTTP " + creation_status);
    if (creation->status < 200 || creation->status > 299) {
        return fail("Le serveur a refusé l'upload (HTTP " + creation_status +
                    "). Vérifiez le quota et media_uploader_enabled.");
    }
    const auto location = creation->header("Location");
    const auto address = location ? upload_address(base_url_, *location) : std::nullopt;
    if (!address) return fail("Réponse tus sans en-tête Location.");

    // The whole file in one PATCH from offset 0.
    const auto transfer =
        client.send({.method = "PATCH",
                     .url = *address,
                     .headers = {ajax,
                                 {"Tus-Resumable", "1.0.0"},
                                 {"Upload-Offset", "0"},
                                 {"Content-Type", "application/offset+octet-stream"},
                                 {"x-session-key", session_key}},
                     .body = std::string(reinterpret_cast<const char*>(data.data()), data.size())});
    if (!transfer) return fail("Transfert du fichier échoué : " + transfer.error());
    const std::string transfer_status = net::status_text(transfer->status);
    applog("tus : PATCH -> HTTP " + transfer_status);
    if (transfer->status < 200 || transfer->status > 299) {
        return fail("Transfert du fichier refusé (HTTP " + transfer_status + ").");
    }

    // Completion never fails the transfer once the file is accepted.
    const auto completion = client.send(
        {.method = "POST", .url = uploader + "/complete?key=" + session_key, .headers = {ajax}});
    applog("tus : POST complete -> " +
           (completion ? net::status_text(completion->status) : completion.error()));

    // The stored file's absolute path, or the reference relative to the user's upload folder.
    const std::string fallback = "~" + sanitize_user_dir(login_) + "/" + stored;
    std::string media_ref;
    const auto recent =
        client.send({.method = "POST", .url = uploader + "/recent", .headers = {ajax}});
    if (!recent) {
        applog("tus : action recent injoignable (" + recent.error() +
               "), repli sur ~login/fichier");
        media_ref = fallback;
    } else if (auto found = media_reference_from_recent(recent->text(), session_key, stored)) {
        media_ref = std::move(*found);
    } else {
        applog("tus : chemin absolu introuvable dans recent, repli sur ~login/fichier");
        media_ref = fallback;
    }
    applog("tus : terminé, media_ref = " + media_ref);
    return media_ref;
}

}  // namespace vantra::graphql
