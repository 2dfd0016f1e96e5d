#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/os_error.hpp"

namespace vantra {

Failure os_failure(int error) {
    Cause cause = Cause::none;
    if (error == ENOENT || error == ENOTDIR) cause = Cause::missing;
    if (error == EACCES || error == EPERM) cause = Cause::permission_denied;
    if (error == ELOOP) cause = Cause::is_link;
    if (error == ENOMEM) cause = Cause::out_of_memory;
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) cause = Cause::no_space;
    return Failure{.kind = FailureKind::local_file, .cause = cause, .detail = os_error_text(error)};
}

namespace {

Result<std::size_t> read_some(int file, std::span<std::byte> into) {
    for (;;) {
        const ssize_t count = ::read(file, into.data(), into.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return fail(os_failure(errno));
    }
}

// Opens for writing a file of the program's own, never through a link, with owner-only
// permissions when it is created, and checks that it is a regular file.
Result<UniqueFd> open_own_file(const std::filesystem::path& path, int flags) {
    UniqueFd file(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!file) return fail(os_failure(errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return fail(os_failure(errno));
    if (!S_ISREG(status.st_mode)) {
        return fail_with_cause(FailureKind::local_file, Cause::not_regular_file, path.string());
    }
    return file;
}

}  // namespace

Result<LocalFile> LocalFile::open(const std::string& path, Links links) {
    if (path.find('\0') != std::string::npos) {
        return fail_with_cause(FailureKind::local_file, Cause::missing, "octet nul dans le chemin");
    }
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    UniqueFd file(::open(path.c_str(), flags));
    if (!file) return fail(os_failure(errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return fail(os_failure(errno));
    if (!S_ISREG(status.st_mode)) {
        return fail_with_cause(FailureKind::local_file, Cause::not_regular_file, path);
    }
    // Reads of a regular file never block; the descriptor goes back to ordinary reads.
    (void)::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return LocalFile(std::move(file), static_cast<std::uint64_t>(status.st_size), status.st_dev,
                     status.st_ino);
}

Result<std::size_t> LocalFile::read(std::span<std::byte> buffer) {
    return read_some(file_.get(), buffer);
}

Result<std::size_t> LocalFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t count =
            ::pread(file_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return fail(os_failure(errno));
    }
}

Result<void> LocalFile::seek(std::uint64_t offset) {
    if (::lseek(file_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return fail(os_failure(errno));
    }
    return {};
}

Result<std::string> read_file(const std::string& path, std::size_t limit, Links links) {
    auto file = LocalFile::open(path, links);
    if (!file) return fail(file.error());
    const auto too_large = [&] {
        return fail_with_cause(FailureKind::limit_reached, Cause::too_large,
                               std::to_string(limit) + " octets au plus");
    };
    if (file->size() > limit) return too_large();
    std::string content(static_cast<std::size_t>(file->size()), '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) {
            // One byte more than the size seen at the opening: the file grows while it is read.
            if (content.size() >= limit) {
                std::byte extra{};
                const auto count = file->read(std::span(&extra, 1));
                if (!count) return fail(count.error());
                if (*count > 0) return too_large();
                break;
            }
            content.resize(std::min(limit, content.size() + 64 * 1024));
        }
        const auto count = file->read(
            std::as_writable_bytes(std::span(content.data() + filled, content.size() - filled)));
        if (!count) return fail(count.error());
        if (*count == 0) break;
        filled += *count;
    }
    content.resize(filled);
    return content;
}

Result<void> write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(os_failure(errno));
        if (written == 0) return fail(os_failure(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> append_record(const std::filesystem::path& path, std::string_view record) {
    auto file = open_own_file(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!file) return fail(file.error());
    for (;;) {
        const ssize_t written = ::write(file->get(), record.data(), record.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(os_failure(errno));
        // A short write would leave a torn record: the rest is not glued on separately.
        if (static_cast<std::size_t>(written) != record.size()) return fail(os_failure(ENOSPC));
        return {};
    }
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view content,
                          const std::function<Result<void>()>& before_rename) {
    std::filesystem::path beside;
    UniqueFd file;
    std::random_device random;
    for (int attempt = 0; !file; ++attempt) {
        beside = target.string() + ".tmp-" + std::to_string(random()) + std::to_string(::getpid());
        file.reset(::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file && (errno != EEXIST || attempt >= 10)) return fail(os_failure(errno));
    }
    const auto written = write_all(file.get(), content);
    if (!written || ::fsync(file.get()) != 0) {
        const Failure failure = written ? os_failure(errno) : written.error();
        ::unlink(beside.c_str());
        return fail(failure);
    }
    file.reset();
    if (before_rename) {
        if (auto done = before_rename(); !done) {
            ::unlink(beside.c_str());
            return done;
        }
    }
    if (::rename(beside.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(beside.c_str());
        return fail(os_failure(error));
    }
    UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) (void)::fsync(folder.get());
    return {};
}

}  // namespace vantra
