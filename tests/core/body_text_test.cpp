/*
 * Checks that decode_body turns a response body into UTF-8 text using the charset in its
 * Content-Type or a leading byte order mark, and that charset_of pulls a lowercased charset
 * parameter out of a Content-Type value.
 */
#include <gtest/gtest.h>

#include "net/body_text.hpp"

namespace vantra::net {
namespace {

TEST(BodyText, CharsetAndByteOrderMark) {
    struct Case {
        std::string body;
        std::string content_type;
        std::string text;
    };
    // In the fifth case a leading byte order mark outranks the declared ISO-8859-1. An unknown
    // charset leaves valid text as it is. In the last cases, bytes that cannot be decoded come out
    // as a repeated three-byte sequence and are never passed through raw.
    const Case cases[] = {
        {"caf\xC3\xA9", "", "café"},
        {"caf\xE9", "application/json", "caf\xEF\xBF\xBD"},
        {"caf\xE9 \x80", "text/html; charset=ISO-8859-1", "café €"},
        {"caf\xE9", "text/html;charset=\"windows-1252\"", "café"},
        {"\xEF\xBB\xBF{}", "text/html; charset=iso-8859-1", "{}"},
        {std::string("\xFF\xFE{\0}\0", 6), "", "{}"},
        {std::string("\xFE\xFF\0{\0}", 6), "", "{}"},
        {std::string("a\0\xE9\0", 4), "text/plain; charset=UTF-16LE", "aé"},
        {"abc", "text/plain; charset=no-such-charset", "abc"},
        {"a\xFF"
         "b",
         "text/plain; charset=EUC-JP",
         "a\xEF\xBF\xBD"
         "b"},
        // Found by fuzzing: code points beyond U+10FFFF, and iconv's own "//" options.
        {std::string("\0\x12\x49\x24", 4), "text/plain; charset=ucs-4",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\xA4\xA4\xA4", "text/plain; charset=UTF-8//",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ok\xFF", "text/plain; charset=latin1//IGNORE", "ok\xEF\xBF\xBD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_body(c.body, c.content_type), c.text) << c.content_type;
    // The parameter name matches in any case, the value is lowercased, and the space before the
    // next ';' is dropped, so "Charset=UTF-8 ; q=1" gives utf-8.
    EXPECT_EQ(charset_of("text/html; Charset=UTF-8 ; q=1").value_or("-"), "utf-8");
    EXPECT_FALSE(charset_of("text/html").has_value());
}

}  // namespace
}  // namespace vantra::net
