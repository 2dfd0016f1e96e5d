#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_source.hpp"

namespace vantra {

// SHA-256 of bytes that arrive a part at a time.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const std::byte> bytes);
    // The digest in lower-case hexadecimal; no update may follow.
    std::string hex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Passes the bytes of another source on and computes their SHA-256 on the way: the digest of what
// was actually sent.
class HashingSource final : public ByteSource {
  public:
    explicit HashingSource(ByteSource& inner) : inner_(inner) {}

    std::uint64_t size() const override { return inner_.size(); }
    Result<std::size_t> read(std::span<std::byte> buffer) override {
        auto count = inner_.read(buffer);
        if (count) sha_.update(buffer.first(*count));
        return count;
    }
    // Once all is read.
    std::string hex() { return sha_.hex(); }

  private:
    ByteSource& inner_;
    Sha256 sha_;
};

// The SHA-256 of everything a source gives, read to its end.
Result<std::string> sha256_of(ByteSource& source);

}  // namespace vantra
