#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/ca_version.hpp"

namespace vantra {

// The records that cross the command bridge. `to_json` writes their keys in the order the page
// expects.

struct FileInfo {
    std::string filename;
    std::string idno;
    std::uint64_t size = 0;
};

struct ConnectionInfo {
    std::string username;
    CaVersion version = CaVersion::graphql_v2;
};

struct TypeInfo {
    std::string code;
    std::string name;

    bool operator==(const TypeInfo&) const = default;
};

struct AvailableTypes {
    std::vector<TypeInfo> object_types;
    std::vector<TypeInfo> representation_types;
};

struct UploadResult {
    std::string idno;
    std::int64_t object_id = 0;
    bool object_created = false;
    std::int64_t representation_id = 0;
    std::string editor_url;
    CaVersion version = CaVersion::graphql_v2;
};

nlohmann::ordered_json to_json(const FileInfo& info);
nlohmann::ordered_json to_json(const ConnectionInfo& info);  // adds version_label
nlohmann::ordered_json to_json(const TypeInfo& type);
nlohmann::ordered_json to_json(const AvailableTypes& types);
nlohmann::ordered_json to_json(const UploadResult& result);

}  // namespace vantra
