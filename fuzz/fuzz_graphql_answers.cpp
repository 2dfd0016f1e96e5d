// GraphQL answers: the judgement of an answer, the server's error messages and the walks over its
// data (type lists, the errors and warnings of a record, the first id).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/failure_text.hpp"
#include "backend/json_answer.hpp"
#include "common/json_access.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "graphql/answer_rules.hpp"

namespace {

// A failure that reaches the user has a sentence, in UTF-8.
void check_failure(const vantra::Failure& failure) {
    const std::string sentence = vantra::explain(failure);
    FUZZ_CHECK(!sentence.empty());
    FUZZ_CHECK(vantra::text::is_valid_utf8(sentence));
}

void check_types(const std::vector<vantra::TypeInfo>& types) {
    for (const auto& type : types) FUZZ_CHECK(!type.code.empty());
}

bool has_errors(const nlohmann::json& answer) {
    const auto* errors = vantra::json_access::member(answer, "errors");
    return errors && ((errors->is_array() && !errors->empty()) || errors->is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte: the HTTP status; then the list code / key of the walks, NUL, the answer.
    static constexpr long statuses[] = {200, 201, 204, 299, 300, 301, 400, 401,
                                        403, 404, 500, 502, 0,   -1,  199, 600};
    const long status = statuses[data[0] % 16];
    std::string_view rest = fuzz::bytes(data + 1, size - 1);
    const std::string_view key = fuzz::take_field(rest);

    const auto answer = vantra::json_access::parse(rest);
    if (!answer) return 0;

    const auto verdict = vantra::graphql::judge_graphql_answer(*answer, status);
    const bool success = status >= 200 && status <= 299;
    if (verdict) {
        // Data only from a 2xx answer without errors, and it is the answer's own.
        FUZZ_CHECK(success && !has_errors(*answer));
        const auto* given = vantra::json_access::member(*answer, "data");
        FUZZ_CHECK(given && *given == *verdict);
    } else {
        check_failure(verdict.error());
        if (verdict.error().kind == vantra::FailureKind::session_expired) FUZZ_CHECK(status == 401);
        // A 2xx answer without errors that carries data is never refused.
        if (success && !has_errors(*answer)) {
            FUZZ_CHECK(vantra::json_access::member(*answer, "data") == nullptr);
        }
    }
    for (const std::string_view member :
         {std::string_view("errors"), std::string_view("warnings"), key}) {
        if (const auto messages = vantra::server_errors(*answer, member)) {
            FUZZ_CHECK(!messages->empty());
            FUZZ_CHECK(vantra::text::is_valid_utf8(*messages));
        }
    }

    // The walks run on the data when there is some, else on the whole answer.
    const nlohmann::json& walked = verdict ? *verdict : *answer;
    check_types(vantra::graphql::types_from_schema(walked));
    check_types(vantra::graphql::types_from_list_items(walked, key));
    check_types(vantra::graphql::types_from_list_items(walked, "object_types"));
    for (const std::string_view record : {key, std::string_view("add"), std::string_view("find")}) {
        if (const auto failure = vantra::graphql::record_errors(walked, record)) {
            FUZZ_CHECK(failure->kind == vantra::FailureKind::refused_by_server);
            check_failure(*failure);
        }
        if (const auto failure = vantra::graphql::record_warnings(walked, record)) {
            check_failure(*failure);
        }
        if (const auto id = vantra::graphql::first_id(walked, record)) FUZZ_CHECK(*id >= 1);
    }
    if (const auto id = vantra::graphql::first_id(*answer, key)) FUZZ_CHECK(*id >= 1);
    return 0;
}
