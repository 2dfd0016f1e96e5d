// Construction, the two layers of HTTP exchange and the login of the JSON API v1.7 backend.

#include "backend/json_answer.hpp"
#include "backend/server_names.hpp"
#include "common/json_access.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "jsonapi/json_v17_backend.hpp"
#include "net/status_text.hpp"
#include "net/urls.hpp"

namespace vantra::jsonapi {

namespace {

std::string trimmed(std::string_view value) {
    return std::string(text::trim(value));
}

std::string without_trailing_slashes(std::string value) {
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

}  // namespace

std::optional<bool> ok_flag(const nlohmann::json& answer) {
    const nlohmann::json* ok = json_access::member(answer, "ok");
    if (!ok || !ok->is_boolean()) return std::nullopt;
    return ok->get<bool>();
}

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
            if (joined.size() > 4 * 300) break;  // enough for the excerpt below
        }
    }
    // A fatal error of the server (its database down, say) comes as one object, not a list.
    if (!any && errors) {
        if (auto message = json_access::string_at(*errors, "/message");
            message && !message->empty()) {
            return text::excerpt(*message);
        }
    }
    if (joined.empty()) return "erreur inconnue du serveur";
    return text::excerpt(joined);  // the server's text, cut to a readable length
}

Result<std::unique_ptr<JsonV17Backend>> JsonV17Backend::create(
    const Settings& settings, std::chrono::seconds request_timeout) {
    auto client = net::HttpClient::create({.timeout = request_timeout});
    if (!client) return fail("Initialisation HTTP impossible : " + client.error());
    auto host = net::url_host(settings.url);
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

Result<JsonAnswer> JsonV17Backend::raw(std::string_view method, std::string_view path,
                                       const nlohmann::ordered_json* body) {
    net::Request request{.method = std::string(method),
                         .url = base_url_ + "/service.php/" + std::string(path),
                         .basic_auth = net::BasicCredentials{login_, password_}};
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }

    const std::string label = "JSON v1 " + std::string(path);
    const auto response = client_.send(request);
    // A real server refuses the credentials with a bare 401: no body, so no envelope to read.
    if (response && is_credentials_refusal(response->status, response->body)) {
        applog(label + " : HTTP " + net::status_text(response->status));
        return fail(std::string(credentials_refused));
    }
    return read_json_answer(response, label, base_url_);
}

Result<nlohmann::json> JsonV17Backend::request(std::string_view method, std::string_view path,
                                               const nlohmann::ordered_json* body) {
    auto answer = raw(method, path, body);
    if (!answer) return fail(answer.error());
    if (ok_flag(answer->value) == false) return fail(envelope_errors(answer->value));
    return std::move(answer->value);
}

Result<std::string> JsonV17Backend::login() {
    const auto answer = raw("GET", "auth/login");
    if (!answer) return fail(answer.error());
    if (ok_flag(answer->value) == true) return login_;
    return fail(std::string(credentials_refused));
}

}  // namespace vantra::jsonapi
