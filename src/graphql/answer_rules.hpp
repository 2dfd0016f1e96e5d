#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/records.hpp"
#include "common/result.hpp"

namespace vantra::graphql {

// The pure rules of reading the GraphQL services' answers, apart from the requests themselves.

// One GraphQL answer as data, or as the failure it reports: the server's errors (their joined
// messages as detail; an expired token as session_expired: HTTP 401 whose error carries
// `expiredToken`), a 2xx answer without data, or an HTTP error.
Result<nlohmann::json> judge_graphql_answer(const nlohmann::json& answer, long status);

// The types listed by the Schema service's `types` query (/types/types), empty codes skipped.
std::vector<TypeInfo> types_from_schema(const nlohmann::json& data);

// The items of the list `list_code` among the answer of the list-item query (/find/result).
std::vector<TypeInfo> types_from_list_items(const nlohmann::json& data, std::string_view list_code);

// The failure of an `add` or `delete` answer at /{key}: its "errors" (refused_by_server, the
// joined messages as detail), else its "warnings" (the record was made, but not all of it).
std::optional<Failure> record_errors(const nlohmann::json& data, std::string_view key);
std::optional<Failure> record_warnings(const nlohmann::json& data, std::string_view key);

// The bundles that list an object's representations, in the order the queries ask for them.
inline constexpr std::string_view representation_bundles =
    R"(["ca_object_representations.representation_id", "ca_object_representations.md5", )"
    R"("ca_object_representations.original_filename"])";

// One object of a search or a `get` answer: its id, its number, and its representations read
// from the bundles above (one value per representation, in the same order in each bundle).
// Nothing when the item carries no integer id.
std::optional<ObjectRecord> object_record(const nlohmann::json& item);

// Every object of a search answer (/find/result) that carries an integer id, in the server's
// order.
std::vector<ObjectRecord> object_records(const nlohmann::json& data);

// The identifier at /{key}/id: an integer, or the first element of an array when it is one. Only
// identifiers of 1 or more name a record.
std::optional<std::int64_t> first_id(const nlohmann::json& data, std::string_view key);

}  // namespace vantra::graphql
