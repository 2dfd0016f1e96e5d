#include "common/base64.hpp"

#include <glib.h>

#include <memory>

namespace vantra {

std::string base64_encode(std::span<const std::byte> bytes) {
    std::unique_ptr<gchar, decltype(&g_free)> encoded(
        g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), &g_free);
    return std::string(encoded.get());
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace vantra
