#include "platform/key_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace vantra::platform {

namespace {

// FNV-1a: the key's place in the lock file. Two keys that met at one place would only wait for
// each other, never both go.
std::uint64_t place_of(std::string_view key) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash >> 2;  // a positive file offset
}

}  // namespace

Result<KeyLock> KeyLock::take(const std::filesystem::path& file, std::string_view key) {
    // Each lock has a description of its own: two threads of one process then exclude each other
    // too.
    UniqueFd lock_file(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_file) {
        return fail(FailureKind::local_file, {}, file.string() + " : " + os_error_text(errno));
    }
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(place_of(key));
    range.l_len = 1;
    while (::fcntl(lock_file.get(), F_OFD_SETLKW, &range) != 0) {
        if (errno != EINTR) {
            return fail(FailureKind::local_file, {}, file.string() + " : " + os_error_text(errno));
        }
    }
    return KeyLock(std::move(lock_file));
}

}  // namespace vantra::platform
