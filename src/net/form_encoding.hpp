#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantra::net {

// application/x-www-form-urlencoded, members in the order given.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace vantra::net
