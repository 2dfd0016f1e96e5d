#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/ca_version.hpp"
#include "backend/records.hpp"
#include "common/result.hpp"

namespace vantra {

// One dialect of the server. Built by server detection for one command and owned by it alone.
// The operations block and are called from worker threads; each one authenticates by itself,
// so they may be called in any order. Errors are French sentences for the user.
class Backend {
  public:
    virtual ~Backend() = default;

    virtual CaVersion version() const = 0;
    // The name to show for the user.
    virtual Result<std::string> login() = 0;
    // The types selectable for `table` ("ca_objects", "ca_object_representations").
    virtual Result<std::vector<TypeInfo>> list_types(std::string_view table) = 0;
    // Finds or creates the object `idno` and attaches the file to it as a representation.
    virtual Result<UploadResult> upload(std::string_view idno, std::string_view filename,
                                        std::span<const std::byte> data) = 0;
};

}  // namespace vantra
