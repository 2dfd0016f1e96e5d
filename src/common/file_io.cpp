#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

namespace vantra {

Result<std::string> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    std::string content;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
        content.reserve(static_cast<std::size_t>(status.st_size));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return fail(os_error_text(error));
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_size) {
    // Opening a FIFO without O_NONBLOCK would wait for a writer that may never come.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return fail(os_error_text(errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(status.st_mode)) return fail("ce n'est pas un fichier ordinaire");
    if (static_cast<std::uint64_t>(status.st_size) > max_size) {
        return fail("fichier trop volumineux (" + std::to_string(status.st_size) + " octets)");
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // A file that grows while it is read stops at the limit all the same.
        if (content.size() + static_cast<std::size_t>(count) > max_size) {
            return fail("fichier trop volumineux (plus de " + std::to_string(max_size) +
                        " octets)");
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

}  // namespace vantra
