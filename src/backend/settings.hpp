#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vantra {

// The user's settings as settings.json and the settings form hold them: the connection, the
// record types, and how files are taken. Both dialects are built from the account that
// `account_of` (backend/account.hpp) reads from it; the settings store reads and writes it.
struct Settings {
    std::string url;
    std::string login;
    std::string password;
    std::string object_type;
    std::string representation_type;
    std::string import_path;

    // The largest file accepted, in Mo (MiB).
    std::uint32_t max_size_mb = 5;
    // How the inventory number is read from a file name's stem: a pattern whose first capturing
    // group is the number (empty: the part before the first space)…
    std::string idno_pattern;
    // …and characters of the number replaced by a text ("_" by ".").
    std::map<std::string, std::string> idno_replace;
    // The folder that the window watches, and whether sent and refused files are moved into its
    // sub-folders "envoyés" and "refusés".
    std::string watch_folder;
    bool watch_sort = false;

    bool operator==(const Settings&) const = default;
};

// Up to 2 Go, the limits of "Taille maximale".
inline constexpr std::uint32_t max_size_mb_limit = 2048;

}  // namespace vantra
