/*
 * Works out which web-service dialect a server speaks and builds the matching backend.
 * detect_dialect sends a GraphQL probe and, only when that answer is not recognised, a JSON API
 * login probe carrying the settings' credentials; each probe is logged and judged by its own
 * verdict function. When neither is recognised, the second probe's network failure kind picks the
 * error message. create_backend maps the dialect to its backend class, and make_backend chains the
 * two, keeping nothing between calls.
 */
#include "app/server_detection.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "backend/server_names.hpp"
#include "common/json_access.hpp"
#include "common/log.hpp"
#include "graphql/graphql_v2_backend.hpp"
#include "jsonapi/json_v17_backend.hpp"
#include "net/http_client.hpp"
#include "net/status_text.hpp"

namespace vantra {

namespace {

const char* verdict_text(bool verdict) {
    return verdict ? "true" : "false";
}

// What one probe learnt: whether the answer is of the dialect probed for, and why no answer came
// when none did.
struct ProbeOutcome {
    bool recognised = false;
    // Set only when the request got no response at all; failure then holds the client's
    // classification of that error.
    std::optional<std::string> network_error;
    net::FailureKind failure = net::FailureKind::none;
};

// Sends one probe and logs its outcome.
ProbeOutcome probe(net::HttpClient& client, const net::Request& request, const std::string& label,
                   const char* verdict_name, bool (*judge)(long, std::string_view)) {
    const auto response = client.send(request);
    if (!response) {
        applog(label + " : échec réseau : " + response.error());
        // last_failure is read right after the failed send, so it classifies this request's error.
        return {false, response.error(), client.last_failure()};
    }
    // The GraphQL judge ignores the status, so an error status with a GraphQL body still counts as
    // recognised.
    const bool verdict = judge(response->status, response->text());
    applog(label + " : HTTP " + net::status_text(response->status) + ", " + verdict_name + "=" +
           verdict_text(verdict));
    return {verdict, std::nullopt, net::FailureKind::none};
}

// Why neither dialect answered: no connection at all is told as such; an address that answers
// something else is no CollectiveAccess service.
std::string unrecognised_message(const ProbeOutcome& last) {
    // Only a network error of one of these three kinds gets its own message; an answer in the
    // wrong format, or any other failure, falls to the generic one.
    if (last.network_error && last.failure == net::FailureKind::certificate) {
        return "Certificat du serveur refusé : " + *last.network_error;
    }
    if (last.network_error && last.failure == net::FailureKind::unreachable) {
        return "Serveur injoignable : " + *last.network_error;
    }
    if (last.network_error && last.failure == net::FailureKind::redirect) {
        return "Adresse de l'instance refusée : " + *last.network_error;
    }
    return "Instance CollectiveAccess non reconnue à cette adresse (ni webservices GraphQL v2, ni "
           "API JSON v1.7). Vérifiez l'URL.";
}

}  // namespace

bool is_graphql_answer(std::string_view text) {
    const auto value = json_access::parse(text);
    if (!value || !value->is_object()) return false;
    // A "data" member of any value, null included, is enough.
    if (value->contains("data")) return true;
    const nlohmann::json* errors = json_access::member(*value, "errors");
    if (!errors || !errors->is_array()) return false;
    for (const nlohmann::json& error : *errors) {
        // One entry with a "message" member is enough; the others are not looked at.
        if (json_access::member(error, "message")) return true;
    }
    return false;
}

bool is_json_api_answer(std::string_view text) {
    const auto value = json_access::parse(text);
    return value && jsonapi::ok_flag(*value).has_value();
}

Result<CaVersion> detect_dialect(const Settings& settings) {
    const std::string base = normalize_base_url(settings.url);
    // Twenty seconds bound each probe, far below the 300-second default that create_backend gives
    // a backend's requests.
    auto client = net::HttpClient::create({.timeout = std::chrono::seconds(20)});
    if (!client) return fail("Initialisation HTTP impossible : " + client.error());

    const net::Request graphql_probe{
        .method = "POST",
        .url = base + "/service.php/Auth",
        .headers = {{"Content-Type", "application/json"}},
        .body = nlohmann::json{{"query", "query { __typename }"}}.dump()};
    const auto graphql_verdict = [](long, std::string_view text) {
        return is_graphql_answer(text);
    };
    const ProbeOutcome graphql =
        probe(*client, graphql_probe, "Sonde GraphQL (Auth)", "graphql", graphql_verdict);
    CaVersion dialect = CaVersion::graphql_v2;
    // A network failure of the GraphQL probe is not reported: the JSON probe runs anyway and only
    // its outcome shapes the error.
    if (!graphql.recognised) {
        // The JSON API's bare 401, its refusal of the credentials, identifies it as well.
        const auto json_verdict = [](long status, std::string_view text) {
            return jsonapi::is_credentials_refusal(status, text) || is_json_api_answer(text);
        };
        const net::Request json_probe{
            .method = "GET",
            .url = base + "/service.php/auth/login",
            .basic_auth = net::BasicCredentials{settings.login, settings.password}};
        const ProbeOutcome json =
            probe(*client, json_probe, "Sonde JSON v1 (auth/login)", "json_v1", json_verdict);
        if (!json.recognised) return fail(unrecognised_message(json));
        dialect = CaVersion::json_v17;
    }
    applog("Backend retenu : " + std::string(label(dialect)));
    return dialect;
}

Result<std::unique_ptr<Backend>> create_backend(CaVersion dialect, const Settings& settings,
                                                std::chrono::seconds request_timeout) {
    if (dialect == CaVersion::graphql_v2) {
        auto backend = graphql::GraphqlV2Backend::create(settings, request_timeout);
        if (!backend) return fail(backend.error());
        return std::unique_ptr<Backend>(std::move(*backend));
    }
    // Any dialect other than graphql_v2 builds the JSON v1.7 backend.
    auto backend = jsonapi::JsonV17Backend::create(settings, request_timeout);
    if (!backend) return fail(backend.error());
    return std::unique_ptr<Backend>(std::move(*backend));
}

Result<std::unique_ptr<Backend>> make_backend(const Settings& settings) {
    const auto dialect = detect_dialect(settings);
    if (!dialect) return fail(dialect.error());
    // The backend gets create_backend's default request timeout.
    return create_backend(*dialect, settings);
}

}  // namespace vantra
