#include "backend/records.hpp"

namespace vantra {

using nlohmann::ordered_json;

ordered_json to_json(const FileInfo& info) {
    return {{"filename", info.filename}, {"idno", info.idno}, {"size", info.size}};
}

ordered_json to_json(const ConnectionInfo& info) {
    return {{"username", info.username},
            {"version", json_value(info.version)},
            {"version_label", label(info.version)}};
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
    return {{"idno", result.idno},
            {"object_id", result.object_id},
            {"object_created", result.object_created},
            {"representation_id", result.representation_id},
            {"editor_url", result.editor_url},
            {"version", json_value(result.version)}};
}

}  // namespace vantra
