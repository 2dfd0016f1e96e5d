/*
 * Serializes the bridge records into ordered_json, whose insertion order fixes the key order the
 * page reads. It also answers whether a server object already holds a file's content. holds looks
 * both through the representations and through the separate md5s list, because that list can know
 * an MD5 without tying it to a representation. An empty MD5 never matches, since a representation
 * without media carries an empty md5.
 */
#include "backend/records.hpp"

#include <algorithm>

namespace vantra {

using nlohmann::ordered_json;

ordered_json to_json(const FileInfo& info) {
    return {{"filename", info.filename}, {"idno", info.idno}, {"size", info.size}};
}

ordered_json to_json(const ConnectionInfo& info) {
    ordered_json capabilities = ordered_json::array();
    // Capabilities become a JSON list of their names, in the order capability_names gives them.
    for (const std::string_view name : capability_names(info.capabilities)) {
        capabilities.push_back(name);
    }
    // The version is written twice: as the value json_value gives and as its readable label.
    return {{"username", info.username},
            {"version", json_value(info.version)},
            {"version_label", label(info.version)},
            {"capabilities", std::move(capabilities)}};
}

ordered_json to_json(const TypeInfo& type) {
    return {{"code", type.code}, {"name", type.name}};
}

ordered_json to_json(const AvailableTypes& types) {
    const auto list = [](const std::vector<TypeInfo>& entries) {
        ordered_json array = ordered_json::array();
        for (const TypeInfo& type : entries) array.push_back(to_json(type));
        return array;
    };
    return {{"object_types", list(types.object_types)},
            {"representation_types", list(types.representation_types)}};
}

ordered_json to_json(const UploadResult& result) {
    ordered_json value = {{"idno", result.idno},
                          {"object_id", result.object_id},
                          {"object_created", result.object_created},
                          {"representation_id", result.representation_id},
                          {"editor_url", result.editor_url},
                          {"version", json_value(result.version)},
                          {"already_sent", result.already_sent}};
    // When warning is empty the key is left out, so a reader sees it only when there is something
    // to tell.
    if (!result.warning.empty()) value["warning"] = result.warning;
    return value;
}

// The empty check is needed here because an empty string in md5s would otherwise match; holding
// already refuses an empty MD5 by itself.
bool ObjectRecord::holds(std::string_view md5) const {
    if (md5.empty()) return false;
    return holding(md5) != nullptr || std::ranges::find(md5s, md5) != md5s.end();
}

bool ObjectRecord::has_representation(std::int64_t representation_id) const {
    return std::ranges::any_of(
        representations, [&](const RepresentationRecord& r) { return r.id == representation_id; });
}

// Returns the first representation whose md5 matches. The pointer points into representations and
// stays valid only while that vector is unchanged.
const RepresentationRecord* ObjectRecord::holding(std::string_view md5) const {
    if (md5.empty()) return nullptr;
    for (const RepresentationRecord& representation : representations) {
        if (representation.md5 == md5) return &representation;
    }
    return nullptr;
}

}  // namespace vantra
