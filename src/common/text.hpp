#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantra::text {

inline constexpr char32_t replacement_character = U'\uFFFD';

// Decodes UTF-8 text one code point at a time. Each maximal ill-formed subsequence
// counts as one U+FFFD, as the Unicode standard recommends for lossy conversion.
class Utf8Reader {
  public:
    explicit Utf8Reader(std::string_view bytes) : bytes_(bytes) {}

    bool done() const { return pos_ >= bytes_.size(); }
    // Byte offset of the next code point.
    std::size_t position() const { return pos_; }
    // Reads the next code point; `valid` is false when it stands for ill-formed bytes.
    char32_t next(bool* valid = nullptr);

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Unicode's White_Space property.
bool is_white_space(char32_t code_point);

// Removes every Unicode white-space character from both ends of valid UTF-8 text.
std::string_view trim(std::string_view utf8);

// At most the first `count` characters (code points) of UTF-8 text.
std::string_view first_characters(std::string_view utf8, std::size_t count);

std::size_t character_count(std::string_view utf8);

// Text from outside cut to a readable length: at most `count` characters, with "…" after them
// when the text was longer.
std::string excerpt(std::string_view utf8, std::size_t count = 300);

bool starts_with_http_scheme(std::string_view url);

// A-Z to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view value);

// Keeps the ASCII letters and digits and the characters of `also_kept`; every other character
// (a Unicode scalar value, or one ill-formed sequence) becomes one "_". The result has as many
// characters as the text.
std::string keep_ascii_alnum(std::string_view utf8, std::string_view also_kept);

// What a collation that ignores case and accents compares (as a server's database does):
// canonical decomposition, combining marks removed, case folded. Valid UTF-8 in, UTF-8 out.
std::string collation_key(std::string_view utf8);

// Text from outside kept on one line of plain text whatever it holds, for the log and a terminal:
// control characters (a line break that would forge a log entry, escape sequences that would
// retitle or clear a terminal, a carriage return that would overwrite a line, NUL) are written as
// escapes ("\n", "\x1b", "\u0085"), and bytes that are not UTF-8 as U+FFFD.
std::string one_line(std::string_view text);

// "« text »": how messages quote a name, a number or a path.
std::string quoted(std::string_view text);

// A count and its noun in French: "1 fichier", "0 fichier", "3 fichiers" (a no-break space
// between them).
std::string counted(std::size_t count, std::string_view one, std::string_view many);

}  // namespace vantra::text
