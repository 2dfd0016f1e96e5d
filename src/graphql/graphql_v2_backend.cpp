#include "graphql/graphql_v2_backend.hpp"

namespace vantra::graphql {

Result<std::unique_ptr<GraphqlV2Backend>> GraphqlV2Backend::create(
    const Settings& settings, std::chrono::seconds request_timeout) {
    auto client = CaClient::create(settings, request_timeout);
    if (!client) return fail(client.error());
    return std::unique_ptr<GraphqlV2Backend>(new GraphqlV2Backend(std::move(*client)));
}

Result<std::string> GraphqlV2Backend::login() {
    auto session = client_.login();
    if (!session) return fail(session.error());
    // A server gives a token also to an account without the GraphQL privilege, and then refuses
    // every other call: one authenticated call tells whether the account can do anything.
    const auto allowed = client_.graphql(
        "Schema", "query { types(table: \"ca_objects\") { types { code } } }", session->token);
    if (!allowed) {
        return fail(
            "Accès aux services GraphQL refusé (vérifiez le privilège « can_use_graphql_services » "
            "de l'utilisateur) : " +
            allowed.error());
    }
    return std::move(session->display_name);
}

}  // namespace vantra::graphql
