#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace vantra {

// Every local file the program reads goes through LocalFile or read_file, and every file it
// writes through write_all, append_record or replace_file: the rules below live here only.
//
// A failure is of kind local_file with the system's text as detail, or of kind limit_reached for
// a file over its limit; its cause says which (missing, not a regular file, a link…).

// Whether the last component of a path may be a symbolic link. Links are followed only for the
// paths that the user gave by hand (a dropped file is what the user meant, even through a link);
// a file found inside a folder, and the program's own files, are opened without following one.
enum class Links { follow, refuse };

// The failure of a system call on a local file, from its errno.
Failure os_failure(int error);

// A local regular file, open for reading. Opened without blocking (a FIFO never holds the reader
// waiting for a writer) and checked on the open descriptor: a FIFO, a device or a folder is
// refused before any read. Its identity (device and inode) is the one of the file actually read.
class LocalFile {
  public:
    static Result<LocalFile> open(const std::string& path, Links links);

    int descriptor() const { return file_.get(); }
    std::uint64_t size() const { return size_; }
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

    // Reads the next bytes into `buffer`: how many (0 at the end of the file).
    Result<std::size_t> read(std::span<std::byte> buffer);
    // Reads at `offset` without moving the position of `read`.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer);
    // Moves the position of `read`.
    Result<void> seek(std::uint64_t offset);

  private:
    LocalFile(UniqueFd file, std::uint64_t size, dev_t device, ino_t inode)
        : file_(std::move(file)), size_(size), device_(device), inode_(inode) {}

    UniqueFd file_;
    std::uint64_t size_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// The whole content of a regular file of at most `limit` bytes (a file that grows beyond it while
// it is read is refused all the same).
Result<std::string> read_file(const std::string& path, std::size_t limit,
                              Links links = Links::refuse);

// Writes all of `bytes` to a descriptor, resuming after interruptions and short writes.
Result<void> write_all(int descriptor, std::string_view bytes);

// Appends `record` (one line, with its line feed) to a file of the program, created with owner-only
// permissions when missing, in one write: with O_APPEND the kernel places it whole at the end,
// never inside another record, even when several processes append at once. The file must be a
// regular file and no link.
Result<void> append_record(const std::filesystem::path& path, std::string_view record);

// Replaces `target` by a file holding `content`, atomically: a new file is written beside it and
// flushed, then renamed over it, and the folder is flushed. At every moment the target is the old
// or the new content, whole. `before_rename`, when given, runs once the new content is safe on
// the disk; its failure leaves the target as it was.
Result<void> replace_file(const std::filesystem::path& target, std::string_view content,
                          const std::function<Result<void>()>& before_rename = {});

}  // namespace vantra
