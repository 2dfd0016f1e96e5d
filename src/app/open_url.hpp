#pragma once

#include <string_view>

#include "app/app_context.hpp"
#include "common/result.hpp"

namespace vantra {

// Opens an http(s) address in the default browser; any other address is refused.
Result<void> open_url(const AppContext& context, std::string_view url);

// Opens the application's log (app.log) with the desktop's program for text files.
Result<void> open_log(const AppContext& context);

}  // namespace vantra
