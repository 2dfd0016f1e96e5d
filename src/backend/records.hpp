#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/ca_version.hpp"
#include "backend/capabilities.hpp"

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
    // What the server's dialect does, for the window to show the settings that apply.
    Capabilities capabilities;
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

// Where a file ended up on the server.
struct UploadResult {
    std::string idno;
    std::int64_t object_id = 0;
    bool object_created = false;
    std::int64_t representation_id = 0;
    std::string editor_url;
    CaVersion version = CaVersion::graphql_v2;
    // The server already held this content on the object: nothing was sent, and the
    // representation is the one it holds.
    bool already_sent = false;
    // What the user should know although the file is where it belongs (several objects carry the
    // number, say), in French; empty otherwise.
    std::string warning;
};

nlohmann::ordered_json to_json(const FileInfo& info);
nlohmann::ordered_json to_json(const ConnectionInfo& info);  // adds version_label
nlohmann::ordered_json to_json(const TypeInfo& type);
nlohmann::ordered_json to_json(const AvailableTypes& types);
// The six members of the record, then `already_sent`, then `warning` when there is one.
nlohmann::ordered_json to_json(const UploadResult& result);

// What the server holds: the objects of a number and their representations.

struct RepresentationRecord {
    std::int64_t id = 0;
    // The MD5 of the original file's bytes, lower-case hexadecimal; empty for a representation
    // without media.
    std::string md5;
    std::string original_filename;

    bool operator==(const RepresentationRecord&) const = default;
};

struct ObjectRecord {
    std::int64_t id = 0;
    std::string idno;
    std::vector<RepresentationRecord> representations;
    // The MD5s of the object's original files. A server may list them apart from the
    // representations' ids (GraphQL leaves empty values out of its lists): an MD5 is then known
    // to be the object's without being known to be one representation's.
    std::vector<std::string> md5s;

    // The representation known to hold the original file of this MD5, or null.
    const RepresentationRecord* holding(std::string_view md5) const;
    // Whether one of the object's representations holds it.
    bool holds(std::string_view md5) const;
    bool has_representation(std::int64_t representation_id) const;

    bool operator==(const ObjectRecord&) const = default;
};

}  // namespace vantra
