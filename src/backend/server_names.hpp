#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantra {

// The server's base address: trailing "/" removed, then a trailing "/service.php", then a
// trailing "/index.php". Nothing else changes.
std::string normalize_base_url(std::string_view url);

// Keeps ASCII letters, digits, ".", "_" and "-"; every other character becomes one "_".
std::string sanitize_filename(std::string_view name);

// "{seconds since 1970}_{sanitized name}", the name under which the server stores a file.
std::string stored_file_name(std::string_view filename);
std::string stored_file_name(std::string_view filename, std::uint64_t unix_seconds);

// The object's page in the server's web editor.
std::string editor_url(std::string_view base_url, std::int64_t object_id);

}  // namespace vantra
