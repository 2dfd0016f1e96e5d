#include "backend/json_answer.hpp"

#include <string>

#include "common/json_access.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "net/status_text.hpp"

namespace vantra {

Result<JsonAnswer> read_json_answer(const Result<net::Response>& response, std::string_view label,
                                    std::string_view base_url) {
    const std::string prefix = std::string(label) + " : ";
    if (!response) {
        applog(prefix + "connexion impossible : " + response.error());
        return fail("Connexion impossible à " + std::string(base_url) + " : " + response.error());
    }
    const std::string status = net::status_text(response->status);
    const std::string text = response->text();
    // The beginning of an answer cut at the client's limit is no JSON, whatever it looks like.
    auto value = response->truncated ? std::nullopt : json_access::parse(text);
    if (!value) {
        applog(prefix + "HTTP " + status +
               ", réponse non-JSON : " + std::string(text::first_characters(text, 300)));
        return fail("Réponse invalide du serveur (HTTP " + status +
                    ") : vérifiez l'adresse de l'instance.");
    }
    applog(prefix + "HTTP " + status);
    return JsonAnswer{response->status, std::move(*value)};
}

}  // namespace vantra
