#pragma once

#include <string>

namespace vantra {

// The user's connection and upload settings. Both dialects are built from it; the settings store
// reads and writes it, and checks that it is complete enough to contact a server.
struct Settings {
    std::string url;
    std::string login;
    std::string password;
    std::string object_type;
    std::string representation_type;
    std::string import_path;

    bool operator==(const Settings&) const = default;
};

}  // namespace vantra
