#pragma once

#include <string_view>

namespace vantra {

// The two web-service dialects of CollectiveAccess that the program speaks.
enum class CaVersion { graphql_v2, json_v17 };

// "graphql_v2" / "json_v17"
std::string_view json_value(CaVersion version);
// "GraphQL v2" / "API JSON v1.7"
std::string_view label(CaVersion version);

}  // namespace vantra
