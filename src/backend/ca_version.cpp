#include "backend/ca_version.hpp"

namespace vantra {

std::string_view json_value(CaVersion version) {
    return version == CaVersion::graphql_v2 ? "graphql_v2" : "json_v17";
}

std::string_view label(CaVersion version) {
    return version == CaVersion::graphql_v2 ? "GraphQL v2" : "API JSON v1.7";
}

}  // namespace vantra
