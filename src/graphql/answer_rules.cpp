/*
 * Reads the parts of GraphQL answers that the backend needs, without sending anything.
 * judge_graphql_answer is the gate: it turns a whole answer and its HTTP status into the "data"
 * member or a Failure, and the other functions read from that data the lists of types, the errors
 * and warnings of one record, object records with their representations, and the ids of records
 * made. A missing or mistyped member gives an empty result or nullopt, not a failure. The helpers
 * find a bundle by its code or by its place and parse ids that come as strings.
 */
#include "graphql/answer_rules.hpp"

#include <algorithm>
#include <charconv>

#include "backend/json_answer.hpp"
#include "common/json_access.hpp"
#include "common/text.hpp"
#include "net/status_text.hpp"

namespace vantra::graphql {

using json_access::member;
using json_access::string_at;

namespace {

// Whether an answer's errors say that the access token has expired.
bool token_expired(const nlohmann::json& errors) {
    // An expiredToken member at the top of an error is looked at before one under "extensions";
    // only a JSON boolean true counts, not the string "true".
    if (!errors.is_array()) return false;
    for (const auto& error : errors) {
        const auto* flag = member(error, "expiredToken");
        if (!flag) {
            const auto* extensions = member(error, "extensions");
            flag = extensions ? member(*extensions, "expiredToken") : nullptr;
        }
        if (flag && flag->is_boolean() && flag->get<bool>()) return true;
    }
    return false;
}

// The values of one bundle of an item, in order.
std::vector<std::string> bundle_values(const nlohmann::json& bundle) {
    std::vector<std::string> values;
    const auto* list = member(bundle, "values");
    if (!list || !list->is_array()) return values;
    // An entry without a string "value" gives "", so the list keeps one element per entry.
    for (const auto& entry : *list) values.push_back(string_at(entry, "/value").value_or(""));
    return values;
}

// The bundle of an item for `field` (the part of a bundle name after its last "."): by its code
// when the server names it, else by its place among the bundles asked for.
const nlohmann::json* bundle_for(const nlohmann::json& bundles, std::string_view field,
                                 std::size_t place) {
    for (const auto& bundle : bundles) {
        const std::string code = string_at(bundle, "/code").value_or("");
        // The "." is required before the suffix: "md5" matches "ca_object_representations.md5" and
        // "md5", but not "file_md5".
        if (!code.empty() && (code == field || code.ends_with("." + std::string(field)))) {
            return &bundle;
        }
    }
    // The place is used only when that bundle has no code, so a bundle coded for another field is
    // never taken by position.
    if (place < bundles.size() && string_at(bundles[place], "/code").value_or("").empty()) {
        return &bundles[place];
    }
    return nullptr;
}

// A record id written as decimal digits (bundle values are strings).
std::optional<std::int64_t> positive_number(std::string_view text) {
    std::int64_t number = 0;
    // The whole text must be digits: "12a", "", "+5" and values too large for int64 give nullopt,
    // as do "0" and "-3" through the check below.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < 1) return std::nullopt;
    return number;
}

}  // namespace

Result<nlohmann::json> judge_graphql_answer(const nlohmann::json& answer, long status) {
    const auto* errors = member(answer, "errors");
    // Errors win over status and data, even on HTTP 200; an empty array or any other JSON type is
    // not taken for errors.
    if (errors && ((errors->is_array() && !errors->empty()) || errors->is_object())) {
        const std::string messages = server_errors(answer).value_or("");
        // session_expired needs both HTTP 401 and the flag; a 401 without expiredToken is
        // refused_by_server, so CaClient will not renew for it.
        if (status == 401 && token_expired(*errors)) {
            return fail(FailureKind::session_expired, {}, messages);
        }
        return fail(FailureKind::refused_by_server, {}, messages);
    }
    // Reached only without errors: a 2xx answer gives its data, anything else an HTTP error naming
    // the status.
    if (status >= 200 && status <= 299) {
        if (const auto* data = member(answer, "data")) return *data;
        return fail(FailureKind::invalid_answer, "Réponse GraphQL sans données.");
    }
    return fail(FailureKind::refused_by_server,
                "Erreur HTTP " + net::status_text(status) + " du serveur CollectiveAccess.");
}

std::vector<TypeInfo> types_from_schema(const nlohmann::json& data) {
    std::vector<TypeInfo> types;
    const auto* list = json_access::find(data, "/types/types");
    if (!list || !list->is_array()) return types;
    for (const auto& entry : *list) {
        std::string code = string_at(entry, "/code").value_or("");
        // Entries without a code are skipped; a missing name is kept as "".
        if (code.empty()) continue;
        types.push_back({std::move(code), string_at(entry, "/name").value_or("")});
    }
    return types;
}

std::vector<TypeInfo> types_from_list_items(const nlohmann::json& data,
                                            std::string_view list_code) {
    std::vector<TypeInfo> types;
    const auto* results = json_access::find(data, "/find/result");
    if (!results || !results->is_array()) return types;
    for (const auto& item : *results) {
        std::string idno = string_at(item, "/idno").value_or("");
        // Items whose idno begins "Root node" are left out.
        if (idno.empty() || idno.starts_with("Root node")) continue;
        const auto* bundles = member(item, "bundles");
        if (!bundles || !bundles->is_array()) continue;
        // The bundles come back in the order the query names them: list code, then label.
        const std::string item_list =
            bundles->empty() ? "" : string_at((*bundles)[0], "/values/0/value").value_or("");
        // The first bundle's first value is compared with list_code; an item whose first bundle
        // has no value gives "", which only an empty list_code matches.
        if (item_list != list_code) continue;
        std::string name =
            bundles->size() >= 2 ? string_at((*bundles)[1], "/values/0/value").value_or("") : "";
        // A missing or empty label falls back to the idno.
        if (name.empty()) name = idno;
        types.push_back({std::move(idno), std::move(name)});
    }
    return types;
}

std::optional<Failure> record_errors(const nlohmann::json& data, std::string_view key) {
    // The key is joined as a JSON pointer, so key "add" reads /add.
    const auto* record = json_access::find(data, "/" + std::string(key));
    const auto* errors = record ? member(*record, "errors") : nullptr;
    if (!errors || !errors->is_array() || errors->empty()) return std::nullopt;
    // ERROR_1600: the media processors do not take the file ("Unknown file type not accepted
    // by media").
    Cause cause = Cause::none;
    // No early exit: one ERROR_1600 anywhere among the errors sets media_refused; otherwise the
    // cause stays none.
    for (const auto& error : *errors) {
        if (string_at(error, "/code") == "ERROR_1600") cause = Cause::media_refused;
    }
    return Failure{.kind = FailureKind::refused_by_server,
                   .cause = cause,
                   .detail = server_errors(*record).value_or("")};
}

std::optional<Failure> record_warnings(const nlohmann::json& data, std::string_view key) {
    const auto* record = json_access::find(data, "/" + std::string(key));
    const auto* warnings = record ? member(*record, "warnings") : nullptr;
    if (!warnings || !warnings->is_array() || warnings->empty()) return std::nullopt;
    // Warnings report the same kind as errors, with no cause; the detail joins the messages read
    // from "warnings".
    return Failure{.kind = FailureKind::refused_by_server,
                   .detail = server_errors(*record, "warnings").value_or("")};
}

std::optional<ObjectRecord> object_record(const nlohmann::json& item) {
    const auto* id = member(item, "id");
    // The id must read as an int64 of 1 or more; otherwise the item is no record.
    const auto number = id ? json_access::as_int64(*id) : std::nullopt;
    if (!number || *number < 1) return std::nullopt;
    ObjectRecord record{.id = *number, .idno = string_at(item, "/idno").value_or("")};
    const auto* bundles = member(item, "bundles");
    // An item without a bundles array is still a record, with no representations.
    if (!bundles || !bundles->is_array()) return record;
    // Places 0, 1 and 2 follow the order of representation_bundles, for answers whose bundles
    // carry no code.
    const auto* ids = bundle_for(*bundles, "representation_id", 0);
    const auto* md5s = bundle_for(*bundles, "md5", 1);
    const auto* names = bundle_for(*bundles, "original_filename", 2);
    const std::vector<std::string> id_values =
        ids ? bundle_values(*ids) : std::vector<std::string>{};
    const std::vector<std::string> md5_values =
        md5s ? bundle_values(*md5s) : std::vector<std::string>{};
    const std::vector<std::string> name_values =
        names ? bundle_values(*names) : std::vector<std::string>{};
    // The server leaves empty values out of each list: the MD5s and names line up with the ids
    // only when the lists are as long.
    for (const std::string& md5 : md5_values) record.md5s.push_back(text::ascii_lower(md5));
    // Example: 3 ids and 2 MD5s leave md5s_aligned false, so no representation gets an MD5 while
    // record.md5s still holds both.
    const bool md5s_aligned = md5_values.size() == id_values.size();
    const bool names_aligned = name_values.size() == id_values.size();
    for (std::size_t i = 0; i < id_values.size(); ++i) {
        // An id that is not a positive number becomes 0, so there is still one representation per
        // id value.
        RepresentationRecord representation{.id = positive_number(id_values[i]).value_or(0)};
        // Indexing is in range because aligned means record.md5s has one entry per id.
        if (md5s_aligned) representation.md5 = record.md5s[i];
        if (names_aligned) representation.original_filename = name_values[i];
        record.representations.push_back(std::move(representation));
    }
    return record;
}

std::vector<ObjectRecord> object_records(const nlohmann::json& data) {
    std::vector<ObjectRecord> records;
    const auto* results = json_access::find(data, "/find/result");
    if (!results || !results->is_array()) return records;
    for (const auto& result : *results) {
        // Items without an integer id of 1 or more are dropped without notice.
        if (auto record = object_record(result)) records.push_back(std::move(*record));
    }
    return records;
}

std::optional<std::int64_t> first_id(const nlohmann::json& data, std::string_view key) {
    const auto* id = json_access::find(data, "/" + std::string(key) + "/id");
    if (!id) return std::nullopt;
    auto number = json_access::as_int64(*id);
    // Example: {"add":{"id":[42]}} with key "add" gives 42; an empty array, a non-integer or an id
    // below 1 gives nullopt.
    if (!number && id->is_array() && !id->empty()) number = json_access::as_int64((*id)[0]);
    if (!number || *number < 1) return std::nullopt;
    return number;
}

}  // namespace vantra::graphql
