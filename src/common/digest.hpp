#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_source.hpp"

namespace vantra {

// A digest of bytes that arrive a part at a time (OpenSSL's, which uses the processor's SHA
// instructions where there are some).
class Digest {
  public:
    enum class Algorithm { sha256, md5 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;

    void update(std::span<const std::byte> bytes);
    // The digest in lower-case hexadecimal; no update may follow.
    std::string hex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The two digests the program keeps of a file: its SHA-256 (the history's key) and its MD5 (the
// one a CollectiveAccess server keeps of each original file, to compare with).
struct ContentDigests {
    std::string sha256;
    std::string md5;

    bool operator==(const ContentDigests&) const = default;
};

// Passes the bytes of another source on and computes their digests on the way: the digests of
// what was actually read.
class HashingSource final : public ByteSource {
  public:
    explicit HashingSource(ByteSource& inner) : inner_(inner) {}

    std::uint64_t size() const override { return inner_.size(); }
    Result<std::size_t> read(std::span<std::byte> buffer) override {
        auto count = inner_.read(buffer);
        if (count) {
            sha256_.update(buffer.first(*count));
            md5_.update(buffer.first(*count));
        }
        return count;
    }
    // The digests cover what was read from the start: a source that moves is no longer hashed
    // whole, so moving it is refused.
    Result<void> seek(std::uint64_t) override {
        return fail(FailureKind::internal, "Un contenu en cours de hachage ne se relit pas.");
    }
    // Once all is read.
    ContentDigests digests() { return {sha256_.hex(), md5_.hex()}; }

  private:
    ByteSource& inner_;
    Digest sha256_{Digest::Algorithm::sha256};
    Digest md5_{Digest::Algorithm::md5};
};

// The digests of everything a source gives, read to its end.
Result<ContentDigests> digests_of(ByteSource& source);

}  // namespace vantra
