#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/account.hpp"
#include "backend/backend.hpp"
#include "backend/json_answer.hpp"
#include "net/http_client.hpp"
#include "sftp/sftp_session.hpp"

namespace vantra::jsonapi {

// The answer's "ok" member when it is a boolean; nothing otherwise (absent, another type, or an
// answer that is not an object).
std::optional<bool> ok_flag(const nlohmann::json& answer);

// How a real server refuses the credentials of a request: 401 with an empty body.
bool is_credentials_refusal(long status, std::string_view body);

// An object number read from a lookup answer: an integer that fits a signed 64-bit number, or,
// where `digits_allowed`, also a string of decimal digits that does. Only numbers of 1 or more
// name a record.
std::optional<std::int64_t> object_number(const nlohmann::json* value, bool digits_allowed);

// The object of an item answer (item/ca_objects/id/…), in any of its shapes: its number (an
// integer "object_id" or "intrinsic_fields"."object_id", the editing shape, or "object_id"."value"
// or "intrinsic"."object_id", the default shape, where it may be a string of digits), its
// inventory number, and its "representations" (keyed by id, or a list). Nothing without a number.
std::optional<ObjectRecord> item_object(const nlohmann::json& answer);

// The characters that no request of the 1.7 API can look up exactly: the search cannot express
// them (or falls back to a loose search), and the server rewrites some of them on save.
inline constexpr std::string_view unsearchable_characters = "*?\"'<>\\";

// Whether a 1.7 server reads `idno`, as the last segment of item/ca_objects/id/, as an inventory
// number: not numeric for PHP, and only ASCII letters, digits and "_-.,[]". Other values are read
// as a primary key ("1234", "12 A") or as nothing ("Écu", "A B").
bool read_as_inventory_number(std::string_view idno);

// The JSON API v1.7 under {base}/service.php/, HTTP Basic authentication on every request; the
// media file travels by SFTP to the server account's directory and is named by its path in the
// object's creation. The SSH connection is kept from one file to the next while it stands.
//
// json_client.cpp: construction, the exchanges (`raw`, `request`), `login` and `list_types`;
// json_lookup.cpp: finding and reading objects; json_upload.cpp: the media and the records.
class JsonV17Backend final : public Backend {
  public:
    struct Options {
        // The limit on each HTTP request, from sending to the end of the body.
        std::chrono::seconds request_timeout{300};
        // How many times a cut SFTP transfer is resumed, waiting longer each time.
        int transfer_attempts = 3;
        std::chrono::milliseconds first_retry_delay{1000};
    };

    static Result<std::unique_ptr<JsonV17Backend>> create(const Account& account, Options options);

    CaVersion version() const override { return CaVersion::json_v17; }
    // A new object's PUT carries its first file; files are staged by SFTP.
    Capabilities capabilities() const override {
        return {.media_with_new_object = true, .sftp_staging = true};
    }
    Result<std::string> login() override;
    // A type list that cannot be had is empty (and logged); only refused credentials fail.
    Result<std::vector<TypeInfo>> list_types(std::string_view table) override;

    Result<std::vector<ObjectRecord>> find_objects(std::string_view idno) override;
    Result<std::optional<ObjectRecord>> read_object(std::int64_t object_id,
                                                    std::string_view idno) override;

    Result<StoredMedia> send_media(std::string_view filename, ByteSource& content,
                                   TransferState& transfer,
                                   const UploadProgress& progress) override;
    void release_media(const StoredMedia& media) override;

    Result<std::int64_t> create_object(const NewObject& request) override;
    Result<std::int64_t> attach(const AttachRequest& request) override;
    Result<void> delete_object(std::int64_t object_id) override;
    Result<void> delete_representation(std::int64_t representation_id) override;

    // One exchange: `path` follows "/service.php/" and is already encoded. The answer's status is
    // not judged; a body that is not JSON is an error, and so is the bare 401 of refused
    // credentials (credentials_refused).
    Result<JsonAnswer> raw(std::string_view method, std::string_view path,
                           const nlohmann::ordered_json* body = nullptr,
                           std::optional<std::chrono::seconds> timeout = std::nullopt);
    // `raw`, and an answer whose "ok" is false becomes a failure (refused_by_server) with the
    // server's errors as detail.
    Result<nlohmann::json> request(std::string_view method, std::string_view path,
                                   const nlohmann::ordered_json* body = nullptr,
                                   std::optional<std::chrono::seconds> timeout = std::nullopt);

    // The SSH account that the file is staged on: the instance's host, port 22, the same login.
    sftp::SftpTarget sftp_target() const;
    const Account& account() const { return account_; }

  private:
    JsonV17Backend(Account account, Options options, net::HttpClient client)
        : account_(std::move(account)), options_(options), client_(std::move(client)) {}

    // An object that a lookup or a search found: its number and its inventory number, each when
    // the answer gives it.
    struct ObjectHit {
        std::optional<std::int64_t> object_id;
        std::optional<std::string> idno;
    };
    // The item lookup of a number (an inventory number, or a primary key for digits): the object
    // it found, or nothing when the server says that no object carries it.
    Result<std::optional<ObjectRecord>> look_up_item(std::string_view segment);
    // The search service's hits for the number, in the server's order.
    Result<std::vector<ObjectHit>> search(std::string_view idno);
    // The kept SSH connection, made again when the server dropped it.
    Result<sftp::SftpConnection*> sftp_connection();
    Result<std::string> stage(std::string_view filename, ByteSource& content,
                              TransferState& transfer, const UploadProgress& progress);

    Account account_;
    Options options_;
    net::HttpClient client_;
    std::optional<sftp::SftpConnection> sftp_;
};

}  // namespace vantra::jsonapi
