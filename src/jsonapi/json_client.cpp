// Construction, the two layers of HTTP exchange, the login and the type lists of the JSON API
// v1.7 backend.

#include "backend/failure_text.hpp"
#include "common/json_access.hpp"
#include "common/log.hpp"
#include "jsonapi/json_v17_backend.hpp"
#include "net/status_text.hpp"

namespace vantra::jsonapi {

namespace {

// Answers the member's text only when it exists, is a string and is not empty, so a number or ""
// falls through to the callers' value_or fallbacks.
std::optional<std::string> non_empty_string(const nlohmann::json& value, std::string_view name) {
    const nlohmann::json* found = json_access::member(value, name);
    if (!found || !found->is_string()) return std::nullopt;
    std::string text = found->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

// The one failure for refused credentials, shared by raw's bare 401 and by a login whose "ok" is
// not true.
std::unexpected<Failure> credentials_refused() {
    return fail(FailureKind::credentials_refused,
                "Authentification refusée : vérifiez le login et le mot de passe.");
}

}  // namespace

// Callers rely on the three outcomes: request and look_up_item compare with false, so an answer
// with no boolean "ok" passes as success, while login compares with true, so the same answer is a
// refusal.
std::optional<bool> ok_flag(const nlohmann::json& answer) {
    const nlohmann::json* ok = json_access::member(answer, "ok");
    if (!ok || !ok->is_boolean()) return std::nullopt;
    return ok->get<bool>();
}

// Only a 401 whose body has zero bytes counts; a 401 with any body, even white space, goes on to
// read_json_answer.
bool is_credentials_refusal(long status, std::string_view body) {
    return status == 401 && body.empty();
}

// A failure to create the HTTP client is passed on; the constructor is private, so this is the way
// a backend is built.
Result<std::unique_ptr<JsonV17Backend>> JsonV17Backend::create(const Account& account,
                                                               Options options) {
    auto client = net::HttpClient::create({.timeout = options.request_timeout});
    if (!client) return fail(client.error());
    return std::unique_ptr<JsonV17Backend>(
        new JsonV17Backend(account, options, std::move(*client)));
}

// The SSH password is the account's HTTP password; the step limit follows the HTTP request timeout
// (300 s by default), while the other timeout stays at 20 s.
sftp::SftpTarget JsonV17Backend::sftp_target() const {
    return {.host = account_.host,
            .port = 22,
            .user = account_.login,
            .password = account_.password,
            .timeout = std::chrono::seconds(20),
            .step_limit = options_.request_timeout};
}

Result<JsonAnswer> JsonV17Backend::raw(std::string_view method, std::string_view path,
                                       const nlohmann::ordered_json* body,
                                       std::optional<std::chrono::seconds> timeout) {
    // The path is appended as given, with no encoding here, and every request carries the
    // account's Basic credentials.
    net::Request request{.method = std::string(method),
                         .url = account_.base_url + "/service.php/" + std::string(path),
                         .basic_auth = net::BasicCredentials{account_.login, account_.password},
                         .timeout = timeout};
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        // Compact output with non-ASCII kept as UTF-8; invalid UTF-8 in a value is replaced with
        // U+FFFD instead of making dump throw.
        request.body = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }

    const std::string label = "JSON v1 " + std::string(path);
    const auto response = client_.send(request);
    // A real server refuses the credentials with a bare 401: no body, so no envelope to read.
    if (response && is_credentials_refusal(response->status, response->body)) {
        applog(label + " : HTTP " + net::status_text(response->status));
        return credentials_refused();
    }
    return read_json_answer(response, label, account_.base_url);
}

Result<nlohmann::json> JsonV17Backend::request(std::string_view method, std::string_view path,
                                               const nlohmann::ordered_json* body,
                                               std::optional<std::chrono::seconds> timeout) {
    auto answer = raw(method, path, body, timeout);
    if (!answer) return fail(answer.error());
    // Compared with false, so only an explicit "ok": false is refused; when the server gives no
    // errors, the detail is a generic text.
    if (ok_flag(answer->value) == false) {
        return fail(FailureKind::refused_by_server, {},
                    server_errors(answer->value).value_or("erreur inconnue du serveur"));
    }
    return std::move(answer->value);
}

Result<std::string> JsonV17Backend::login() {
    const auto answer = raw("GET", "auth/login");
    if (!answer) return fail(answer.error());
    // Success needs an explicit "ok": true and answers the account's own login as the user's name.
    if (ok_flag(answer->value) == true) return account_.login;
    return credentials_refused();
}

Result<std::vector<TypeInfo>> JsonV17Backend::list_types(std::string_view table) {
    // The table goes into the path unencoded, after "model/".
    const auto answer = request("GET", "model/" + std::string(table));
    if (!answer) {
        applog("list_types " + std::string(table) + " (v1.7) : " + explain(answer.error()));
        // Refused credentials are no empty list: the settings form would say "types chargés".
        if (answer.error().kind == FailureKind::credentials_refused) return fail(answer.error());
        // Any other failure, already logged above, gives an empty list, as the header promises.
        return std::vector<TypeInfo>{};
    }
    std::vector<TypeInfo> types;
    // An answer that is not an object, such as an array, also gives an empty list, with nothing
    // logged.
    if (!answer->is_object()) return types;
    // nlohmann::json keeps object members sorted by the bytes of their keys.
    for (const auto& [key, member] : answer->items()) {
        if (key == "ok") continue;
        const nlohmann::json* info = json_access::member(member, "type_info");
        if (!info) continue;
        // The code is the type's idno when it is non-empty text, else the member's key; the name
        // is display_label, else the code. Example: key "image" with idno "" and display_label
        // "Image" gives code "image" and name "Image".
        std::string code = non_empty_string(*info, "idno").value_or(key);
        // Reached only when the idno is missing or empty and the key itself is "".
        if (code.empty()) continue;
        std::string name = non_empty_string(*info, "display_label").value_or(code);
        types.push_back({std::move(code), std::move(name)});
    }
    return types;
}

}  // namespace vantra::jsonapi
