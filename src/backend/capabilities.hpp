#pragma once

#include <string_view>
#include <vector>

namespace vantra {

// What a dialect does where the two differ. The upload road and the window branch on these, never
// on the dialect itself.
struct Capabilities {
    // A new object is made with its first file in one request (then the file is not attached
    // apart); otherwise the object is made, then the file attached to it.
    bool media_with_new_object = false;
    // Files are staged by SFTP in the account's home on the server, where the representation
    // names them (the settings of the SSH connection and the import directory apply).
    bool sftp_staging = false;

    bool operator==(const Capabilities&) const = default;
};

// The names of the capabilities that `capabilities` has ("media_with_new_object",
// "sftp_staging"), as the window reads them.
std::vector<std::string_view> capability_names(const Capabilities& capabilities);

}  // namespace vantra
