#pragma once

#include <string_view>

#include "app/app_context.hpp"
#include "common/result.hpp"

namespace vantra {

// Opens an http(s) address in the default browser; any other address is refused.
Result<void> open_url(const AppContext& context, std::string_view url);

}  // namespace vantra
