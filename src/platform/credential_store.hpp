#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vantra::platform {

// The one password entry that the application keeps in the system's credential store.
// Errors carry the store's own description of the failure.
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // The stored password, or nullopt when there is no entry.
    virtual Result<std::optional<std::string>> read_password() = 0;
    virtual Result<void> store_password(std::string_view password) = 0;
    // Removing an entry that does not exist is no error.
    virtual Result<void> remove_password() = 0;
};

// The Secret Service on Linux (through libsecret). A call may wait for the user to unlock
// the keyring: it is never cut short.
std::unique_ptr<CredentialStore> make_system_credential_store();

}  // namespace vantra::platform
