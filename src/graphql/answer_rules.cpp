#include "graphql/answer_rules.hpp"

#include "common/json_access.hpp"
#include "common/text.hpp"

namespace vantra::graphql {

namespace {

// How much of a server's message reaches the user and the log.
constexpr std::size_t excerpt_limit = 300;

}  // namespace

using json_access::member;
using json_access::string_at;

GraphqlVerdict judge_graphql_answer(const nlohmann::json& answer, long status) {
    GraphqlVerdict verdict;
    const auto* errors = member(answer, "errors");
    if (errors && errors->is_array() && !errors->empty()) {
        verdict.errors = joined_messages(*errors);
        return verdict;
    }
    // A fatal error of the server (its database down, say) comes as one object, not a list.
    if (const auto message = errors ? string_at(*errors, "/message") : std::nullopt) {
        verdict.errors = text::excerpt(*message, excerpt_limit);
        return verdict;
    }
    if (status >= 200 && status <= 299) {
        if (const auto* data = member(answer, "data")) {
            verdict.data = *data;
        } else {
            verdict.missing_data = true;
        }
    }
    return verdict;
}

std::string joined_messages(const nlohmann::json& errors) {
    std::string joined;
    bool first = true;
    for (const auto& error : errors) {
        const auto* message = member(error, "message");
        if (!message || !message->is_string()) continue;
        if (!first) joined += " ; ";
        joined += message->get<std::string>();
        first = false;
        // The server's text goes into messages and the log: a readable length is enough.
        if (joined.size() > excerpt_limit * 4) break;
    }
    return text::excerpt(joined, excerpt_limit);
}

std::vector<TypeInfo> types_from_schema(const nlohmann::json& data) {
    std::vector<TypeInfo> types;
    const auto* list = json_access::find(data, "/types/types");
    if (!list || !list->is_array()) return types;
    for (const auto& entry : *list) {
        std::string code = string_at(entry, "/code").value_or("");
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
        if (idno.empty() || idno.starts_with("Root node")) continue;
        const auto* bundles = member(item, "bundles");
        if (!bundles || !bundles->is_array()) continue;
        // The bundles come back in the order the query names them: list code, then label.
        const std::string item_list =
            bundles->empty() ? "" : string_at((*bundles)[0], "/values/0/value").value_or("");
        if (item_list != list_code) continue;
        std::string name =
            bundles->size() >= 2 ? string_at((*bundles)[1], "/values/0/value").value_or("") : "";
        if (name.empty()) name = idno;
        types.push_back({std::move(idno), std::move(name)});
    }
    return types;
}

std::optional<std::string> check_record_errors(const nlohmann::json& data, std::string_view key,
                                               std::string_view label) {
    const auto* errors = json_access::find(data, "/" + std::string(key) + "/errors");
    if (!errors || !errors->is_array() || errors->empty()) return std::nullopt;
    return std::string(label) + " : " + joined_messages(*errors);
}

std::optional<std::string> check_record_warnings(const nlohmann::json& data, std::string_view key,
                                                 std::string_view label) {
    const auto* warnings = json_access::find(data, "/" + std::string(key) + "/warnings");
    if (!warnings || !warnings->is_array() || warnings->empty()) return std::nullopt;
    return std::string(label) + " : " + joined_messages(*warnings);
}

std::vector<ObjectHit> object_hits(const nlohmann::json& data) {
    std::vector<ObjectHit> hits;
    const auto* results = json_access::find(data, "/find/result");
    if (!results || !results->is_array()) return hits;
    for (const auto& result : *results) {
        const auto* id = member(result, "id");
        const auto number = id ? json_access::as_int64(*id) : std::nullopt;
        if (!number) continue;
        hits.push_back({*number, string_at(result, "/idno")});
    }
    return hits;
}

std::optional<std::int64_t> first_id(const nlohmann::json& data, std::string_view key) {
    const auto* id = json_access::find(data, "/" + std::string(key) + "/id");
    if (!id) return std::nullopt;
    if (auto number = json_access::as_int64(*id)) return number;
    if (id->is_array() && !id->empty()) return json_access::as_int64((*id)[0]);
    return std::nullopt;
}

}  // namespace vantra::graphql
