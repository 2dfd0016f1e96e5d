/*
 * Turns one HTTP response into parsed JSON or a failure, and reads the server's error messages out
 * of a parsed answer. read_json_answer logs every outcome under the caller's label. It wraps a
 * transport failure in a connection sentence that names the base address, and it refuses a cut-off
 * or unparsable body as invalid_answer after logging an excerpt of that body. server_errors then
 * reads the errors member in whichever shape the server gave it and shortens the result to
 * excerpt_limit characters.
 */
#include "backend/json_answer.hpp"

#include <string>

#include "backend/failure_text.hpp"
#include "common/json_access.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "net/status_text.hpp"

namespace vantra {

namespace {

// How much of a server's message reaches the user and the log.
constexpr std::size_t excerpt_limit = 300;

}  // namespace

Result<JsonAnswer> read_json_answer(const Result<net::Response>& response, std::string_view label,
                                    std::string_view base_url) {
    const std::string prefix = std::string(label) + " : ";
    if (!response) {
        applog(prefix + "connexion impossible : " + explain(response.error()));
        // The transport failure is passed on with this sentence as its context rather than
        // replaced by it.
        return fail_within(response, "Connexion impossible à " + std::string(base_url));
    }
    const std::string status = net::status_text(response->status);
    const std::string text = response->text();
    // The beginning of an answer cut at the client's limit is no JSON, whatever it looks like.
    auto value = response->truncated ? std::nullopt : json_access::parse(text);
    if (!value) {
        applog(prefix + "HTTP " + status +
               ", réponse non-JSON : " + std::string(text::first_characters(text, excerpt_limit)));
        // Only the status reaches the user here; the body excerpt went to the log just above.
        return fail(FailureKind::invalid_answer, "Réponse invalide du serveur (HTTP " + status +
                                                     ") : vérifiez l'adresse de l'instance.");
    }
    applog(prefix + "HTTP " + status);
    return JsonAnswer{response->status, std::move(*value)};
}

// An errors object whose message is missing or empty gives nothing, not an empty string. In a
// list, any entry that is neither a string nor an object with a string message is skipped without
// notice.
std::optional<std::string> server_errors(const nlohmann::json& answer, std::string_view member) {
    const nlohmann::json* errors = json_access::member(answer, member);
    if (!errors) return std::nullopt;
    if (errors->is_object()) {
        auto message = json_access::string_at(*errors, "/message");
        if (!message || message->empty()) return std::nullopt;
        return text::excerpt(*message, excerpt_limit);
    }
    if (!errors->is_array()) return std::nullopt;
    std::string joined;
    for (const nlohmann::json& error : *errors) {
        const nlohmann::json* message =
            error.is_string() ? &error : json_access::member(error, "message");
        if (!message || !message->is_string()) continue;
        if (!joined.empty()) joined += " ; ";
        joined += message->get<std::string>();
        // The server's text goes into messages and the log: a readable length is enough.
        if (joined.size() > excerpt_limit * 4) break;
    }
    if (joined.empty()) return std::nullopt;
    return text::excerpt(joined, excerpt_limit);
}

}  // namespace vantra
