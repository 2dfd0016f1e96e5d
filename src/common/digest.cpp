#include "common/digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <new>

namespace vantra {

struct Digest::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    explicit State(Algorithm algorithm) {
        const EVP_MD* type = algorithm == Algorithm::sha256 ? EVP_sha256() : EVP_md5();
        if (!context || EVP_DigestInit_ex(context, type, nullptr) != 1) {
            EVP_MD_CTX_free(context);
            throw std::bad_alloc();
        }
    }
    ~State() { EVP_MD_CTX_free(context); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Digest::Digest(Algorithm algorithm) : state_(std::make_unique<State>(algorithm)) {}
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::span<const std::byte> bytes) {
    EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

std::string Digest::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, digest.data(), &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0F];
    }
    return text;
}

Result<ContentDigests> digests_of(ByteSource& source) {
    HashingSource hashing(source);
    std::array<std::byte, 64 * 1024> buffer;
    for (;;) {
        const auto count = hashing.read(buffer);
        if (!count) return fail(count.error());
        if (*count == 0) return hashing.digests();
    }
}

}  // namespace vantra
