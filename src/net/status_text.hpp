#pragma once

#include <string>

namespace vantra::net {

// "404 Not Found"; "599 <unknown status code>" for a code without a registered phrase.
std::string status_text(long code);

}  // namespace vantra::net
