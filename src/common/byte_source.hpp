#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace vantra {

// The bytes of a file on their way to a server, read in order, a part at a time, as the transfer
// sends them: a file is never held whole in memory.
class ByteSource {
  public:
    virtual ~ByteSource() = default;

    // How many bytes there are, as announced before the transfer.
    virtual std::uint64_t size() const = 0;

    // Copies the next bytes into the start of `buffer`: how many (0 once all are read), or an
    // error in French.
    virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
};

// Bytes that are already in memory (and stay there, unowned, while they are read).
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}

    std::uint64_t size() const override { return bytes_.size(); }
    Result<std::size_t> read(std::span<std::byte> buffer) override;

  private:
    std::span<const std::byte> bytes_;
    std::size_t offset_ = 0;
};

// A file, read from the disk as it is sent. It must keep the size it had when it was opened
// (the size the server was told): a file that grows or shrinks meanwhile fails the transfer.
class FileSource final : public ByteSource {
  public:
    // The error is the system's text.
    static Result<FileSource> open(const std::string& path);

    std::uint64_t size() const override { return size_; }
    Result<std::size_t> read(std::span<std::byte> buffer) override;

  private:
    FileSource(UniqueFd file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

    UniqueFd file_;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
};

}  // namespace vantra
