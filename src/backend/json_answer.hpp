#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "net/http_client.hpp"

namespace vantra {

struct JsonAnswer {
    long status = 0;
    nlohmann::json value;
};

// Reads the answer to one request of either dialect the same way: no answer, or an answer that
// is not JSON, is the user's error; every outcome is logged under `label` ("GraphQL Search",
// "JSON v1 auth/login"). The status is not judged here. `base_url` names the server in the
// message of a request that got no answer.
Result<JsonAnswer> read_json_answer(const Result<net::Response>& response, std::string_view label,
                                    std::string_view base_url);

}  // namespace vantra
