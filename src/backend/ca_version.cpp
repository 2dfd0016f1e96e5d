#include "backend/ca_version.hpp"

namespace vantra {

std::string_view json_value(CaVersion version) {
    switch (version) {
        case CaVersion::graphql_v2:
            return "graphql_v2";
        case CaVersion::json_v17:
            return "json_v17";
    }
    return {};
}

std::string_view label(CaVersion version) {
    switch (version) {
        case CaVersion::graphql_v2:
            return "GraphQL v2";
        case CaVersion::json_v17:
            return "API JSON v1.7";
    }
    return {};
}

}  // namespace vantra
