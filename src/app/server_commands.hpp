#pragma once

#include <string_view>

#include "app/app_context.hpp"
#include "app/settings_store.hpp"
#include "backend/records.hpp"
#include "common/result.hpp"

namespace vantra {

// The three commands that talk to the server. Each one checks what it is given before any
// network traffic, detects the server's dialect afresh and owns its backend until it returns.
// They block: run them on a worker thread.

// Logs in with the given record (not the stored one); nothing is saved.
Result<ConnectionInfo> test_connection(const Settings& settings);

// The object types, then the representation types, of the server of the given record.
Result<AvailableTypes> fetch_types(const Settings& settings);

// Uploads the file at `path` to the object `idno` (trimmed) with the stored settings.
Result<UploadResult> upload_file(const AppContext& context, std::string_view path,
                                 std::string_view idno);

}  // namespace vantra
