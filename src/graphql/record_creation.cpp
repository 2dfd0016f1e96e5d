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
    // The server's "EQ" ignores case and accents and reads "%" as a wildcard: only a hit whose
    // idno is the number byte for byte is that object.
    const std::string query =
        "query { find(table: \"ca_objects\", criteria: [{ name: \"ca_objects.idno\", operator: EQ, "
        "value: \"" +
        esc(idno) + "\" }]) { count, result { id, idno } } }";
    const auto data = graphql("Search", query, token);
    if (!data) {
        return fail("Recherche de l'objet " + text::quoted(idno) + " échouée : " + data.error());
    }
    const std::vector<ObjectHit> hits = object_hits(*data);
    for (const ObjectHit& hit : hits) {
        if (hit.idno == idno) return std::optional<std::int64_t>(hit.id);
    }
    if (hits.empty()) return std::optional<std::int64_t>{};
    // Only other numbers (case, accents, a wildcard): none of them is this object.
    std::vector<std::string> numbers;
    for (const ObjectHit& hit : hits) {
        numbers.push_back(hit.idno ? *hit.idno : "#" + std::to_string(hit.id));
    }
    return fail(near_numbers_message(idno, numbers));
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
                                                  std::string_view original_filename,
                                                  std::int64_t object_id,
                                                  const std::string& token) {
    // The file's own name goes with it, so that the server's editor shows it.
    const std::string mutation =
        "mutation { add(table: \"ca_object_representations\", " +
        type_fragment(representation_type_) + "bundles: [{ name: \"preferred_labels\", value: \"" +
        esc(idno) + "\" }, { name: \"media\", value: \"" + esc(media) +
        "\" }, { name: \"original_filename\", value: \"" + esc(original_filename) +
        "\" }], relationships: [{ target: \"ca_objects\", targetId: " + std::to_string(object_id) +
        " }]) { id, idno, errors { code, message, bundle }, warnings { code, message, bundle } } }";
    const std::string label = "Création de la représentation pour " + text::quoted(idno);
    const auto answer = graphql("Edit", mutation, token);
    const auto id = added_record_id(answer, label);
    if (!id) return fail(id.error());
    // A warning means that the representation was made without all that was asked, such as its
    // link to the object (deleted meanwhile): the file is not where the user expects it.
    if (auto warnings = check_record_warnings(
            *answer, "add", label + " incomplète (représentation #" + std::to_string(*id) + ")")) {
        return fail(std::move(*warnings));
    }
    return *id;
}

Result<UploadResult> GraphqlV2Backend::upload(std::string_view idno, std::string_view filename,
                                              ByteSource& content, const UploadProgress& progress) {
    // The search would answer every object of the server.
    if (reads_as_every_object(idno)) return fail(every_object_message(idno));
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

    const auto media = client_.upload_media_tus(filename, content, progress);
    if (!media) return fail(media.error());

    const auto representation =
        client_.add_representation(idno, *media, filename, result.object_id, session->token);
    if (!representation) return fail(representation.error());
    result.representation_id = *representation;
    result.editor_url = editor_url(client_.base_url(), result.object_id);
    return result;
}

}  // namespace vantra::graphql
