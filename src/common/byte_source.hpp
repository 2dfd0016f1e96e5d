#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/file_io.hpp"
#include "common/result.hpp"

namespace vantra {

// The bytes of a file on their way to a server, read in order, a part at a time, as the transfer
// sends them: a file is never held whole in memory.
class ByteSource {
  public:
    virtual ~ByteSource() = default;

    // How many bytes there are, as announced before the transfer.
    virtual std::uint64_t size() const = 0;

    // Copies the next bytes into the start of `buffer`: how many (0 once all are read).
    virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;

    // Starts reading again at `offset` (a transfer that resumes where the server stopped).
    virtual Result<void> seek(std::uint64_t offset) = 0;
};

// Bytes that are already in memory (and stay there, unowned, while they are read).
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}

    std::uint64_t size() const override { return bytes_.size(); }
    Result<std::size_t> read(std::span<std::byte> buffer) override;
    Result<void> seek(std::uint64_t offset) override;

  private:
    std::span<const std::byte> bytes_;
    std::size_t offset_ = 0;
};

// A file, read from the disk as it is sent. It must keep the size it had when it was opened
// (the size the server was told): a file that grows or shrinks meanwhile fails the transfer
// (cause `changed`).
class FileSource final : public ByteSource {
  public:
    explicit FileSource(LocalFile file) : file_(std::move(file)) {}

    const LocalFile& file() const { return file_; }
    std::uint64_t size() const override { return file_.size(); }
    Result<std::size_t> read(std::span<std::byte> buffer) override;
    Result<void> seek(std::uint64_t offset) override;

  private:
    LocalFile file_;
    std::uint64_t offset_ = 0;
};

}  // namespace vantra
