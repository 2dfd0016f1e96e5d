/*
 * Runs the commands that try settings against a server. Each derives an account from the settings,
 * detects the server and builds a fresh backend with make_backend, then makes its requests; the
 * backend is dropped on return, and the first failure is returned as it stands.
 */
#include "app/server_commands.hpp"

#include <string>

#include "backend/account.hpp"
#include "connect/server_detection.hpp"

namespace vantra {

Result<ConnectionInfo> test_connection(const Settings& settings) {
    const auto account = account_of(settings);
    if (!account) return fail(account.error());
    auto backend = make_backend(*account);
    if (!backend) return fail(backend.error());
    // Version and capabilities are read only once the login has succeeded.
    auto username = (*backend)->login();
    if (!username) return fail(username.error());
    return ConnectionInfo{.username = std::move(*username),
                          .version = (*backend)->version(),
                          .capabilities = (*backend)->capabilities()};
}

Result<AvailableTypes> fetch_types(const Settings& settings) {
    const auto account = account_of(settings);
    if (!account) return fail(account.error());
    auto backend = make_backend(*account);
    if (!backend) return fail(backend.error());
    auto object_types = (*backend)->list_types("ca_objects");
    if (!object_types) return fail(object_types.error());
    // The second list is fetched only after the first; its failure discards the first.
    auto representation_types = (*backend)->list_types("ca_object_representations");
    if (!representation_types) return fail(representation_types.error());
    return AvailableTypes{std::move(*object_types), std::move(*representation_types)};
}

}  // namespace vantra
