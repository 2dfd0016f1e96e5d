#include "common/byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/os_error.hpp"

namespace vantra {

namespace {

const char* changed_size = "le fichier a changé de taille depuis le début de l'envoi";

Result<std::size_t> read_some(int file, std::span<std::byte> into) {
    for (;;) {
        const ssize_t count = ::read(file, into.data(), into.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

}  // namespace

Result<std::size_t> MemorySource::read(std::span<std::byte> buffer) {
    const std::size_t count = std::min(buffer.size(), bytes_.size() - offset_);
    if (count > 0) std::memcpy(buffer.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return count;
}

Result<FileSource> FileSource::open(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return fail(os_error_text(errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return fail(os_error_text(errno));
    return FileSource(std::move(file), static_cast<std::uint64_t>(status.st_size));
}

Result<std::size_t> FileSource::read(std::span<std::byte> buffer) {
    if (offset_ == size_) {
        // All that was announced is read: one byte more would mean that the file has grown.
        std::byte extra{};
        const auto count = read_some(file_.get(), std::span(&extra, 1));
        if (!count) return fail(count.error());
        if (*count > 0) return fail(changed_size);
        return std::size_t{0};
    }
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset_));
    if (wanted == 0) return std::size_t{0};
    const auto count = read_some(file_.get(), buffer.first(wanted));
    if (!count) return fail(count.error());
    if (*count == 0) return fail(changed_size);  // it ended before its announced size
    offset_ += *count;
    return *count;
}

}  // namespace vantra
