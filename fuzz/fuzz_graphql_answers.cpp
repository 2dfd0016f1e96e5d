// GraphQL answers: the judgement of an answer and the walks over its data
// (type lists, record errors, the first id).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json_access.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "graphql/answer_rules.hpp"

namespace {

void check_types(const std::vector<vantra::TypeInfo>& types) {
    for (const auto& type : types) {
        (void)type.code.size();
        (void)type.name.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte: the HTTP status; second: the list code / key of the walks.
    static constexpr long statuses[] = {200, 201, 204, 299, 300, 301, 400, 401,
                                        403, 404, 500, 502, 0,   -1,  199, 600};
    const long status = statuses[data[0] % 16];
    std::string_view rest = fuzz::bytes(data + 1, size - 1);
    const std::string_view key = fuzz::take_field(rest);

    const auto answer = vantra::json_access::parse(rest);
    if (!answer) return 0;

    const auto verdict = vantra::graphql::judge_graphql_answer(*answer, status);
    if (verdict.errors) {
        (void)verdict.errors->size();
    }
    if (verdict.data) FUZZ_CHECK(!verdict.missing_data);
    if (const auto* errors = vantra::json_access::member(*answer, "errors")) {
        (void)vantra::graphql::joined_messages(*errors);
    }

    // The walks run on "data" when there is one, else on the whole answer.
    const nlohmann::json& walked = verdict.data ? *verdict.data : *answer;
    check_types(vantra::graphql::types_from_schema(walked));
    check_types(vantra::graphql::types_from_list_items(walked, key));
    check_types(vantra::graphql::types_from_list_items(walked, "object_types"));
    for (const std::string_view record : {key, std::string_view("add"), std::string_view("find")}) {
        if (const auto message = vantra::graphql::check_record_errors(walked, record, "fiche")) {
            FUZZ_CHECK(!message->empty());
        }
        (void)vantra::graphql::first_id(walked, record);
    }
    (void)vantra::graphql::first_id(*answer, key);
    return 0;
}
