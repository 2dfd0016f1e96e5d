#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantra {

// Standard Base64 alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const std::byte> bytes);
std::string base64_encode(std::string_view bytes);

}  // namespace vantra
