#pragma once

#include "backend/records.hpp"
#include "backend/settings.hpp"
#include "common/result.hpp"

namespace vantra {

// The commands that try a settings record against its server (not the stored one; nothing is
// saved). Each checks the record before any network traffic, detects the server's dialect afresh
// and owns its backend until it returns. They block: run them on a worker thread.

// Logs in and answers who and which dialect.
Result<ConnectionInfo> test_connection(const Settings& settings);

// The object types, then the representation types, of the server.
Result<AvailableTypes> fetch_types(const Settings& settings);

}  // namespace vantra
