// The inventory number rule: any pattern and any replacements made into a rule, then any names
// read with it. RE2 matches in a time linear in the name's length, so no input may hang (the run
// script's -timeout catches one that does).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "backend/failure_text.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "upload/idno_rule.hpp"

namespace {

// A failure that reaches the user has a sentence, in UTF-8, and says the input cannot be used.
void check_failure(const vantra::Failure& failure) {
    FUZZ_CHECK(failure.kind == vantra::FailureKind::invalid_input);
    const std::string sentence = vantra::explain(failure);
    FUZZ_CHECK(!sentence.empty());
    FUZZ_CHECK(vantra::text::is_valid_utf8(sentence));
}

// "from\x1Eto\x1Ffrom\x1Eto…": the replacements of the rule.
std::map<std::string, std::string> replacements(std::string_view spec) {
    std::map<std::string, std::string> replace;
    while (!spec.empty()) {
        const std::size_t end = spec.find('\x1F');
        const std::string_view entry = spec.substr(0, end);
        spec = end == std::string_view::npos ? std::string_view{} : spec.substr(end + 1);
        const std::size_t separator = entry.find('\x1E');
        replace[std::string(entry.substr(0, separator))] =
            separator == std::string_view::npos ? std::string{}
                                                : std::string(entry.substr(separator + 1));
    }
    return replace;
}

bool same_answer(const vantra::Result<std::string>& a, const vantra::Result<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : vantra::explain(a.error()) == vantra::explain(b.error());
}

void check_number(const vantra::IdnoRule& rule, std::string_view stem, bool replaced) {
    const auto number = rule.number_of(stem);
    FUZZ_CHECK(same_answer(rule.number_of(stem), number));  // the same answer every time
    if (!number) {
        check_failure(number.error());
        return;
    }
    // A number is never empty, is UTF-8 text, and has no white space at its ends.
    FUZZ_CHECK(!number->empty());
    FUZZ_CHECK(vantra::text::is_valid_utf8(*number));
    FUZZ_CHECK(vantra::text::trim(*number) == *number);
    // Without replacements, it is a part of the name, and the default rule's has no space (a
    // replacement may bring one: "_" read as " " is the user's choice).
    if (replaced) return;
    FUZZ_CHECK(stem.find(*number) != std::string_view::npos);
    if (rule.is_default()) FUZZ_CHECK(number->find(' ') == std::string::npos);
}

}  // namespace

// Input: the pattern, NUL, the replacements, NUL, then names separated by NUL.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::bytes(data, size);
    const std::string_view pattern = fuzz::take_field(rest);
    const auto replace = replacements(fuzz::take_field(rest));

    const auto rule = vantra::IdnoRule::make(pattern, replace);
    if (!rule) {
        check_failure(rule.error());
        return 0;
    }
    // Every key replaced is one character; an empty pattern is the default rule.
    for (const auto& [from, to] : replace) {
        FUZZ_CHECK(vantra::text::is_valid_utf8(from) && vantra::text::character_count(from) == 1);
    }
    FUZZ_CHECK(rule->is_default() == pattern.empty());
    const std::string description = rule->description();
    FUZZ_CHECK(!description.empty() && vantra::text::is_valid_utf8(description));

    const vantra::IdnoRule copy = *rule;
    while (!rest.empty()) {
        // The names are UTF-8: the intake reads them so (lossy_utf8) before the rule.
        const std::string stem = vantra::text::lossy_utf8(fuzz::take_field(rest));
        check_number(*rule, stem, !replace.empty());
        FUZZ_CHECK(same_answer(copy.number_of(stem), rule->number_of(stem)));
    }
    return 0;
}
