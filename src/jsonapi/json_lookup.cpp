// Finding the objects of an inventory number and reading an object, with its representations,
// through the JSON API v1.7.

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

// A value of an item answer as text: a string as it is, a number written out.
std::string text_of(const nlohmann::json* value) {
    if (!value) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
    return {};
}

// One representation of an item answer's "representations" member.
std::optional<RepresentationRecord> representation_of(const nlohmann::json& entry,
                                                      std::string_view key) {
    if (!entry.is_object()) return std::nullopt;
    auto id = object_number(json_access::member(entry, "representation_id"), true);
    if (!id && !key.empty()) {
        const nlohmann::json key_value = std::string(key);
        id = object_number(&key_value, true);
    }
    if (!id) return std::nullopt;
    return RepresentationRecord{
        .id = *id,
        .md5 = text::ascii_lower(text_of(json_access::member(entry, "md5"))),
        .original_filename = text_of(json_access::member(entry, "original_filename"))};
}

std::vector<RepresentationRecord> representations_of(const nlohmann::json& answer) {
    std::vector<RepresentationRecord> list;
    const nlohmann::json* representations = json_access::member(answer, "representations");
    if (!representations) return list;
    if (representations->is_object()) {
        for (const auto& [key, entry] : representations->items()) {
            if (auto representation = representation_of(entry, key))
                list.push_back(*representation);
        }
    } else if (representations->is_array()) {
        for (const auto& entry : *representations) {
            if (auto representation = representation_of(entry, {})) list.push_back(*representation);
        }
    }
    std::ranges::sort(list, {}, &RepresentationRecord::id);
    return list;
}

}  // namespace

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
    std::optional<std::int64_t> number = json_access::as_int64(*value);
    if (!number && digits_allowed && value->is_string()) {
        const std::string& text = value->get_ref<const std::string&>();
        std::int64_t parsed = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        const bool digits =
            !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
        if (digits && error == std::errc() && end == text.data() + text.size()) number = parsed;
    }
    if (!number || *number < 1) return std::nullopt;
    return number;
}

std::optional<ObjectRecord> item_object(const nlohmann::json& value) {
    auto number = object_number(json_access::member(value, "object_id"), false);
    if (!number)
        number = object_number(json_access::find(value, "/intrinsic_fields/object_id"), false);
    if (!number) number = object_number(json_access::find(value, "/object_id/value"), true);
    if (!number) number = object_number(json_access::find(value, "/intrinsic/object_id"), true);
    if (!number) return std::nullopt;
    ObjectRecord record{.id = *number};
    for (const char* pointer :
         {"/idno/value", "/intrinsic/idno", "/intrinsic_fields/idno", "/idno"}) {
        if (auto idno = json_access::string_at(value, pointer)) {
            record.idno = std::move(*idno);
            break;
        }
    }
    record.representations = representations_of(value);
    for (const RepresentationRecord& representation : record.representations) {
        if (!representation.md5.empty()) record.md5s.push_back(representation.md5);
    }
    return record;
}

Result<std::optional<ObjectRecord>> JsonV17Backend::look_up_item(std::string_view segment) {
    const auto answer = raw("GET", "item/ca_objects/id/" + net::urlencode_segment(segment));
    if (!answer) return fail(answer.error());
    const nlohmann::json& value = answer->value;
    if (ok_flag(value) == false) {
        const std::string errors = server_errors(value).value_or("");
        const std::string lower = text::ascii_lower(errors);
        for (const char* missing : {"does not exist", "idno", "invalid id"}) {
            if (lower.find(missing) != std::string::npos) return std::optional<ObjectRecord>{};
        }
        return fail(FailureKind::refused_by_server, {}, errors);
    }
    return item_object(value);
}

Result<std::vector<JsonV17Backend::ObjectHit>> JsonV17Backend::search(std::string_view idno) {
    // noCache=1: a search answered from the server's cache would miss an object created within
    // the hour. The idno bundle makes every hit carry its number, "0" included.
    const std::string query = "ca_objects.idno:\"" + std::string(idno) + "\"";
    const nlohmann::ordered_json body = {
        {"bundles", {{"ca_objects.idno", nlohmann::ordered_json::object()}}}};
    const auto answer =
        request("POST", "find/ca_objects?q=" + net::urlencode_segment(query) + "&noCache=1", &body);
    if (!answer) return fail(answer.error());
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

Result<std::vector<ObjectRecord>> JsonV17Backend::find_objects(std::string_view idno) {
    // No request of this API finds exactly the objects of any number: the item lookup reads some
    // values as a primary key or as nothing, and matches the others ignoring case and accents;
    // the search matches a loose index. Each route is taken only where its hits, compared byte
    // for byte, are exact; a number that neither route can express is refused.
    if (idno.find_first_of(unsearchable_characters) != std::string_view::npos) {
        return fail(FailureKind::invalid_input,
                    "Le numéro d'inventaire " + text::quoted(idno) +
                        " contient un caractère que l'API CollectiveAccess v1.7 ne sait pas "
                        "rechercher exactement (* ? \" ' < > \\) : renommez le fichier ; rien n'a "
                        "été envoyé.");
    }
    const std::string label = "Recherche de l'objet " + text::quoted(idno) + " échouée";
    std::vector<ObjectRecord> exact;
    // The numbers the server holds that it takes for this one (another case, other accents).
    std::vector<std::string> near;
    const std::string key = text::collation_key(idno);
    const auto note = [&](const std::string& number) {
        if (number != idno && text::collation_key(number) == key &&
            std::ranges::find(near, number) == near.end()) {
            near.push_back(number);
        }
    };
    if (read_as_inventory_number(idno)) {
        const auto item = look_up_item(idno);
        if (!item) return fail_within(item, label);
        if (*item && (*item)->idno == idno)
            exact.push_back(std::move(**item));
        else if (*item)
            note((*item)->idno);
    }
    // The search also finds the other objects that carry the number (a server accepts
    // duplicates), each read by its id for its representations.
    const auto hits = search(idno);
    if (!hits) return fail_within(hits, label);
    for (const ObjectHit& hit : *hits) {
        if (!hit.object_id || !hit.idno) continue;
        if (*hit.idno != idno) {
            note(*hit.idno);
            continue;
        }
        if (std::ranges::any_of(exact,
                                [&](const ObjectRecord& r) { return r.id == hit.object_id; })) {
            continue;
        }
        auto record = read_object(*hit.object_id, idno);
        if (!record) return fail_within(record, label);
        if (*record) exact.push_back(std::move(**record));
    }
    if (exact.empty() && !near.empty()) {
        return fail(FailureKind::invalid_input, near_numbers_message(idno, near));
    }
    std::ranges::sort(exact, {}, &ObjectRecord::id);
    return exact;
}

Result<std::optional<ObjectRecord>> JsonV17Backend::read_object(std::int64_t object_id,
                                                                std::string_view idno) {
    // Digits are read as the primary key.
    auto record = look_up_item(std::to_string(object_id));
    if (!record) {
        return fail_within(record, "Lecture de l'objet #" + std::to_string(object_id) + " échouée");
    }
    if (*record && ((*record)->id != object_id || (*record)->idno != idno)) {
        return std::optional<ObjectRecord>{};
    }
    return record;
}

}  // namespace vantra::jsonapi
