#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "net/http_client.hpp"

namespace vantra {

struct JsonAnswer {
    long status = 0;
    nlohmann::json value;
};

// Reads the answer to one request of either dialect the same way: no answer is the request's
// failure, seen as "Connexion impossible à {base}"; an answer that is not JSON is invalid_answer.
// Every outcome is logged under `label` ("GraphQL Search", "JSON v1 auth/login"). The status is
// not judged here.
Result<JsonAnswer> read_json_answer(const Result<net::Response>& response, std::string_view label,
                                    std::string_view base_url);

// The messages of an answer's "errors" member, as both dialects give it: a list of strings (JSON
// API) or of objects with a "message" (GraphQL), joined with " ; ", or one object with a
// "message" (a fatal error of the server, its database down, say). Cut to a readable length;
// nothing when the member is absent or gives no message.
std::optional<std::string> server_errors(const nlohmann::json& answer,
                                         std::string_view member = "errors");

}  // namespace vantra
