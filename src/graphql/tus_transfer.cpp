// Sending a file to the web media uploader: web login, upload session, tus creation and one
// PATCH from offset 0, completion, then the stored file's path from the recent uploads.

#include "graphql/tus_transfer.hpp"

#include "backend/server_names.hpp"
#include "common/base64.hpp"
#include "common/json_access.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "graphql/ca_client.hpp"
#include "net/status_text.hpp"
#include "net/urls.hpp"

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
    return text::keep_ascii_alnum(login, "-");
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

namespace {

// The value of a JSON string token ("…" with its escapes); a token cut short by the end of the
// text is read up to its last whole character. Nothing when it cannot be read.
std::optional<std::string> json_string_value(std::string_view token, bool cut_short) {
    std::string text(token);
    if (cut_short) {
        // Drop an escape left unfinished by the cut, then close the string.
        const std::size_t backslash = text.rfind('\\');
        if (backslash != std::string::npos && backslash + 6 > text.size()) {
            std::size_t run = 0;
            for (std::size_t i = backslash + 1; i-- > 1 && text[i - 1] == '\\';) ++run;
            if (run % 2 == 0) text.resize(backslash);
        }
        text += '"';
    }
    const auto value = json_access::parse(text);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Masks `key` in `text` wherever it stands: as raw text, and as any JSON string whose value is
// the key, however the server escaped it (or, cut short at the end of the text, whose value
// begins the key with at least four characters).
std::string mask_key(std::string_view text, const std::string& key) {
    std::string masked;
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '"') {
            ++at;
            continue;
        }
        std::size_t end = at + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        const bool cut_short = end >= text.size();
        const std::string_view token =
            text.substr(at, cut_short ? std::string_view::npos : end - at + 1);
        const auto value = json_string_value(token, cut_short);
        const bool is_key = value && (*value == key || (cut_short && value->size() >= 4 &&
                                                        std::string_view(key).starts_with(*value)));
        if (is_key) {
            masked.append(text.substr(from, at + 1 - from));
            masked += "***";
            if (!cut_short) masked += '"';
            from = cut_short ? text.size() : end + 1;
        }
        at = cut_short ? text.size() : end + 1;
    }
    masked.append(text.substr(std::min(from, text.size())));

    std::string result;
    from = 0;
    for (std::size_t at; (at = masked.find(key, from)) != std::string::npos;
         from = at + key.size()) {
        result.append(masked, from, at - from);
        result += "***";
    }
    result.append(masked, from);
    // A raw part of the key that the cut left at the end.
    for (std::size_t length = key.size() - 1; length >= 4; --length) {
        if (result.ends_with(std::string_view(key).substr(0, length))) {
            result.replace(result.size() - length, length, "***");
            break;
        }
    }
    return result;
}

}  // namespace

std::string masked_snippet(std::string_view body, const std::optional<std::string>& key) {
    std::string snippet(text::first_characters(body, 300));
    for (char& c : snippet) {
        if (c == '\n') c = ' ';
    }
    if (key && !key->empty()) snippet = mask_key(snippet, *key);
    return snippet;
}

bool is_usable_session_key(std::string_view key) {
    // The key goes into a request header and an address: visible ASCII only (a line break in it
    // would add a header of the server's choosing).
    return std::ranges::all_of(key, [](char c) { return c > 0x20 && c < 0x7F; });
}

Result<std::string> upload_address(std::string_view base_url, std::string_view location) {
    for (const char c : location) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
            return fail("Réponse tus sans en-tête Location.");
        }
    }
    if (location.starts_with("http://") || location.starts_with("https://")) {
        // The file, the session key and the web session go only to the instance itself.
        const auto origin = net::url_origin(base_url);
        if (!origin || net::url_origin(location) != origin) {
            return fail(
                "Adresse d'upload refusée : " + std::string(text::first_characters(location, 300)) +
                " n'est pas sur le serveur de l'instance (" +
                origin.value_or(std::string(base_url)) + ").");
        }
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

namespace {

// One pass through the media uploader, its requests in the order they must go: the transfer
// client's cookies carry the web login from one request to the next, and the session key the
// server gives accompanies every request after it.
class MediaTransfer {
  public:
    MediaTransfer(net::HttpClient client, const std::string& base_url)
        : client_(std::move(client)),
          base_url_(base_url),
          uploader_(base_url + "/index.php/batch/MediaUploader") {}

    // The login form, its CSRF token, then the web login itself. A refused login is not judged
    // here: it shows at the upload session.
    Result<void> log_in(const std::string& login, const std::string& password) {
        const auto form =
            send({.method = "GET", .url = base_url_ + "/index.php/system/auth/login"});
        if (!form) return fail("Accès au formulaire de login impossible : " + form.error());
        applog("tus : GET login -> HTTP " + net::status_text(form->status));
        const auto csrf = extract_csrf_token(form->text());
        if (!csrf) {
            applog("tus : jeton CSRF introuvable sur la page de login");
            return fail("Jeton CSRF introuvable sur la page de login de l'instance.");
        }

        const auto answer =
            send({.method = "POST",
                  .url = base_url_ + "/index.php/system/Auth/DoLogin",
                  .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                  .body = net::form_urlencode({{"username", login},
                                               {"password", password},
                                               {"csrfToken", *csrf},
                                               {"_formName", "login"},
                                               {"redirect", ""}})});
        if (!answer) return fail("Login web échoué : " + answer.error());
        applog("tus : POST DoLogin -> HTTP " + net::status_text(answer->status) +
               " (URL finale : " + text::excerpt(answer->final_url) + ")");
        return {};
    }

    // Opens the upload session for one file of `size` bytes and keeps its key.
    Result<void> open_session(std::uint64_t size) {
        const auto answer = send({.method = "POST",
                                  .url = uploader_ + "/session?n=1&size=" + std::to_string(size),
                                  .headers = {ajax()}});
        if (!answer) return fail("Ouverture de la session d'upload impossible : " + answer.error());
        const std::string body = answer->text();
        const auto key = session_key_of(body);
        applog("tus : POST session -> HTTP " + net::status_text(answer->status) +
               ", corps : " + masked_snippet(body, key ? *key : std::nullopt));
        if (!key) return fail(session_refusal_message(body));
        if (!*key) return fail("Session d'upload refusée par le serveur (pas de clé retournée).");
        if (!is_usable_session_key(**key)) {
            return fail("Session d'upload refusée par le serveur (clé de session invalide).");
        }
        session_key_ = std::move(**key);
        return {};
    }

    // The tus creation of the upload of `stored_name`; answers where its bytes go.
    Result<std::string> create_upload(std::string_view stored_name, std::uint64_t size) {
        const auto answer =
            send({.method = "POST",
                  .url = uploader_ + "/tus",
                  .headers = {ajax(),
                              {"Tus-Resumable", "1.0.0"},
                              {"Upload-Length", std::to_string(size)},
                              {"Upload-Metadata", upload_metadata(stored_name, session_key_)},
                              {"x-session-key", session_key_}}});
        if (!answer) return fail("Création de l'upload tus impossible : " + answer.error());
        const std::string status = net::status_text(answer->status);
        applog("tus : POST create -> HTTP " + status);
        if (answer->status < 200 || answer->status > 299) {
            return fail("Le serveur a refusé l'upload (HTTP " + status +
                        "). Vérifiez le quota et media_uploader_enabled.");
        }
        const auto location = answer->header("Location");
        if (!location) return fail("Réponse tus sans en-tête Location.");
        return upload_address(base_url_, *location);
    }

    // The whole file in one PATCH from offset 0, read from its source as it is sent.
    Result<void> send_file(const std::string& address, ByteSource& content) {
        const auto answer = send({.method = "PATCH",
                                  .url = address,
                                  .headers = {ajax(),
                                              {"Tus-Resumable", "1.0.0"},
                                              {"Upload-Offset", "0"},
                                              {"Content-Type", "application/offset+octet-stream"},
                                              {"x-session-key", session_key_}},
                                  .body = std::ref(content)});
        if (!answer) return fail("Transfert du fichier échoué : " + answer.error());
        const std::string status = net::status_text(answer->status);
        applog("tus : PATCH -> HTTP " + status);
        if (answer->status < 200 || answer->status > 299) {
            return fail("Transfert du fichier refusé (HTTP " + status + ").");
        }
        return {};
    }

    // Completion never fails the transfer once the file is accepted: its outcome is only logged.
    void complete() {
        const auto answer = send({.method = "POST",
                                  .url = uploader_ + "/complete?key=" + session_key_,
                                  .headers = {ajax()}});
        applog("tus : POST complete -> " +
               (answer ? net::status_text(answer->status) : answer.error()));
    }

    // The stored file's absolute path from the recent uploads, or `fallback` when it is not
    // found there.
    std::string media_reference(std::string_view stored_name, std::string fallback) {
        const auto answer =
            send({.method = "POST", .url = uploader_ + "/recent", .headers = {ajax()}});
        if (!answer) {
            applog("tus : action recent injoignable (" + answer.error() +
                   "), repli sur ~login/fichier");
            return fallback;
        }
        if (auto found = media_reference_from_recent(answer->text(), session_key_, stored_name)) {
            return std::move(*found);
        }
        applog("tus : chemin absolu introuvable dans recent, repli sur ~login/fichier");
        return fallback;
    }

  private:
    static net::Header ajax() { return {"X-Requested-With", "XMLHttpRequest"}; }

    // Every request of the transfer carries the password, the web session or the session key.
    Result<net::Response> send(net::Request request) {
        request.carries_credentials = true;
        return client_.send(request);
    }

    net::HttpClient client_;
    std::string base_url_;
    std::string uploader_;
    std::string session_key_;
};

}  // namespace

Result<std::string> CaClient::upload_media_tus(std::string_view filename, ByteSource& content,
                                               const UploadProgress& progress) {
    auto client = net::HttpClient::create({.timeout = request_timeout_, .cookie_store = true});
    if (!client) return fail("Initialisation HTTP impossible : " + client.error());
    MediaTransfer transfer(std::move(*client), base_url_);

    if (auto logged_in = transfer.log_in(login_, password_); !logged_in) {
        return fail(logged_in.error());
    }
    const std::uint64_t size = content.size();
    if (auto opened = transfer.open_session(size); !opened) return fail(opened.error());
    const std::string stored = stored_file_name(filename);
    const auto address = transfer.create_upload(stored, size);
    if (!address) return fail(address.error());
    ReportingSource reported(content, progress);
    if (auto sent = transfer.send_file(*address, reported); !sent) return fail(sent.error());
    if (progress.processing) progress.processing();
    transfer.complete();

    std::string media_ref =
        transfer.media_reference(stored, "~" + sanitize_user_dir(login_) + "/" + stored);
    applog("tus : terminé, media_ref = " + media_ref);
    return media_ref;
}

}  // namespace vantra::graphql
