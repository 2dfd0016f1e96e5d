#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/records.hpp"
#include "backend/settings.hpp"
#include "common/file_io.hpp"
#include "common/result.hpp"
#include "upload/idno_rule.hpp"

namespace vantra {

// The rules a file meets before anything of it is sent: its name gives a format and an inventory
// number, its content begins as that format does, it is a regular file that is not empty and
// not over the size limit. Paths are byte strings, as the system gives them.

// What the settings say of the files taken.
struct IntakeRules {
    std::uint64_t max_size = 5 * 1024 * 1024;
    IdnoRule idno_rule;
};

// The rules of a settings record; its pattern checked (invalid_input when it cannot be used).
Result<IntakeRules> intake_rules(const Settings& settings);

// A file the intake accepted, and the number of the object it goes to.
struct AcceptedFile {
    std::string path;       // as given (bytes)
    std::string open_path;  // what is opened to read it: the path, or a link's target
    Links links = Links::follow;
    std::string filename;  // UTF-8, ill-formed bytes replaced by U+FFFD
    std::string idno;
    std::string media_type;
    std::uint64_t size = 0;
    // The very file that was inspected: the one sent must be it.
    dev_t device = 0;
    ino_t inode = 0;
};

// The last component of a path (a trailing separator ignored); none for an empty path, the root,
// or a path ending in "..".
std::optional<std::string_view> file_name_of(std::string_view path);

// The part after the last "."; none when the name has no ".", or only a leading one.
std::optional<std::string_view> extension_of(std::string_view file_name);

// The name without its extension and its ".".
std::string_view stem_of(std::string_view file_name);

// "5,0", "9,5": bytes in Mo (MiB) to the nearest tenth, ties to even, with a decimal comma.
std::string size_in_mib_text(std::uint64_t bytes);

// The media type of an accepted extension (jpg, jpeg, png, pdf, tif, tiff; any case).
std::optional<std::string_view> media_type_of(std::string_view extension);

// Whether `head` (the first bytes of a file) begins as a file of `media_type` does.
bool has_signature(std::string_view media_type, std::string_view head);

// A path as a command receives it: an absolute path, or a file URL for a path whose bytes are not
// UTF-8 (a JSON string carries only UTF-8 text). Refused (invalid_input) when it holds a NUL.
Result<std::string> path_argument(std::string_view text);

// The same path as the commands give it back: the path itself when its bytes are UTF-8, else a
// file URL ("file:///home/anna/caf%E9.jpg").
std::string path_text(std::string_view path);

// Accepts a file by its name, its content's beginning, its kind and size, reading the number
// with the rules. `links`: whether the path may be a symbolic link (a path the user gave is
// followed; a file found inside a folder is not).
Result<AcceptedFile> accept_file(std::string_view path, const IntakeRules& rules,
                                 Links links = Links::follow);

// Opens an accepted file for sending: the same file as at its inspection (same device, inode and
// size), or a failure (local_file, cause changed) that says to drop it again.
Result<LocalFile> open_accepted(const AcceptedFile& file);

Result<FileInfo> inspect_file(std::string_view path, const IntakeRules& rules);

}  // namespace vantra
