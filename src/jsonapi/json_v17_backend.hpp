#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend.hpp"
#include "backend/json_answer.hpp"
#include "backend/settings.hpp"
#include "net/http_client.hpp"
#include "sftp/sftp_session.hpp"

namespace vantra::jsonapi {

// The answer's "ok" member when it is a boolean; nothing otherwise (absent, another type, or an
// answer that is not an object).
std::optional<bool> ok_flag(const nlohmann::json& answer);

// The messages of an answer's "errors" list (its strings, joined with " ; "), or
// "erreur inconnue du serveur" when it gives none.
std::string envelope_errors(const nlohmann::json& value);

// The message of a refused login, for `login` and for any request that meets the refusal.
inline constexpr std::string_view credentials_refused =
    "Authentification refusée : vérifiez le login et le mot de passe.";

// How a real server refuses the credentials of a request: 401 with an empty body.
bool is_credentials_refusal(long status, std::string_view body);

// An object number read from a lookup answer: an integer that fits a signed 64-bit number, or,
// where `digits_allowed`, also a string of decimal digits that does.
std::optional<std::int64_t> object_number(const nlohmann::json* value, bool digits_allowed);

// The object number of an item answer (item/ca_objects/id/…), in any of its shapes: an integer
// "object_id" or "intrinsic_fields"."object_id" (the editing shape), or "object_id"."value" or
// "intrinsic"."object_id" (the default shape, where the number may be a string of digits).
std::optional<std::int64_t> item_object_number(const nlohmann::json& answer);

// The inventory number of an item answer, in the same shapes.
std::optional<std::string> item_idno(const nlohmann::json& answer);

// The characters that no request of the 1.7 API can look up exactly: the search cannot express
// them (or falls back to a loose search), and the server rewrites some of them on save.
inline constexpr std::string_view unsearchable_characters = "*?\"'<>\\";

// Whether a 1.7 server reads `idno`, as the last segment of item/ca_objects/id/, as an inventory
// number: not numeric for PHP, and only ASCII letters, digits and "_-.,[]". Other values are read
// as a primary key ("1234", "12 A") or as nothing ("Écu", "A B").
bool read_as_inventory_number(std::string_view idno);

// The JSON API v1.7 under {base}/service.php/, HTTP Basic authentication on every request; the
// media file travels by SFTP to the server account's directory and is named by its path.
//
// json_client.cpp: construction, the exchanges (`raw`, `request`) and `login`;
// json_upload.cpp: `list_types`, the object lookup and creation, and `upload`.
class JsonV17Backend final : public Backend {
  public:
    // `request_timeout`: the limit on each HTTP request, from sending to the end of the body.
    static Result<std::unique_ptr<JsonV17Backend>> create(
        const Settings& settings, std::chrono::seconds request_timeout = std::chrono::seconds(300));

    CaVersion version() const override { return CaVersion::json_v17; }
    Result<std::string> login() override;
    // A type list that cannot be had is empty (and logged); only refused credentials fail.
    Result<std::vector<TypeInfo>> list_types(std::string_view table) override;
    using Backend::upload;
    Result<UploadResult> upload(std::string_view idno, std::string_view filename,
                                ByteSource& content, const UploadProgress& progress) override;

    // One exchange: `path` follows "/service.php/" and is already encoded. The answer's status is
    // not judged; a body that is not JSON is an error.
    Result<JsonAnswer> raw(std::string_view method, std::string_view path,
                           const nlohmann::ordered_json* body = nullptr);
    // `raw`, and an answer whose "ok" is false becomes the error of its "errors" list.
    Result<nlohmann::json> request(std::string_view method, std::string_view path,
                                   const nlohmann::ordered_json* body = nullptr);

    // The number of the object whose inventory number is `idno` byte for byte, or nullopt when
    // there is none; a number that no request can look up exactly is refused.
    Result<std::optional<std::int64_t>> find_object_by_idno(std::string_view idno);
    // Creates the object `idno` with one primary representation of the file at `media_path`.
    Result<std::int64_t> create_object_with_media(std::string_view idno,
                                                  std::string_view media_path);

    // The SSH account that the file is staged on: the instance's host, port 22, the same login.
    sftp::SftpTarget sftp_target() const;

    const std::string& base_url() const { return base_url_; }
    const std::string& sftp_host() const { return sftp_host_; }
    const std::string& object_type() const { return object_type_; }
    const std::string& representation_type() const { return representation_type_; }
    const std::string& import_path() const { return import_path_; }

  private:
    JsonV17Backend(const Settings& settings, std::string sftp_host, net::HttpClient client);

    // An object that a lookup or a search found: its number and its inventory number, each when
    // the answer gives it.
    struct ObjectHit {
        std::optional<std::int64_t> object_id;
        std::optional<std::string> idno;
    };
    // The item lookup, for a number that the server reads as one: the object it found, or
    // nothing when the server says that no object carries the number.
    Result<std::optional<ObjectHit>> look_up_item(std::string_view idno);
    // The search service's hits for the number, in the server's order.
    Result<std::vector<ObjectHit>> search(std::string_view idno);

    std::string base_url_;
    std::string sftp_host_;
    std::string login_;
    std::string password_;
    std::string object_type_;
    std::string representation_type_;
    std::string import_path_;
    net::HttpClient client_;
};

}  // namespace vantra::jsonapi
