// The objects that the server holds, as each dialect tells them: the GraphQL search answer's
// records with their representation bundles, and the JSON API's item answer in any of its
// shapes. The same answer goes to both readers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/records.hpp"
#include "common/json_access.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "graphql/answer_rules.hpp"
#include "jsonapi/json_v17_backend.hpp"

namespace {

bool is_lower(std::string_view text) {
    return vantra::text::ascii_lower(text) == text;
}

// What holds for an object read from either dialect: a number of 1 or more, MD5s in lower case,
// and every representation's MD5 known to be the object's and found by its MD5.
void check_record(const vantra::ObjectRecord& record) {
    FUZZ_CHECK(record.id >= 1);
    for (const std::string& md5 : record.md5s) {
        FUZZ_CHECK(is_lower(md5));
    }
    for (const vantra::RepresentationRecord& representation : record.representations) {
        FUZZ_CHECK(representation.id >= 0);
        FUZZ_CHECK(is_lower(representation.md5));
        if (representation.md5.empty()) continue;
        FUZZ_CHECK(std::ranges::find(record.md5s, representation.md5) != record.md5s.end());
        const auto* holding = record.holding(representation.md5);
        FUZZ_CHECK(holding != nullptr && holding->md5 == representation.md5);
        FUZZ_CHECK(record.holds(representation.md5));
    }
    FUZZ_CHECK(!record.holds(""));
}

void check_graphql(const nlohmann::json& data) {
    const auto records = vantra::graphql::object_records(data);
    const auto* results = vantra::json_access::find(data, "/find/result");
    FUZZ_CHECK(records.empty() || (results && results->is_array()));
    if (results && results->is_array()) FUZZ_CHECK(records.size() <= results->size());
    for (const auto& record : records) check_record(record);
}

void check_json_api(const nlohmann::json& answer) {
    const auto record = vantra::jsonapi::item_object(answer);
    if (!record) return;
    check_record(*record);
    // The representations come in the order of their numbers, each a record's (1 or more), and
    // the object's MD5s are theirs, in the same order.
    FUZZ_CHECK(
        std::ranges::is_sorted(record->representations, {}, &vantra::RepresentationRecord::id));
    std::vector<std::string> md5s;
    for (const auto& representation : record->representations) {
        FUZZ_CHECK(representation.id >= 1);
        FUZZ_CHECK(record->has_representation(representation.id));
        if (!representation.md5.empty()) md5s.push_back(representation.md5);
    }
    FUZZ_CHECK(md5s == record->md5s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto answer = vantra::json_access::parse(fuzz::bytes(data, size));
    if (!answer) return 0;
    check_graphql(*answer);
    if (const auto* given = vantra::json_access::member(*answer, "data")) check_graphql(*given);
    check_json_api(*answer);
    return 0;
}
