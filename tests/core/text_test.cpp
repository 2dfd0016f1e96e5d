#include <gtest/gtest.h>

#include "common/text.hpp"

namespace vantra::text {
namespace {

TEST(Utf8, LossyConversionReplacesEachMaximalIllFormedSequence) {
    EXPECT_EQ(lossy_utf8("abc"), "abc");
    EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(lossy_utf8("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(lossy_utf8("a\xE2\x82"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // Surrogates and overlong forms are ill-formed.
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("  a b \t"), "a b");
    EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");      // no-break space, ideographic space
    EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
    EXPECT_EQ(trim(" \n "), "");
}

TEST(Utf8, FirstCharactersCountsCodePoints) {
    EXPECT_EQ(first_characters("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
    EXPECT_EQ(first_characters("ab", 5), "ab");
    EXPECT_EQ(character_count("\xC3\xA9t\xC3\xA9"), 3u);
}

}  // namespace
}  // namespace vantra::text
