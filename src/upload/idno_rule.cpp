/*
 * Builds and applies the rule that turns a file name's stem into an inventory number. make checks
 * the replacement map and the pattern once, compiling the pattern with RE2 into an immutable
 * program that copies of the rule share. number_of either cuts the stem at its first space or
 * takes the pattern's first capturing group, then replaces characters one at a time and trims,
 * failing when nothing is left. description names the rule inside those failure messages.
 */
#include "upload/idno_rule.hpp"

#include <re2/re2.h>

#include "common/text.hpp"

namespace vantra {

namespace {

// The default rule: the part before the first space, trimmed of white space.
std::string before_first_space(std::string_view stem) {
    // When there is no space, find answers npos and substr(0, npos) keeps the whole stem. So "A12
    // recto" gives "A12", "A12" stays "A12", and " A12" gives "", which number_of refuses.
    return std::string(text::trim(stem.substr(0, stem.find(' '))));
}

// No name is anywhere near this long; a pattern's program is bounded too (RE2's own limit).
constexpr std::size_t pattern_limit = 1000;

}  // namespace

IdnoRule::IdnoRule() = default;
IdnoRule::~IdnoRule() = default;
IdnoRule::IdnoRule(IdnoRule&&) noexcept = default;
IdnoRule& IdnoRule::operator=(IdnoRule&&) noexcept = default;
IdnoRule::IdnoRule(const IdnoRule&) = default;
IdnoRule& IdnoRule::operator=(const IdnoRule&) = default;

Result<IdnoRule> IdnoRule::make(std::string_view pattern,
                                const std::map<std::string, std::string>& replace) {
    IdnoRule rule;
    // Keys are checked before the pattern, so a bad map is refused even with an empty pattern. A
    // key must be exactly one UTF-8 character because number_of looks keys up one character at a
    // time, and a longer key could never be found.
    for (const auto& [from, to] : replace) {
        if (!text::is_valid_utf8(from) || text::character_count(from) != 1 ||
            !text::is_valid_utf8(to)) {
            return fail(FailureKind::invalid_input,
                        "Remplacement invalide dans la règle du numéro d'inventaire : chaque "
                        "caractère remplacé doit être un seul caractère (" +
                            text::quoted(text::lossy_utf8(from)) + ").");
        }
    }
    rule.replace_ = replace;
    // An empty pattern leaves compiled_ null, and number_of and description test that null to pick
    // the default rule.
    if (pattern.empty()) return rule;
    if (pattern.size() > pattern_limit || !text::is_valid_utf8(pattern)) {
        return fail(FailureKind::invalid_input,
                    "Règle du numéro d'inventaire invalide : le motif est trop long ou n'est pas "
                    "du texte.");
    }
    RE2::Options options;
    // Compile errors reach the user only through compiled->error() in the message below, not
    // through RE2's log.
    options.set_log_errors(false);
    auto compiled =
        std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!compiled->ok()) {
        return fail(FailureKind::invalid_input,
                    "Règle du numéro d'inventaire invalide : le motif " + text::quoted(pattern) +
                        " ne se lit pas (" + compiled->error() + ").");
    }
    // number_of passes a single capture argument to PartialMatch, so only the first group is read,
    // and a pattern with no group would have nothing to give.
    if (compiled->NumberOfCapturingGroups() < 1) {
        return fail(FailureKind::invalid_input,
                    "Règle du numéro d'inventaire invalide : le motif " + text::quoted(pattern) +
                        " n'a pas de groupe entre parenthèses pour désigner le numéro.");
    }
    rule.pattern_ = std::string(pattern);
    rule.compiled_ = std::move(compiled);
    return rule;
}

Result<std::string> IdnoRule::number_of(std::string_view stem) const {
    std::string number;
    if (!compiled_) {
        number = before_first_space(stem);
    } else {
        re2::StringPiece group;
        // PartialMatch is unanchored, so the pattern may match anywhere in the stem: with "(\d+)",
        // the stem "photo 0042 recto" gives "0042".
        if (RE2::PartialMatch(re2::StringPiece(stem.data(), stem.size()), *compiled_, &group)) {
            // "\C" matches a single byte: a group that cuts a character in two names no number.
            const std::string_view found(group.data(), group.size());
            if (text::is_valid_utf8(found)) number = std::string(text::trim(found));
        }
    }
    // Whole characters are looked up, never bytes: with {"_": "."}, "INV_2024_3" becomes
    // "INV.2024.3". The result is trimmed again because a replacement text may begin or end with
    // spaces.
    if (!replace_.empty()) {
        std::string replaced;
        for (text::Utf8Reader reader(number); !reader.done();) {
            const std::size_t start = reader.position();
            reader.next();
            const std::string character = number.substr(start, reader.position() - start);
            const auto found = replace_.find(character);
            replaced += found == replace_.end() ? character : found->second;
        }
        number = std::string(text::trim(replaced));
    }
    // An empty number covers several cases: a stem the pattern does not match, a group that cuts a
    // character, and a number that trims or is replaced to nothing.
    if (number.empty()) {
        return fail(FailureKind::invalid_input,
                    compiled_ ? "Le nom du fichier ne correspond pas à la règle du numéro "
                                "d'inventaire (" +
                                    description() + ") : aucun numéro n'en est tiré."
                              : "Impossible de déterminer un numéro d'inventaire à partir du nom "
                                "du fichier.");
    }
    return number;
}

std::string IdnoRule::description() const {
    if (!compiled_) return "avant le premier espace";
    return "motif " + text::quoted(pattern_);
}

}  // namespace vantra
