/*
 * Builds the GraphQL v2 backend from an account, logs in to the services and checks that the
 * account may use them, and hands files to the web media uploader. The services client is made
 * before the uploader, both share the request timeout, and the first failure stops construction.
 */
#include "graphql/graphql_v2_backend.hpp"

namespace vantra::graphql {

Result<std::unique_ptr<GraphqlV2Backend>> GraphqlV2Backend::create(const Account& account,
                                                                   Options options) {
    auto client = CaClient::create(account, options.request_timeout);
    if (!client) return fail(client.error());
    auto uploader = MediaUploader::create(account, options.request_timeout, options.retry);
    if (!uploader) return fail(uploader.error());
    return std::unique_ptr<GraphqlV2Backend>(
        new GraphqlV2Backend(std::move(*client), std::move(*uploader)));
}

Result<std::string> GraphqlV2Backend::login() {
    auto name = client_.login();
    if (!name) return name;
    // A server gives a token also to an account without the GraphQL privilege, and then refuses
    // every other call: one authenticated call tells whether the account can do anything.
    const auto allowed =
        client_.call("Schema", "query { types(table: \"ca_objects\") { types { code } } }");
    if (!allowed) {
        Failure failure = allowed.error();
        // Only a server refusal becomes a missing privilege; a cut or any other failure keeps its
        // own kind.
        if (failure.kind == FailureKind::refused_by_server) {
            failure.kind = FailureKind::privilege_missing;
        }
        return fail(std::move(failure).within(
            "Accès aux services GraphQL refusé (vérifiez le privilège « can_use_graphql_services » "
            "de l'utilisateur)"));
    }
    return name;
}

Result<StoredMedia> GraphqlV2Backend::send_media(std::string_view filename, ByteSource& content,
                                                 TransferState& transfer,
                                                 const UploadProgress& progress) {
    // The caller keeps `transfer`: passing the same one again after a cut lets the uploader resume
    // at the server's offset instead of starting anew.
    return uploader_.send(filename, content, transfer, progress);
}

}  // namespace vantra::graphql
