#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace re2 {
class RE2;
}

namespace vantra {

// How the inventory number is read from a file name's stem: by default the part before the first
// space, trimmed of white space; or the first capturing group of the user's pattern, searched in
// the stem. Either way, characters of the number may then be replaced by a text ("_" by ".").
// Patterns are RE2's: matching takes a time linear in the name's length whatever the pattern, so
// that no pattern can hold the program.
class IdnoRule {
  public:
    // The default rule, with no replacement.
    IdnoRule();
    // The rule of the settings: an empty pattern is the default rule. Refused (invalid_input,
    // with a sentence that says why) when the pattern does not compile or has no capturing
    // group, or when a key of `replace` is not one single character.
    static Result<IdnoRule> make(std::string_view pattern,
                                 const std::map<std::string, std::string>& replace);

    ~IdnoRule();
    IdnoRule(IdnoRule&&) noexcept;
    IdnoRule& operator=(IdnoRule&&) noexcept;
    IdnoRule(const IdnoRule&);
    IdnoRule& operator=(const IdnoRule&);

    // The number of a file name's stem (valid UTF-8), or invalid_input with a sentence that names
    // the rule when the rule finds none.
    Result<std::string> number_of(std::string_view stem) const;

    // How the rule is named in messages: "avant le premier espace", or the pattern « … ».
    std::string description() const;
    bool is_default() const { return pattern_.empty(); }

  private:
    std::string pattern_;
    std::map<std::string, std::string> replace_;
    std::shared_ptr<const re2::RE2> compiled_;  // immutable: shared by copies
};

}  // namespace vantra
