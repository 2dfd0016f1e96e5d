#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/ca_version.hpp"
#include "backend/capabilities.hpp"
#include "backend/records.hpp"
#include "common/byte_source.hpp"
#include "common/result.hpp"

namespace vantra {

// Where the bytes of a file stand on their way to the server: enough to resume their transfer
// after a cut, in this run or the next one (the upload road keeps it in the history until the
// file is attached). Empty until the transfer has begun.
struct TransferState {
    // GraphQL: the tus upload's address; JSON: the staged file's name in the SSH account.
    std::string address;
    // GraphQL: the media uploader's session key that the upload belongs to.
    std::string session_key;
    // The name under which the server stores the file.
    std::string stored_name;

    bool empty() const { return address.empty(); }
    bool operator==(const TransferState&) const = default;
};

// A file that is on the server, ready to be named by a representation.
struct StoredMedia {
    // What the representation names: the stored file's absolute path on the server.
    std::string reference;
    // JSON: the staged file, to remove once the object is made.
    std::string staged_path;
};

// What an upload tells of its way while it goes, on the thread that uploads. Any may be empty.
struct UploadProgress {
    // Bytes of the file that the server has acknowledged so far, of `total`.
    std::function<void(std::uint64_t acknowledged, std::uint64_t total)> bytes_sent;
    // The file is on the server, which now makes the records (the long part on a real server:
    // it makes the derivatives of the image then).
    std::function<void()> processing;
    // A transfer began or moved to a new upload: where it can be resumed from.
    std::function<void(const TransferState&)> transfer_started;
};

// What `attach` is asked to make: a representation of `media` on the object `object_id`.
struct AttachRequest {
    std::string_view idno;
    std::int64_t object_id = 0;
    const StoredMedia* media = nullptr;
    std::string_view filename;  // the original file's name, kept by the server where it can
    // How long the server may take to make the records (its derivatives of a large file take
    // minutes on a real server).
    std::chrono::seconds time_limit{300};
};

// What `create_object` is asked to make: an object of the number `idno`, with `media` as its
// first file when the dialect makes both in one request (`Capabilities::media_with_new_object`);
// without media otherwise.
struct NewObject {
    std::string_view idno;
    const StoredMedia* media = nullptr;
    std::string_view filename;
    std::chrono::seconds time_limit{300};
};

// The objects of one number, or why that number cannot be looked up exactly.
struct NumberLookup {
    std::string idno;
    Result<std::vector<ObjectRecord>> objects;
};

// One dialect of the server, on one connection kept for the thread that uses it: a worker of the
// upload road keeps its backend from one file to the next, with its login (token, web session),
// which is renewed only when the server says it has expired. The operations block; errors are
// Failures whose kind callers branch on, and whose words (each dialect's own) say what failed.
//
// A file goes to the server in steps, in the order the upload road calls them: `find_objects`
// (what the server already holds), `send_media` (the bytes, resumable), then the records:
// `create_object` (with the file, where the dialect can) and `attach`, and `read_object` to prove
// the outcome.
class Backend {
  public:
    virtual ~Backend() = default;

    virtual CaVersion version() const = 0;
    virtual Capabilities capabilities() const = 0;
    // Logs in and checks that the account may use the services: the name to show for the user.
    virtual Result<std::string> login() = 0;
    // The types selectable for `table` ("ca_objects", "ca_object_representations").
    virtual Result<std::vector<TypeInfo>> list_types(std::string_view table) = 0;

    // The objects whose inventory number is exactly `idno`, byte for byte, in ascending id order,
    // with their representations. Fails (invalid_input) when the server holds only near numbers
    // (another case, other accents, a wildcard), or when the number cannot be looked up exactly.
    virtual Result<std::vector<ObjectRecord>> find_objects(std::string_view idno) = 0;
    // The objects of each number of `idnos`, as `find_objects` gives them for one, in as few
    // requests as the dialect allows (a batch's files checked before any is sent, a folder
    // verified). The whole fails when the server cannot be asked; a number that cannot be looked
    // up exactly has its own failure (invalid_input) among the answers, in the order of `idnos`.
    virtual Result<std::vector<NumberLookup>> find_objects_of(std::span<const std::string> idnos);
    // The object `object_id`, which carries the number `idno`, and its representations; nothing
    // when it does not exist (or was deleted).
    virtual Result<std::optional<ObjectRecord>> read_object(std::int64_t object_id,
                                                            std::string_view idno) = 0;

    // Sends the file's bytes where the server takes media from, read from `content` as they go.
    // When `transfer` names a transfer that was cut, it resumes from what the server has (the
    // content must be the same); it is updated as the transfer moves on.
    virtual Result<StoredMedia> send_media(std::string_view filename, ByteSource& content,
                                           TransferState& transfer,
                                           const UploadProgress& progress) = 0;
    // Whatever `send_media` left on the server that no record names now (a staged copy).
    virtual void release_media(const StoredMedia& media) = 0;

    // The new object's id.
    virtual Result<std::int64_t> create_object(const NewObject& request) = 0;
    // The new representation's id.
    virtual Result<std::int64_t> attach(const AttachRequest& request) = 0;

    // Removes an object that an upload made and could not complete, or that another computer
    // made at the same moment.
    virtual Result<void> delete_object(std::int64_t object_id) = 0;
    // Removes a representation that an upload made twice (with another computer's at the same
    // moment).
    virtual Result<void> delete_representation(std::int64_t representation_id) = 0;
};

// Passes the bytes of another source on, reporting how many have gone so far.
class ReportingSource final : public ByteSource {
  public:
    ReportingSource(ByteSource& inner, std::function<void(std::uint64_t)> on_read)
        : inner_(inner), on_read_(std::move(on_read)) {}

    std::uint64_t size() const override { return inner_.size(); }
    Result<std::size_t> read(std::span<std::byte> buffer) override {
        auto count = inner_.read(buffer);
        if (count && *count > 0) {
            read_ += *count;
            if (on_read_) on_read_(read_);
        }
        return count;
    }
    Result<void> seek(std::uint64_t offset) override {
        auto moved = inner_.seek(offset);
        if (moved) read_ = offset;
        return moved;
    }

  private:
    ByteSource& inner_;
    std::function<void(std::uint64_t)> on_read_;
    std::uint64_t read_ = 0;
};

}  // namespace vantra
