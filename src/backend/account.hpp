#pragma once

#include <string>

#include "backend/settings.hpp"
#include "common/result.hpp"

namespace vantra {

// The connection part of the settings, checked once and ready for use: what the commands and the
// backends of both dialects receive.
struct Account {
    std::string base_url;  // the instance's base address, normalised (normalize_base_url)
    std::string host;      // the host of that address: the SFTP server of the JSON API
    std::string login;
    std::string password;
    std::string object_type;          // trimmed
    std::string representation_type;  // trimmed
    std::string import_path;          // trimmed, without trailing "/"

    bool operator==(const Account&) const = default;
};

// The account of a settings record, or why it cannot be used (kind invalid_input): address,
// login and password missing, an address that is not http(s), that carries user information, or
// that names no host.
Result<Account> account_of(const Settings& settings);

}  // namespace vantra
