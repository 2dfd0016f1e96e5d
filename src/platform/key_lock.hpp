#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace vantra::platform {

// A lock on one key, held from `take` until the object goes, that excludes every other holder of
// the same key: another thread of this process as well as another process of the same user (the
// window and vantra-cli, two vantra-cli). The keys are bytes of one lock file (open file
// description locks), so a process that dies lets go of its keys at once.
class KeyLock {
  public:
    // Waits until no one else holds `key` in the lock file `file` (created when missing).
    static Result<KeyLock> take(const std::filesystem::path& file, std::string_view key);

    KeyLock(KeyLock&&) noexcept = default;
    KeyLock& operator=(KeyLock&&) noexcept = default;
    ~KeyLock() = default;  // closing the description releases the lock

  private:
    explicit KeyLock(UniqueFd file) : file_(std::move(file)) {}
    UniqueFd file_;
};

}  // namespace vantra::platform
