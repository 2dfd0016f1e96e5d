#include "graphql/ca_client.hpp"

#include "backend/json_answer.hpp"
#include "backend/server_names.hpp"
#include "common/json_access.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "graphql/answer_rules.hpp"
#include "net/status_text.hpp"

namespace vantra::graphql {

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

Result<CaClient> CaClient::create(const Settings& settings, std::chrono::seconds request_timeout) {
    auto client = net::HttpClient::create({.timeout = request_timeout});
    if (!client) return fail("Initialisation HTTP impossible : " + client.error());
    return CaClient(settings, request_timeout, std::move(*client));
}

CaClient::CaClient(const Settings& settings, std::chrono::seconds request_timeout,
                   net::HttpClient client)
    : base_url_(normalize_base_url(settings.url)),
      login_(settings.login),
      password_(settings.password),
      object_type_(text::trim(settings.object_type)),
      representation_type_(text::trim(settings.representation_type)),
      request_timeout_(request_timeout),
      http_client_(std::move(client)) {}

Result<nlohmann::json> CaClient::graphql(std::string_view service, std::string_view query,
                                         const std::optional<std::string>& token) {
    net::Request request{.method = "POST",
                         .url = base_url_ + "/service.php/" + std::string(service),
                         .headers = {{"Content-Type", "application/json"}},
                         .body = nlohmann::json{{"query", query}}.dump()};
    if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
    request.carries_credentials = true;  // the password at login, the token after it

    const std::string label = "GraphQL " + std::string(service);
    const auto answer = read_json_answer(http_client_.send(request), label, base_url_);
    if (!answer) return fail(answer.error());

    const GraphqlVerdict verdict = judge_graphql_answer(answer->value, answer->status);
    if (verdict.errors) {
        applog(label + " : erreurs : " + *verdict.errors);
        return fail(*verdict.errors);
    }
    if (verdict.data) return *verdict.data;
    if (verdict.missing_data) return fail("Réponse GraphQL sans données.");
    return fail("Erreur HTTP " + net::status_text(answer->status) +
                " du serveur CollectiveAccess.");
}

Result<LoginResult> CaClient::login() {
    const std::string query = "query { login(username: \"" + esc(login_) + "\", password: \"" +
                              esc(password_) +
                              "\") { jwt, refresh, user { id, fname, lname, email } } }";
    const auto data = graphql("Auth", query);
    if (!data) return fail("Authentification échouée : " + data.error());

    auto token = json_access::string_at(*data, "/login/jwt");
    if (!token) {
        return fail(
            "Authentification refusée : vérifiez le login, le mot de passe et le privilège "
            "« can_use_graphql_services » de l'utilisateur.");
    }
    const std::string fname = json_access::string_at(*data, "/login/user/fname").value_or("");
    const std::string lname = json_access::string_at(*data, "/login/user/lname").value_or("");
    std::string display_name(text::trim(fname + " " + lname));
    if (display_name.empty()) display_name = login_;
    return LoginResult{std::move(*token), std::move(display_name)};
}

}  // namespace vantra::graphql
