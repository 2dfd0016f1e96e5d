#include <gtest/gtest.h>

#include "backend/json_answer.hpp"

namespace vantra {
namespace {

TEST(JsonAnswer, ServerErrorsOfBothDialects) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        // JSON API: strings.
        {R"({"ok":false,"errors":["a",3,"b"]})", "a ; b"},
        {R"({"ok":false,"errors":["only one"]})", "only one"},
        {R"({"ok":false,"errors":[""]})", std::nullopt},
        {R"({"ok":false,"errors":[]})", std::nullopt},
        // GraphQL: objects with a message.
        {R"({"errors":[{"message":"x"},{"code":1},{"message":"y"}]})", "x ; y"},
        {R"({"errors":[{"code":1}]})", std::nullopt},
        // A fatal error of the server: one object.
        {R"({"ok":false,"errors":{"message":"Connection refused","code":0}})",
         "Connection refused"},
        {R"({"ok":false,"errors":{"message":""}})", std::nullopt},
        {R"({"ok":false,"errors":"not a list"})", std::nullopt},
        {R"({"ok":false})", std::nullopt},
        {R"(["a"])", std::nullopt},
    };
    for (const auto& [answer, expected] : cases) {
        EXPECT_EQ(server_errors(nlohmann::json::parse(answer)), expected) << answer;
    }
    // The server's text reaches messages cut to a readable length.
    const std::string long_error = std::string(1000, 'e');
    const auto cut = server_errors(nlohmann::json{{"errors", {long_error}}});
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->size(), 300u + std::string("…").size());
}

}  // namespace
}  // namespace vantra
