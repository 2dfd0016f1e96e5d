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

// Whether PHP 7's is_numeric holds for the text: optional white space, an optional sign, digits
// with an optional decimal point, an optional exponent, and nothing after.
bool php_is_numeric(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    while (i < text.size() &&
           std::string_view(" \t\n\r\v\f").find(text[i]) != std::string_view::npos) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

}  // namespace

std::optional<std::int64_t> item_object_number(const nlohmann::json& value) {
    if (auto number = object_number(json_access::member(value, "object_id"), false)) return number;
    if (auto number =
            object_number(json_access::find(value, "/intrinsic_fields/object_id"), false)) {
        return number;
    }
    if (auto number = object_number(json_access::find(value, "/object_id/value"), true))
        return number;
    return object_number(json_access::find(value, "/intrinsic/object_id"), true);
}

std::optional<std::string> item_idno(const nlohmann::json& value) {
    for (const char* pointer :
         {"/idno/value", "/intrinsic/idno", "/intrinsic_fields/idno", "/idno"}) {
        if (auto idno = json_access::string_at(value, pointer)) return idno;
    }
    return std::nullopt;
}

bool read_as_inventory_number(std::string_view idno) {
    // The item path segment is an inventory number for a 1.7 server only when it is not numeric
    // and holds nothing but these characters; "." and ".." would not even reach it as a segment.
    if (idno.empty() || idno == "." || idno == ".." || php_is_numeric(idno)) return false;
    return std::ranges::all_of(idno, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("_-.,[]").find(c) != std::string_view::npos;
    });
}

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
        // Refused credentials are no empty list: the settings form would say "types chargés".
        if (answer.error() == credentials_refused) return fail(answer.error());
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
    // No request of this API finds exactly the objects of any number: the item lookup reads some
    // values as a primary key or as nothing, and matches the others ignoring case and accents;
    // the search matches a loose index. Each route is taken only where its hits, compared byte
    // for byte, are exact; a number that neither route can express is refused.
    if (idno.find_first_of(unsearchable_characters) != std::string_view::npos) {
        return fail("Le numéro d'inventaire " + text::quoted(idno) +
                    " contient un caractère que l'API CollectiveAccess v1.7 ne sait pas rechercher "
                    "exactement (* ? \" ' < > \\) : renommez le fichier ; rien n'a été envoyé.");
    }
    // The numbers the server holds that it takes for this one (another case, other accents).
    std::vector<std::string> near;
    const std::string key = text::collation_key(idno);
    const auto note_near = [&](const std::string& number) {
        if (number != idno && text::collation_key(number) == key &&
            std::ranges::find(near, number) == near.end()) {
            near.push_back(number);
        }
    };

    if (read_as_inventory_number(idno)) {
        const auto item = look_up_item(idno);
        if (!item) return fail(item.error());
        const std::optional<ObjectHit>& found = *item;
        if (!found) return std::optional<std::int64_t>{};
        if (found->idno == idno && found->object_id) return found->object_id;
        if (found->idno) note_near(*found->idno);
    }
    const auto hits = search(idno);
    if (!hits) return fail(hits.error());
    for (const ObjectHit& hit : *hits) {
        if (hit.idno == idno && hit.object_id) return hit.object_id;
    }
    for (const ObjectHit& hit : *hits) {
        if (hit.idno) note_near(*hit.idno);
    }
    if (!near.empty()) return fail(near_numbers_message(idno, near));
    return std::optional<std::int64_t>{};
}

Result<std::optional<JsonV17Backend::ObjectHit>> JsonV17Backend::look_up_item(
    std::string_view idno) {
    const auto answer = raw("GET", "item/ca_objects/id/" + net::urlencode_segment(idno));
    if (!answer) return fail(answer.error());
    const nlohmann::json& value = answer->value;

    if (ok_flag(value) == false) {
        const std::string errors = envelope_errors(value);
        const std::string lower = text::ascii_lower(errors);
        for (const char* missing : {"does not exist", "idno", "invalid id"}) {
            if (lower.find(missing) != std::string::npos) return std::optional<ObjectHit>{};
        }
        return fail("Recherche de l'objet " + text::quoted(idno) + " échouée : " + errors);
    }
    return std::optional<ObjectHit>(ObjectHit{item_object_number(value), item_idno(value)});
}

Result<std::vector<JsonV17Backend::ObjectHit>> JsonV17Backend::search(std::string_view idno) {
    // noCache=1: a search answered from the server's cache would miss an object created within
    // the hour. The idno bundle makes every hit carry its number, "0" included.
    const std::string query = "ca_objects.idno:\"" + std::string(idno) + "\"";
    const nlohmann::ordered_json body = {
        {"bundles", {{"ca_objects.idno", nlohmann::ordered_json::object()}}}};
    const auto answer =
        request("POST", "find/ca_objects?q=" + net::urlencode_segment(query) + "&noCache=1", &body);
    if (!answer) {
        return fail("Recherche de l'objet " + text::quoted(idno) + " échouée : " + answer.error());
    }
    std::vector<ObjectHit> hits;
    const nlohmann::json* results = json_access::member(*answer, "results");
    if (!results || !results->is_array()) return hits;
    for (const nlohmann::json& result : *results) {
        auto number = object_number(json_access::member(result, "object_id"), true);
        if (!number) number = object_number(json_access::member(result, "id"), true);
        hits.push_back({number, json_access::string_at(result, "/idno")});
    }
    return hits;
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
                                            ByteSource& content, const UploadProgress& progress) {
    const auto existing = find_object_by_idno(idno);
    if (!existing) return fail(existing.error());
    if (*existing) {
        return fail("L'objet " + text::quoted(idno) + " (#" + std::to_string(**existing) +
                    ") existe déjà : l'ajout de média à un objet existant n'est pas supporté par "
                    "l'API CollectiveAccess v1.7.");
    }

    // One SSH connection stages the file and removes it again once the object is made; it waits
    // open while the server works on the creation.
    const std::string stored_name = stored_file_name(filename);
    const sftp::SftpTarget target = sftp_target();
    auto connection = sftp::connect_and_auth(target);
    if (!connection) return fail(connection.error());
    ReportingSource reported(content, progress);
    const auto staged = connection->write_file(stored_name, reported);
    if (!staged) return fail(staged.error());
    applog("SFTP : déposé " + stored_name + " -> " + *staged);
    if (progress.processing) progress.processing();

    const std::string media_path =
        import_path_.empty() ? *staged : import_path_ + "/" + stored_name;
    const auto created = create_object_with_media(idno, media_path);

    // The staged copy goes whatever the creation gave; a connection that the server dropped
    // meanwhile gives way to a new one. A failure here only reaches the log.
    auto removed = connection->remove(*staged);
    if (!removed && !connection->is_open()) removed = sftp::remove(target, *staged);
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
