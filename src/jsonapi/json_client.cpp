// Construction, the two layers of HTTP exchange and the login of the JSON API v1.7 backend.

#include <curl/curl.h>

#include "app/app_log.hpp"
#include "backend/server_names.hpp"
#include "common/json_access.hpp"
#include "common/text.hpp"
#include "jsonapi/json_v17_backend.hpp"
#include "net/status_text.hpp"

namespace vantra::jsonapi {

namespace {

std::string trimmed(std::string_view value) {
    return std::string(text::trim(value));
}

std::string without_trailing_slashes(std::string value) {
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string envelope_errors(const nlohmann::json& value) {
    const nlohmann::json* errors = json_access::member(value, "errors");
    std::string joined;
    bool any = false;
    if (errors && errors->is_array()) {
        for (const nlohmann::json& element : *errors) {
            if (!element.is_string()) continue;
            if (any) joined += " ; ";
            joined += element.get<std::string>();
            any = true;
        }
    }
    if (joined.empty()) return "erreur inconnue du serveur";
    return joined;
}

std::string urlencode_segment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_unreserved(byte)) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> url_host(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return std::nullopt;
    std::optional<std::string> host;
    char* part = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
        std::string text(part);
        if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
            text = text.substr(1, text.size() - 2);
        }
        if (!text.empty()) host = std::move(text);
    }
    curl_free(part);
    curl_url_cleanup(parsed);
    return host;
}

Result<std::unique_ptr<JsonV17Backend>> JsonV17Backend::create(
    const Settings& settings, std::chrono::seconds request_timeout) {
    auto client = net::HttpClient::create({.timeout = request_timeout});
    if (!client) return fail("Initialisation HTTP impossible : " + client.error());
    auto host = url_host(settings.url);
    if (!host) return fail("URL de l'instance invalide : hôte SFTP introuvable.");
    return std::unique_ptr<JsonV17Backend>(
        new JsonV17Backend(settings, std::move(*host), std::move(*client)));
}

JsonV17Backend::JsonV17Backend(const Settings& settings, std::string sftp_host,
                               net::HttpClient client)
    : base_url_(normalize_base_url(settings.url)),
      sftp_host_(std::move(sftp_host)),
      login_(settings.login),
      password_(settings.password),
      object_type_(trimmed(settings.object_type)),
      representation_type_(trimmed(settings.representation_type)),
      import_path_(without_trailing_slashes(trimmed(settings.import_path))),
      client_(std::move(client)) {}

sftp::SftpTarget JsonV17Backend::sftp_target() const {
    return {.host = sftp_host_,
            .port = 22,
            .user = login_,
            .password = password_,
            .timeout = std::chrono::seconds(20)};
}

bool is_credentials_refusal(long status, std::string_view body) {
    return status == 401 && body.empty();
}

Result<RawAnswer> JsonV17Backend::raw(std::string_view method, std::string_view path,
                                      const nlohmann::ordered_json* body) {
    net::Request request{.method = std::string(method),
                         .url = base_url_ + "/service.php/" + std::string(path),
                         .basic_auth = net::BasicCredentials{login_, password_}};
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }

    const std::string prefix = "JSON v1 " + std::string(path) + " : ";
    const auto response = client_.send(request);
    if (!response) {
        applog(prefix + "connexion impossible : " + response.error());
        return fail("Connexion impossible à " + base_url_ + " : " + response.error());
    }

    const std::string status = net::status_text(response->status);
    const std::string text = response->text();
    // A real server refuses the credentials with a bare 401: no body, so no envelope to read.
    if (is_credentials_refusal(response->status, text)) {
        applog(prefix + "HTTP " + status);
        return fail("Authentification refusée : vérifiez le login et le mot de passe.");
    }
    auto value = json_access::parse(text);
    if (!value) {
        applog(prefix + "HTTP " + status +
               ", réponse non-JSON : " + std::string(text::first_characters(text, 300)));
        return fail("Réponse invalide du serveur (HTTP " + status +
                    ") : vérifiez l'adresse de l'instance.");
    }
    applog(prefix + "HTTP " + status);
    return RawAnswer{response->status, std::move(*value)};
}

Result<nlohmann::json> JsonV17Backend::request(std::string_view method, std::string_view path,
                                               const nlohmann::ordered_json* body) {
    auto answer = raw(method, path, body);
    if (!answer) return fail(answer.error());
    const nlohmann::json* ok = json_access::member(answer->value, "ok");
    if (ok && ok->is_boolean() && !ok->get<bool>()) return fail(envelope_errors(answer->value));
    return std::move(answer->value);
}

Result<std::string> JsonV17Backend::login() {
    const auto answer = raw("GET", "auth/login");
    if (!answer) return fail(answer.error());
    const nlohmann::json* ok = json_access::member(answer->value, "ok");
    if (ok && ok->is_boolean() && ok->get<bool>()) return login_;
    return fail("Authentification refusée : vérifiez le login et le mot de passe.");
}

}  // namespace vantra::jsonapi
