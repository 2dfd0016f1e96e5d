// Type lists, the object lookup and the upload of the JSON API v1.7 backend.

#include <algorithm>
#include <charconv>

#include "backend/server_names.hpp"
#include "common/json_access.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "jsonapi/json_v17_backend.hpp"
#include "net/urls.hpp"

namespace vantra::jsonapi {

namespace {

std::optional<std::string> non_empty_string(const nlohmann::json& value, std::string_view name) {
    const nlohmann::json* found = json_access::member(value, name);
    if (!found || !found->is_string()) return std::nullopt;
    std::string text = found->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::int64_t> object_number(const nlohmann::json* value, bool digits_allowed) {
    if (!value) return std::nullopt;
    if (const auto number = json_access::as_int64(*value)) return number;
    if (!digits_allowed || !value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

Result<std::vector<TypeInfo>> JsonV17Backend::list_types(std::string_view table) {
    const auto answer = request("GET", "model/" + std::string(table));
    if (!answer) {
        applog("list_types " + std::string(table) + " (v1.7) : " + answer.error());
        return std::vector<TypeInfo>{};
    }
    std::vector<TypeInfo> types;
    if (!answer->is_object()) return types;
    // nlohmann::json keeps object members sorted by the bytes of their keys.
    for (const auto& [key, member] : answer->items()) {
        if (key == "ok") continue;
        const nlohmann::json* info = json_access::member(member, "type_info");
        if (!info) continue;
        std::string code = non_empty_string(*info, "idno").value_or(key);
        if (code.empty()) continue;
        std::string name = non_empty_string(*info, "display_label").value_or(code);
        types.push_back({std::move(code), std::move(name)});
    }
    return types;
}

Result<std::optional<std::int64_t>> JsonV17Backend::find_object_by_idno(std::string_view idno) {
    const auto answer = raw("GET", "item/ca_objects/id/" + net::urlencode_segment(idno));
    if (!answer) return fail(answer.error());
    const nlohmann::json& value = answer->value;

    if (ok_flag(value) == false) {
        const std::string errors = envelope_errors(value);
        const std::string lower = text::ascii_lower(errors);
        for (const char* missing : {"does not exist", "idno", "invalid id"}) {
            if (lower.find(missing) != std::string::npos) return std::optional<std::int64_t>{};
        }
        return fail("Recherche de l'objet " + text::quoted(idno) + " échouée : " + errors);
    }

    // The editing shape carries an integer "object_id" or "intrinsic_fields"; the default answer
    // of a real server wraps the number as "object_id"."value" and "intrinsic"."object_id", where
    // database values may arrive as strings of digits.
    if (auto number = object_number(json_access::member(value, "object_id"), false)) return number;
    if (auto number =
            object_number(json_access::find(value, "/intrinsic_fields/object_id"), false)) {
        return number;
    }
    if (auto number = object_number(json_access::find(value, "/object_id/value"), true))
        return number;
    if (auto number = object_number(json_access::find(value, "/intrinsic/object_id"), true)) {
        return number;
    }
    return std::optional<std::int64_t>{};
}

Result<std::int64_t> JsonV17Backend::create_object_with_media(std::string_view idno,
                                                              std::string_view media_path) {
    using Json = nlohmann::ordered_json;
    Json intrinsic = Json::object();
    intrinsic["idno"] = idno;
    if (!object_type_.empty()) intrinsic["type_id"] = object_type_;

    Json label = Json::object();
    label["name"] = idno;

    Json related = Json::object();
    related["ca_objects"] = Json::array();

    Json representation = Json::object();
    representation["media"] = media_path;
    representation["primary"] = true;
    representation["type"] = representation_type_.empty() ? "front" : representation_type_;

    Json body = Json::object();
    body["intrinsic_fields"] = std::move(intrinsic);
    body["preferred_labels"] = Json::array({std::move(label)});
    body["related"] = std::move(related);
    body["representations"] = Json::array({std::move(representation)});

    const auto answer = request("PUT", "item/ca_objects", &body);
    if (!answer)
        return fail("Création de l'objet " + text::quoted(idno) + " échouée : " + answer.error());
    const auto number = object_number(json_access::member(*answer, "object_id"), false);
    if (!number)
        return fail("Création de l'objet " + text::quoted(idno) + " : aucun identifiant retourné.");
    return *number;
}

Result<UploadResult> JsonV17Backend::upload(std::string_view idno, std::string_view filename,
                                            std::span<const std::byte> data) {
    const auto existing = find_object_by_idno(idno);
    if (!existing) return fail(existing.error());
    if (*existing) {
        return fail("L'objet " + text::quoted(idno) + " (#" + std::to_string(**existing) +
                    ") existe déjà : l'ajout de média à un objet existant n'est pas supporté par "
                    "l'API CollectiveAccess v1.7.");
    }

    const std::string stored_name = stored_file_name(filename);
    const sftp::SftpTarget target = sftp_target();
    const auto staged = sftp::upload_and_realpath(target, stored_name, data);
    if (!staged) return fail(staged.error());

    const std::string media_path =
        import_path_.empty() ? *staged : import_path_ + "/" + stored_name;
    const auto created = create_object_with_media(idno, media_path);

    // The staged copy goes whatever the creation gave; a failure here only reaches the log.
    const auto removed = sftp::remove(target, *staged);
    if (!removed) applog("Nettoyage SFTP de " + *staged + " : " + removed.error());

    if (!created) return fail(created.error());
    return UploadResult{.idno = std::string(idno),
                        .object_id = *created,
                        .object_created = true,
                        .representation_id = 0,
                        .editor_url = editor_url(base_url_, *created),
                        .version = CaVersion::json_v17};
}

}  // namespace vantra::jsonapi
