// Finding or creating the object of an inventory number and attaching the uploaded file to it.

#include "backend/server_names.hpp"
#include "common/json_access.hpp"
#include "common/text.hpp"
#include "graphql/answer_rules.hpp"
#include "graphql/graphql_v2_backend.hpp"

namespace vantra::graphql {

namespace {

// Sets the type of a new record; names no type when the code is empty.
std::string type_fragment(const std::string& type_code) {
    return type_code.empty() ? std::string() : "type: \"" + esc(type_code) + "\", ";
}

// Judges the answer to an `add` mutation: the request, then the errors it reports, then the new
// record's identifier. `label` names the operation in the messages.
Result<std::int64_t> added_record_id(const Result<nlohmann::json>& answer,
                                     const std::string& label) {
    if (!answer) return fail(label + " échouée : " + answer.error());
    if (auto errors = check_record_errors(*answer, "add", label)) return fail(std::move(*errors));
    const auto id = first_id(*answer, "add");
    if (!id) return fail(label + " : aucun identifiant retourné.");
    return *id;
}

}  // namespace

Result<std::optional<std::int64_t>> CaClient::find_object_by_idno(std::string_view idno,
                                                                  const std::string& token) {
    const std::string query =
        "query { find(table: \"ca_objects\", criteria: [{ name: \"ca_objects.idno\", operator: EQ, "
        "value: \"" +
        esc(idno) + "\" }]) { count, result { id } } }";
    const auto data = graphql("Search", query, token);
    if (!data) {
        return fail("Recherche de l'objet " + text::quoted(idno) + " échouée : " + data.error());
    }
    return json_access::int64_at(*data, "/find/result/0/id");
}

Result<std::int64_t> CaClient::create_object(std::string_view idno, const std::string& token) {
    const std::string escaped = esc(idno);
    const std::string mutation = "mutation { add(table: \"ca_objects\", " +
                                 type_fragment(object_type_) + "idno: \"" + escaped +
                                 "\", bundles: [{ name: \"preferred_labels\", value: \"" + escaped +
                                 "\" }]) { id, idno, errors { code, message, bundle } } }";
    return added_record_id(graphql("Edit", mutation, token),
                           "Création de l'objet " + text::quoted(idno));
}

Result<std::int64_t> CaClient::add_representation(std::string_view idno, std::string_view media,
                                                  std::int64_t object_id,
                                                  const std::string& token) {
    const std::string mutation =
        "mutation { add(table: \"ca_object_representations\", " +
        type_fragment(representation_type_) + "bundles: [{ name: \"preferred_labels\", value: \"" +
        esc(idno) + "\" }, { name: \"media\", value: \"" + esc(media) +
        "\" }], relationships: [{ target: \"ca_objects\", targetId: " + std::to_string(object_id) +
        " }]) { id, idno, errors { code, message, bundle }, warnings { code, message, bundle } } }";
    return added_record_id(graphql("Edit", mutation, token),
                           "Création de la représentation pour " + text::quoted(idno));
}

Result<UploadResult> GraphqlV2Backend::upload(std::string_view idno, std::string_view filename,
                                              std::span<const std::byte> data) {
    const auto session = client_.login();
    if (!session) return fail(session.error());

    const auto found = client_.find_object_by_idno(idno, session->token);
    if (!found) return fail(found.error());

    UploadResult result{.idno = std::string(idno), .version = CaVersion::graphql_v2};
    if (*found) {
        result.object_id = **found;
        result.object_created = false;
    } else {
        const auto created = client_.create_object(idno, session->token);
        if (!created) return fail(created.error());
        result.object_id = *created;
        result.object_created = true;
    }

    const auto media = client_.upload_media_tus(filename, data);
    if (!media) return fail(media.error());

    const auto representation =
        client_.add_representation(idno, *media, result.object_id, session->token);
    if (!representation) return fail(representation.error());
    result.representation_id = *representation;
    result.editor_url = editor_url(client_.base_url(), result.object_id);
    return result;
}

}  // namespace vantra::graphql
