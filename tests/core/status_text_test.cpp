/*
 * Checks that status_text writes a code as its number followed by the reason phrase, and writes
 * "<unknown status code>" after codes it has no phrase for, such as 418 and 599.
 */
#include <gtest/gtest.h>

#include "net/status_text.hpp"

namespace vantra::net {
namespace {

TEST(StatusText, CodesAndPhrases) {
    const std::pair<long, const char*> cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {404, "404 Not Found"},
        {413, "413 Payload Too Large"},
        {422, "422 Unprocessable Entity"},
        {102, "102 Processing"},
        {451, "451 Unavailable For Legal Reasons"},
        {418, "418 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

}  // namespace
}  // namespace vantra::net
