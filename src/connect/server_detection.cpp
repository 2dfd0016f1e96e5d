/*
 * Works out which of two service dialects answers at an account's address, and builds the backend
 * that speaks it. detect_dialect sends a GraphQL POST to Auth first and, only when that answer is
 * not recognised, a GET with basic credentials to the JSON API's login; each goes through probe,
 * which logs the HTTP status and the verdict. When neither is recognised, unrecognised turns the
 * second probe's outcome into the failure returned. make_backend chains detection and
 * create_backend, which maps BackendOptions onto each backend's own options.
 */
#include "connect/server_detection.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "backend/failure_text.hpp"
#include "common/json_access.hpp"
#include "common/log.hpp"
#include "graphql/graphql_v2_backend.hpp"
#include "jsonapi/json_v17_backend.hpp"
#include "net/http_client.hpp"
#include "net/status_text.hpp"

namespace vantra {

namespace {

// Written after the verdict's name in the log, e.g. "graphql=true".
const char* verdict_text(bool verdict) {
    return verdict ? "true" : "false";
}

// What one probe learnt: whether the answer is of the dialect probed for, and why no answer came
// when none did.
struct ProbeOutcome {
    // False with a failure means no answer came at all; false without one means an answer came but
    // was of another dialect.
    bool recognised = false;
    std::optional<Failure> failure;
};

// Sends one probe and logs its outcome.
ProbeOutcome probe(net::HttpClient& client, const net::Request& request, const std::string& label,
                   const char* verdict_name, bool (*judge)(long, std::string_view)) {
    // No status check here: the judge sees the status and text of any answer, so an HTTP error
    // answer such as the JSON API's 401 can still identify a dialect.
    const auto response = client.send(request);
    if (!response) {
        applog(label + " : échec réseau : " + explain(response.error()));
        // The network failure is kept so that unrecognised can report its kind.
        return {false, response.error()};
    }
    const bool verdict = judge(response->status, response->text());
    applog(label + " : HTTP " + net::status_text(response->status) + ", " + verdict_name + "=" +
           verdict_text(verdict));
    return {verdict, std::nullopt};
}

// Why neither dialect answered: no connection at all is told as such; an address that answers
// something else is no CollectiveAccess service.
std::unexpected<Failure> unrecognised(const ProbeOutcome& last) {
    // Only the outcome given is read; detect_dialect passes the JSON probe's, so a network failure
    // of the GraphQL probe is never reported.
    if (last.failure) {
        const FailureKind kind = last.failure->kind;
        if (kind == FailureKind::tls_refused) {
            return fail(last.failure->within("Certificat du serveur refusé"));
        }
        if (kind == FailureKind::unreachable) {
            return fail(last.failure->within("Serveur injoignable"));
        }
        if (kind == FailureKind::redirect_refused) {
            return fail(last.failure->within("Adresse de l'instance refusée"));
        }
    }
    // Any other failure kind, or an answer of the wrong shape, ends here.
    return fail(FailureKind::not_found,
                "Instance CollectiveAccess non reconnue à cette adresse (ni webservices GraphQL "
                "v2, ni API JSON v1.7). Vérifiez l'URL.");
}

}  // namespace

// A "data" member of any value is enough; otherwise an "errors" array must hold an entry with
// "message". Example: {"errors":[{"message":"x"}]} gives true, {"errors":[]} gives false, a
// top-level array gives false.
bool is_graphql_answer(std::string_view text) {
    const auto value = json_access::parse(text);
    if (!value || !value->is_object()) return false;
    if (value->contains("data")) return true;
    const nlohmann::json* errors = json_access::member(*value, "errors");
    if (!errors || !errors->is_array()) return false;
    for (const nlohmann::json& error : *errors) {
        if (json_access::member(error, "message")) return true;
    }
    return false;
}

bool is_json_api_answer(std::string_view text) {
    const auto value = json_access::parse(text);
    // Recognised exactly when jsonapi::ok_flag yields a value; the text must parse as JSON first.
    return value && jsonapi::ok_flag(*value).has_value();
}

Result<CaVersion> detect_dialect(const Account& account) {
    const std::string& base = account.base_url;
    // The probes use their own 20-second timeout, not options.request_timeout, and share this one
    // client.
    auto client = net::HttpClient::create({.timeout = std::chrono::seconds(20)});
    if (!client) return fail(client.error());

    // Only __typename is asked, so no credentials are sent to the GraphQL probe; the account's
    // login and password go only with the JSON probe.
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
    // Stays GraphQL unless the first probe failed to recognise and the second one did.
    CaVersion dialect = CaVersion::graphql_v2;
    if (!graphql.recognised) {
        // The JSON API's bare 401, its refusal of the credentials, identifies it as well.
        const auto json_verdict = [](long status, std::string_view text) {
            return jsonapi::is_credentials_refusal(status, text) || is_json_api_answer(text);
        };
        const net::Request json_probe{
            .method = "GET",
            .url = base + "/service.php/auth/login",
            .basic_auth = net::BasicCredentials{account.login, account.password}};
        const ProbeOutcome json =
            probe(*client, json_probe, "Sonde JSON v1 (auth/login)", "json_v1", json_verdict);
        if (!json.recognised) return unrecognised(json);
        dialect = CaVersion::json_v17;
    }
    applog("Backend retenu : " + std::string(label(dialect)));
    return dialect;
}

// The same three option values reach both backends: nested under retry for GraphQL, flat for the
// JSON API.
Result<std::unique_ptr<Backend>> create_backend(CaVersion dialect, const Account& account,
                                                const BackendOptions& options) {
    if (dialect == CaVersion::graphql_v2) {
        auto backend = graphql::GraphqlV2Backend::create(
            account, {.request_timeout = options.request_timeout,
                      .retry = {.attempts = options.transfer_attempts,
                                .first_delay = options.first_retry_delay}});
        if (!backend) return fail(backend.error());
        return std::unique_ptr<Backend>(std::move(*backend));
    }
    auto backend =
        jsonapi::JsonV17Backend::create(account, {.request_timeout = options.request_timeout,
                                                  .transfer_attempts = options.transfer_attempts,
                                                  .first_retry_delay = options.first_retry_delay});
    if (!backend) return fail(backend.error());
    return std::unique_ptr<Backend>(std::move(*backend));
}

Result<std::unique_ptr<Backend>> make_backend(const Account& account,
                                              const BackendOptions& options) {
    // A detection failure is passed on unchanged and no backend is built.
    const auto dialect = detect_dialect(account);
    if (!dialect) return fail(dialect.error());
    return create_backend(*dialect, account, options);
}

}  // namespace vantra
