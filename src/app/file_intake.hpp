#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/records.hpp"
#include "common/result.hpp"

namespace vantra {

inline constexpr std::uint64_t max_file_size = 5 * 1024 * 1024;

struct ValidatedFile {
    std::string filename;  // UTF-8, ill-formed bytes replaced by U+FFFD
    std::uint64_t size = 0;
    std::string media_type;
};

// Paths are byte strings, as the system gives them.

// The last component of a path (a trailing separator ignored); none for an empty path, the root,
// or a path ending in "..".
std::optional<std::string_view> file_name_of(std::string_view path);

// The part after the last "."; none when the name has no ".", or only a leading one.
std::optional<std::string_view> extension_of(std::string_view file_name);

// The name without its extension and its ".".
std::string_view stem_of(std::string_view file_name);

// The inventory number that a file name's stem gives: the part before the first space,
// trimmed of white space (may be empty).
std::string inventory_number_from_stem(std::string_view stem);

// "5.0", "9.5": bytes in MiB to the nearest tenth, ties to even.
std::string size_in_mib_text(std::uint64_t bytes);

// A path as a command receives it: an absolute path, or a file URL for a path whose bytes are not
// UTF-8 (a JSON string carries only UTF-8 text); the error says why it is no path.
Result<std::string> path_argument(std::string_view text);

// Accepts a dropped file by name, format and size.
Result<ValidatedFile> validate_file(std::string_view path);

Result<FileInfo> inspect_file(std::string_view path);

// A data URL for JPEG and PNG files, nullopt for any other file.
Result<std::optional<std::string>> preview_file(std::string_view path);

}  // namespace vantra
