#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/records.hpp"

namespace vantra::graphql {

// How one GraphQL answer is judged. Exactly one outcome holds: errors, data, missing data, or
// (none of them) an HTTP error.
struct GraphqlVerdict {
    std::optional<std::string> errors;  // the joined messages of a non-empty "errors" array
    std::optional<nlohmann::json> data;
    bool missing_data = false;  // a 2xx answer without "data"
};

GraphqlVerdict judge_graphql_answer(const nlohmann::json& answer, long status);

// The string "message" members of an array's elements, joined with " ; ".
std::string joined_messages(const nlohmann::json& errors);

// The types listed by the Schema service's `types` query (/types/types), empty codes skipped.
std::vector<TypeInfo> types_from_schema(const nlohmann::json& data);

// The items of the list `list_code` among the answer of the list-item query (/find/result).
std::vector<TypeInfo> types_from_list_items(const nlohmann::json& data, std::string_view list_code);

// "{label} : {messages}" when /{key}/errors is a non-empty array.
std::optional<std::string> check_record_errors(const nlohmann::json& data, std::string_view key,
                                               std::string_view label);

// "{label} : {messages}" when /{key}/warnings is a non-empty array: the record was made, but not
// all of it (a representation whose object relationship was not made, say).
std::optional<std::string> check_record_warnings(const nlohmann::json& data, std::string_view key,
                                                 std::string_view label);

// One hit of an object search (/find/result): its id when an integer, its idno when a string.
struct ObjectHit {
    std::int64_t id = 0;
    std::optional<std::string> idno;
};

// The hits of an object search that carry an integer id, in the server's order; others are left
// out (an id the program cannot use names no object it could attach to).
std::vector<ObjectHit> object_hits(const nlohmann::json& data);

// The identifier at /{key}/id: an integer, or the first element of an array when it is one.
std::optional<std::int64_t> first_id(const nlohmann::json& data, std::string_view key);

}  // namespace vantra::graphql
