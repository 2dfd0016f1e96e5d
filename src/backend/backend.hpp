#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/ca_version.hpp"
#include "backend/records.hpp"
#include "common/byte_source.hpp"
#include "common/result.hpp"

namespace vantra {

// What an upload tells of its way while it goes, on the thread that uploads. Either may be empty.
struct UploadProgress {
    // Bytes of the file handed to the transfer so far, of `total`.
    std::function<void(std::uint64_t sent, std::uint64_t total)> bytes_sent;
    // The file is on the server, which now makes the records (the long part on a real server:
    // it makes the derivatives of the image then).
    std::function<void()> processing;
};

// One dialect of the server. Built by server detection for one command and owned by it alone.
// The operations block and are called from worker threads; each one authenticates by itself,
// so they may be called in any order. Errors are French sentences for the user.
class Backend {
  public:
    virtual ~Backend() = default;

    virtual CaVersion version() const = 0;
    // The name to show for the user.
    virtual Result<std::string> login() = 0;
    // The types selectable for `table` ("ca_objects", "ca_object_representations").
    virtual Result<std::vector<TypeInfo>> list_types(std::string_view table) = 0;
    // Finds or creates the object `idno` and attaches the file to it as a representation; the
    // file's content is read from `content` once, as it is sent.
    virtual Result<UploadResult> upload(std::string_view idno, std::string_view filename,
                                        ByteSource& content,
                                        const UploadProgress& progress = {}) = 0;

    // The same, for a content already in memory.
    Result<UploadResult> upload(std::string_view idno, std::string_view filename,
                                std::span<const std::byte> data) {
        MemorySource source(data);
        return upload(idno, filename, source);
    }
};

// Passes the bytes of another source on, reporting how many have gone so far.
class ReportingSource final : public ByteSource {
  public:
    ReportingSource(ByteSource& inner, const UploadProgress& progress)
        : inner_(inner), progress_(progress) {}

    std::uint64_t size() const override { return inner_.size(); }
    Result<std::size_t> read(std::span<std::byte> buffer) override {
        auto count = inner_.read(buffer);
        if (count && *count > 0) {
            sent_ += *count;
            if (progress_.bytes_sent) progress_.bytes_sent(sent_, inner_.size());
        }
        return count;
    }

  private:
    ByteSource& inner_;
    const UploadProgress& progress_;
    std::uint64_t sent_ = 0;
};

}  // namespace vantra
