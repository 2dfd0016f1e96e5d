/*
 * Sends queries to the GraphQL services of one instance and keeps the session between them. call
 * logs in when no token is held, sends through post, and on session_expired renews the token once
 * (refresh token first, login after) and sends the query once more. post builds the request, reads
 * the JSON answer and passes it to judge_graphql_answer, logging any failure it reports. Values
 * put into query text, such as the login, password and refresh token, go through esc.
 */
#include "graphql/ca_client.hpp"

#include "backend/failure_text.hpp"
#include "backend/json_answer.hpp"
#include "common/json_access.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "graphql/answer_rules.hpp"

namespace vantra::graphql {

// Only these four characters change; every other byte, other control characters included, is
// copied as is. Example: a"b becomes a\"b.
std::string esc(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The constructor is private, so this is the only way to make a client; a failure to make the HTTP
// client is passed on.
Result<CaClient> CaClient::create(const Account& account, std::chrono::seconds request_timeout) {
    auto client = net::HttpClient::create({.timeout = request_timeout});
    if (!client) return fail(client.error());
    return CaClient(account, std::move(*client));
}

Result<nlohmann::json> CaClient::post(std::string_view service, std::string_view query,
                                      const std::string* token,
                                      std::optional<std::chrono::seconds> timeout) {
    net::Request request{.method = "POST",
                         .url = account_.base_url + "/service.php/" + std::string(service),
                         .headers = {{"Content-Type", "application/json"}},
                         .body = nlohmann::json{{"query", query}}.dump(),
                         .timeout = timeout};
    // Login and refresh pass no token, so they carry no Authorization header.
    if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
    request.carries_credentials = true;  // the password at login, the token after it

    const std::string label = "GraphQL " + std::string(service);
    // Failures from read_json_answer return before judging and are not logged here; only failures
    // reported by the answer itself are logged below.
    const auto answer = read_json_answer(http_.send(request), label, account_.base_url);
    if (!answer) return fail(answer.error());
    auto data = judge_graphql_answer(answer->value, answer->status);
    if (!data) applog(label + " : erreurs : " + explain(data.error()));
    return data;
}

Result<std::string> CaClient::login() {
    const std::string query = "query { login(username: \"" + esc(account_.login) +
                              "\", password: \"" + esc(account_.password) +
                              "\") { jwt, refresh, user { id, fname, lname, email } } }";
    // Counted before the request, so failed logins count too.
    ++logins_;
    // Both tokens are cleared first, so a failed login leaves none and the next call logs in
    // again.
    token_.clear();
    refresh_.clear();
    const auto data = post("Auth", query, nullptr, std::nullopt);
    if (!data) return fail_within(data, "Authentification échouée");

    auto token = json_access::string_at(*data, "/login/jwt");
    // An answer with no jwt string, e.g. a null login, is taken as refused credentials.
    if (!token) {
        return fail(FailureKind::credentials_refused,
                    "Authentification refusée : vérifiez le login, le mot de passe et le privilège "
                    "« can_use_graphql_services » de l'utilisateur.");
    }
    token_ = std::move(*token);
    // Without a refresh token, renew_token goes straight to a new login.
    refresh_ = json_access::string_at(*data, "/login/refresh").value_or("");
    const std::string fname = json_access::string_at(*data, "/login/user/fname").value_or("");
    const std::string lname = json_access::string_at(*data, "/login/user/lname").value_or("");
    // Example: fname "Ann" and no lname give "Ann"; both empty give "", and the login name is
    // shown instead.
    display_name_ = std::string(text::trim(fname + " " + lname));
    if (display_name_.empty()) display_name_ = account_.login;
    return display_name_;
}

// The refresh token gives a new access token until it expires itself (a day after the login);
// a new login then takes over.
Result<void> CaClient::renew_token() {
    // Any failure of the refresh, network, errors or an answer without jwt, falls through to a
    // login; a successful refresh keeps the old refresh token.
    if (!refresh_.empty()) {
        const auto data =
            post("Auth", "query { refresh(token: \"" + esc(refresh_) + "\") { jwt } }", nullptr,
                 std::nullopt);
        if (data) {
            if (auto token = json_access::string_at(*data, "/refresh/jwt")) {
                applog("GraphQL : jeton d'accès renouvelé");
                token_ = std::move(*token);
                return {};
            }
        }
        applog("GraphQL : jeton de renouvellement refusé, nouvelle connexion");
    }
    if (auto logged_in = login(); !logged_in) return fail(logged_in.error());
    return {};
}

Result<nlohmann::json> CaClient::call(std::string_view service, std::string_view query,
                                      std::optional<std::chrono::seconds> timeout) {
    // Logs in only when no token is held; a token the server no longer takes is found by the post
    // below.
    if (token_.empty()) {
        if (auto logged_in = login(); !logged_in) return fail(logged_in.error());
    }
    auto data = post(service, query, &token_, timeout);
    // Only session_expired leads to renewal; the second answer is returned as it is, so a second
    // expiry is not retried.
    if (data || data.error().kind != FailureKind::session_expired) return data;
    applog("GraphQL : jeton d'accès expiré");
    if (auto renewed = renew_token(); !renewed) return fail(renewed.error());
    return post(service, query, &token_, timeout);
}

}  // namespace vantra::graphql
