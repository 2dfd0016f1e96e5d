#include "common/sha256.hpp"

#include <glib.h>

#include <array>

namespace vantra {

struct Sha256::State {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    ~State() { g_checksum_free(checksum); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes) {
    g_checksum_update(state_->checksum, reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
}

std::string Sha256::hex() {
    return g_checksum_get_string(state_->checksum);
}

Result<std::string> sha256_of(ByteSource& source) {
    HashingSource hashing(source);
    std::array<std::byte, 64 * 1024> buffer;
    for (;;) {
        const auto count = hashing.read(buffer);
        if (!count) return fail(count.error());
        if (*count == 0) return hashing.hex();
    }
}

}  // namespace vantra
