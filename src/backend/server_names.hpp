#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantra {

// The server's base address: trailing "/" removed, then a trailing "/service.php", then a
// trailing "/index.php". Nothing else changes.
std::string normalize_base_url(std::string_view url);

// Keeps ASCII letters, digits, ".", "_" and "-"; every other character becomes one "_".
std::string sanitize_filename(std::string_view name);

// "{seconds since 1970}_{random}_{sanitized name}", the name under which the server stores a
// file: readable, and unique to one upload (12 random hexadecimal digits), so that two uploads
// of one file name never share a stored file.
std::string stored_file_name(std::string_view filename);
std::string stored_file_name(std::string_view filename, std::uint64_t unix_seconds,
                             std::string_view random_part);

// Whether the server would read the inventory number as "every object": "*", or nothing but
// the wildcard "%".
bool reads_as_every_object(std::string_view idno);
// Why such a number is refused.
std::string every_object_message(std::string_view idno);

// Why a file is not sent when the server holds objects whose numbers come near the file's one
// (another case, other accents, a wildcard) and none carries it exactly: attaching the file to
// one of them would put it on the wrong object, and creating another would make a near twin.
// `numbers` are the server's, in its order (a few are named).
std::string near_numbers_message(std::string_view idno, const std::vector<std::string>& numbers);

// Why an address that carries a user name or a password is refused: they would go into the log
// and the editor links; the account belongs in its own fields.
inline constexpr const char* credentials_in_address_message =
    "L'adresse de l'instance ne doit pas contenir d'identifiants (utilisateur@ ou "
    "utilisateur:mot de passe@) : renseignez-les dans les champs Login et Mot de passe.";

// The object's page in the server's web editor.
std::string editor_url(std::string_view base_url, std::int64_t object_id);

}  // namespace vantra
