#pragma once

#include <string_view>

#include "app/app_context.hpp"
#include "app/settings_store.hpp"
#include "backend/backend.hpp"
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

// The events that tell the context's listener how an upload of `path` goes: "upload-progress"
// {path, sent, total} (at most once per percent) and "upload-processing" {path}.
UploadProgress progress_events(const AppContext& context, const std::string& path);

// Uploads the file at `path` to the object `idno` (trimmed) with the stored settings, reading it
// from the disk as it goes, and notes it in the journal of uploads.
Result<UploadResult> upload_file(const AppContext& context, std::string_view path,
                                 std::string_view idno);

}  // namespace vantra
