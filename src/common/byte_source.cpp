#include "common/byte_source.hpp"

#include <algorithm>
#include <cstring>

namespace vantra {

namespace {

std::unexpected<Failure> changed_size() {
    return fail_with_cause(FailureKind::local_file, Cause::changed,
                           "taille différente de celle annoncée au serveur");
}

}  // namespace

Result<std::size_t> MemorySource::read(std::span<std::byte> buffer) {
    const std::size_t count = std::min(buffer.size(), bytes_.size() - offset_);
    if (count > 0) std::memcpy(buffer.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return count;
}

Result<void> MemorySource::seek(std::uint64_t offset) {
    offset_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes_.size()));
    return {};
}

Result<std::size_t> FileSource::read(std::span<std::byte> buffer) {
    const std::uint64_t size = file_.size();
    if (offset_ == size) {
        // All that was announced is read: one byte more would mean that the file has grown.
        std::byte extra{};
        const auto count = file_.read(std::span(&extra, 1));
        if (!count) return fail(count.error());
        if (*count > 0) return changed_size();
        return std::size_t{0};
    }
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset_));
    if (wanted == 0) return std::size_t{0};
    const auto count = file_.read(buffer.first(wanted));
    if (!count) return fail(count.error());
    if (*count == 0) return changed_size();  // it ended before its announced size
    offset_ += *count;
    return *count;
}

Result<void> FileSource::seek(std::uint64_t offset) {
    if (offset > file_.size()) return changed_size();
    if (auto moved = file_.seek(offset); !moved) return moved;
    offset_ = offset;
    return {};
}

}  // namespace vantra
