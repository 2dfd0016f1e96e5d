// Finding the objects of an inventory number with what they hold, making the object and its
// representation, and removing an object that an upload made in vain.

#include "backend/server_names.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "graphql/answer_rules.hpp"
#include "graphql/graphql_v2_backend.hpp"

namespace vantra::graphql {

namespace {

// Sets the type of a new record; names no type when the code is empty.
std::string type_fragment(const std::string& type_code) {
    return type_code.empty() ? std::string() : "type: \"" + esc(type_code) + "\", ";
}

// The new record's identifier from the answer to an `add` mutation, or the errors it reports.
Result<std::int64_t> added_record_id(const nlohmann::json& answer) {
    if (auto errors = record_errors(answer, "add")) return fail(std::move(*errors));
    const auto id = first_id(answer, "add");
    if (!id) return fail(FailureKind::invalid_answer, "Aucun identifiant retourné par le serveur.");
    return *id;
}

}  // namespace

Result<std::vector<ObjectRecord>> GraphqlV2Backend::find_objects(std::string_view idno) {
    // The search would answer every object of the server.
    if (reads_as_every_object(idno)) {
        return fail(FailureKind::invalid_input, every_object_message(idno));
    }
    // The server's "EQ" ignores case and accents and reads "%" as a wildcard: only a hit whose
    // idno is the number byte for byte is that object. Its representations come with it.
    const std::string query =
        "query { find(table: \"ca_objects\", criteria: [{ name: \"ca_objects.idno\", operator: EQ, "
        "value: \"" +
        esc(idno) + "\" }], bundles: " + std::string(representation_bundles) +
        ") { count, result { id, idno, bundles { code, values { value } } } } }";
    const auto data = client_.call("Search", query);
    if (!data) return fail_within(data, "Recherche de l'objet " + text::quoted(idno) + " échouée");
    std::vector<ObjectRecord> exact;
    std::vector<std::string> near;
    for (ObjectRecord& record : object_records(*data)) {
        if (record.idno == idno) {
            exact.push_back(std::move(record));
        } else {
            near.push_back(record.idno.empty() ? "#" + std::to_string(record.id) : record.idno);
        }
    }
    // Only other numbers (case, accents, a wildcard): none of them is this object.
    if (exact.empty() && !near.empty()) {
        return fail(FailureKind::invalid_input, near_numbers_message(idno, near));
    }
    std::ranges::sort(exact, {}, &ObjectRecord::id);
    return exact;
}

Result<std::optional<ObjectRecord>> GraphqlV2Backend::read_object(std::int64_t object_id,
                                                                  std::string_view idno) {
    // Through the search by number: a deleted object is simply not found there, where the Item
    // service would answer a server error like any other.
    auto found = find_objects(idno);
    if (!found) return fail(found.error());
    for (ObjectRecord& record : *found) {
        if (record.id == object_id) return std::optional<ObjectRecord>(std::move(record));
    }
    return std::optional<ObjectRecord>{};
}

Result<std::int64_t> GraphqlV2Backend::create_object(const NewObject& request) {
    const std::string_view idno = request.idno;
    if (request.media) {
        return fail(FailureKind::internal,
                    "Une requête GraphQL ne peut pas créer un objet et y attacher un média.");
    }
    const std::string escaped = esc(idno);
    const std::string mutation =
        "mutation { add(table: \"ca_objects\", " + type_fragment(client_.account().object_type) +
        "idno: \"" + escaped + "\", bundles: [{ name: \"preferred_labels\", value: \"" + escaped +
        "\" }]) { id, idno, errors { code, message, bundle } } }";
    const std::string label = "Création de l'objet " + text::quoted(idno) + " échouée";
    const auto answer = client_.call("Edit", mutation);
    if (!answer) return fail_within(answer, label);
    auto id = added_record_id(*answer);
    if (!id) return fail_within(id, label);
    return id;
}

Result<std::int64_t> GraphqlV2Backend::attach(const AttachRequest& request) {
    // The file's own name goes with it, so that the server's editor shows it. The link is by the
    // object's id: its number may be carried by several objects.
    const std::string mutation =
        "mutation { add(table: \"ca_object_representations\", " +
        type_fragment(client_.account().representation_type) +
        "bundles: [{ name: \"preferred_labels\", value: \"" + esc(request.idno) +
        "\" }, { name: \"media\", value: \"" + esc(request.media->reference) +
        "\" }, { name: \"original_filename\", value: \"" + esc(request.filename) +
        "\" }], relationships: [{ target: \"ca_objects\", targetId: " +
        std::to_string(request.object_id) +
        " }]) { id, idno, errors { code, message, bundle }, warnings { code, message, bundle } } }";
    const std::string label =
        "Création de la représentation pour " + text::quoted(request.idno) + " échouée";
    const auto answer = client_.call("Edit", mutation, request.time_limit);
    if (!answer) return fail_within(answer, label);
    auto id = added_record_id(*answer);
    if (!id) return fail_within(id, label);
    // A warning means that the representation was made without all that was asked, such as its
    // link to the object: the file is not where the user expects it.
    if (auto warnings = record_warnings(*answer, "add")) {
        return fail(std::move(*warnings).within("Représentation #" + std::to_string(*id) +
                                                " créée de façon incomplète"));
    }
    return id;
}

// Deleted records stay on the server, flagged: services no longer list them.
Result<void> GraphqlV2Backend::delete_record(std::string_view table, std::int64_t id,
                                             const std::string& name, std::string_view deleted) {
    const std::string mutation = "mutation { delete(table: \"" + std::string(table) +
                                 "\", id: " + std::to_string(id) +
                                 ") { changed, errors { code, message, bundle } } }";
    const std::string label = "Suppression de " + name + " échouée";
    const auto answer = client_.call("Edit", mutation);
    if (!answer) return fail_within(answer, label);
    if (auto errors = record_errors(*answer, "delete")) {
        return fail(std::move(*errors).within(label));
    }
    applog("GraphQL : " + name + " " + std::string(deleted));
    return {};
}

Result<void> GraphqlV2Backend::delete_object(std::int64_t object_id) {
    return delete_record("ca_objects", object_id, "l'objet #" + std::to_string(object_id),
                         "supprimé");
}

Result<void> GraphqlV2Backend::delete_representation(std::int64_t representation_id) {
    return delete_record("ca_object_representations", representation_id,
                         "la représentation #" + std::to_string(representation_id), "supprimée");
}

}  // namespace vantra::graphql
