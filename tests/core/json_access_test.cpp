#include <gtest/gtest.h>

#include "common/json_access.hpp"

namespace vantra::json_access {
namespace {

std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonAccessParse, RefusesNestingBeyond512LevelsOnly) {
    struct Case {
        const char* name;
        std::string text;
        bool parsed;
    };
    const Case cases[] = {
        {"512 levels", nested(512), true},
        {"513 levels", nested(513), false},
        {"objects count as levels", std::string(512, '[') + "{}" + std::string(512, ']'), false},
        // Brackets inside strings, escaped quotes included, are text, not levels.
        {"brackets in a string", nested(2, "\"" + std::string(600, '[') + "\""), true},
        {"escaped quote then brackets", nested(1, "\"a\\\"" + std::string(600, '[') + "\""), true},
        {"siblings at depth", "[" + nested(300) + "," + nested(300) + "]", true},
        {"not JSON at all", "<html>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.text).has_value(), c.parsed);
    }
}

}  // namespace
}  // namespace vantra::json_access
