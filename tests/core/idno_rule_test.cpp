// The rule that reads the inventory number from a file name: the default rule, the named
// choices, patterns of the user's own, and the replacement of characters.

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "test_support.hpp"
#include "upload/idno_rule.hpp"

namespace vantra {
namespace {

TEST(IdnoRule, NamesTimesRules) {
    const std::map<std::string, std::string> none;
    const std::map<std::string, std::string> dots{{"_", "."}};
    const std::map<std::string, std::string> widen{{"~", "--"}};
    struct Case {
        const char* stem;
        const char* pattern;
        const std::map<std::string, std::string>* replace;
        std::string expected;  // the number, or "!" for a refusal
    };
    const Case cases[] = {
        // The default rule: before the first space, trimmed.
        {"2019.12.3 recto", "", &none, "2019.12.3"},
        {"2019.12.3_recto", "", &none, "2019.12.3_recto"},
        {"  ", "", &none, "!"},
        // Before the first space, "_" or "-".
        {"2019.12.3_01", "^([^ _-]+)", &none, "2019.12.3"},
        {"2019.12.3-verso", "^([^ _-]+)", &none, "2019.12.3"},
        {"2019.12.3 recto", "^([^ _-]+)", &none, "2019.12.3"},
        {"_leading", "^([^ _-]+)", &none, "!"},
        // A room's own naming: underscores for dots.
        {"2019_12_3", "^([0-9_]+)", &dots, "2019.12.3"},
        {"2019_12_3_dos", "^([0-9]+_[0-9]+_[0-9]+)", &dots, "2019.12.3"},
        {"MNHN-IM-2013-1234_dos", "^(.+?)_", &none, "MNHN-IM-2013-1234"},
        {"IMG_4821", "^([0-9_]+)", &dots, "!"},
        // The first group is the number; a pattern may search anywhere in the name.
        {"scan of 1999.7 (2)", "([0-9]+\\.[0-9]+)", &none, "1999.7"},
        {"x", "(a)|(x)", &none, "!"},   // the first group did not take part
        {"été", "^(\\C)", &none, "!"},  // one byte of a character is no number
        // Replacements may widen a character into text.
        {"A~1", "^(.*)$", &widen, "A--1"},
        {"é_1", "^(.*)$", &dots, "é.1"},
    };
    testing::for_each_case(cases, [](const Case& c) {
        SCOPED_TRACE(c.stem + std::string(" / ") + c.pattern);
        const auto rule = IdnoRule::make(c.pattern, *c.replace);
        ASSERT_TRUE(rule.has_value()) << rule.error();
        const auto number = rule->number_of(c.stem);
        if (c.expected == "!") {
            ASSERT_FALSE(number.has_value()) << *number;
            EXPECT_EQ(number.error().kind, FailureKind::invalid_input);
        } else {
            ASSERT_TRUE(number.has_value()) << number.error();
            EXPECT_EQ(*number, c.expected);
        }
    });
}

TEST(IdnoRule, PatternsThatCannotBeUsedAreRefusedWithTheirReason) {
    struct Case {
        std::string pattern;
        std::map<std::string, std::string> replace;
        std::string message;
    };
    const Case cases[] = {
        {"(unclosed",
         {},
         "Règle du numéro d'inventaire invalide : le motif « (unclosed » ne se lit pas (missing "
         "): (unclosed)."},
        {"[0-9]+",
         {},
         "Règle du numéro d'inventaire invalide : le motif « [0-9]+ » n'a pas de groupe entre "
         "parenthèses pour désigner le numéro."},
        // A backreference would need backtracking: RE2 does not offer it.
        {"(a)\\1",
         {},
         "Règle du numéro d'inventaire invalide : le motif « (a)\\1 » ne se lit pas (invalid "
         "escape sequence: \\1)."},
        {std::string(1001, 'a'),
         {},
         "Règle du numéro d'inventaire invalide : le motif est trop long ou n'est pas du texte."},
        {"(.*)",
         {{"ab", "."}},
         "Remplacement invalide dans la règle du numéro d'inventaire : chaque caractère remplacé "
         "doit être un seul caractère (« ab »)."},
        {"(.*)",
         {{"", "."}},
         "Remplacement invalide dans la règle du numéro d'inventaire : chaque caractère remplacé "
         "doit être un seul caractère (" +
             text::quoted("") + ")."},
    };
    testing::for_each_case(cases, [](const Case& c) {
        const auto rule = IdnoRule::make(c.pattern, c.replace);
        ASSERT_FALSE(rule.has_value()) << c.pattern;
        EXPECT_EQ(rule.error().kind, FailureKind::invalid_input);
        EXPECT_EQ(testing::message_of(rule.error()), c.message);
    });
}

TEST(IdnoRule, NoPatternHoldsTheProgramOnALongName) {
    // Patterns that make a backtracking engine take exponential time run in linear time here:
    // each answers, on a name of 100,000 characters (the test would not end otherwise).
    const std::string name = std::string(100'000, 'a') + "!";
    for (const char* pattern : {"^((a+)+)$", "^((a|aa)+)$", "^((a*)*b)", "(.*.*.*.*.*=)"}) {
        const auto rule = IdnoRule::make(pattern, {});
        ASSERT_TRUE(rule.has_value()) << pattern;
        EXPECT_FALSE(rule->number_of(name).has_value()) << pattern;
    }
}

}  // namespace
}  // namespace vantra
