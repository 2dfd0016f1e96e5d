#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/backend.hpp"
#include "backend/settings.hpp"
#include "common/result.hpp"
#include "net/http_client.hpp"

namespace vantra::graphql {

// Escapes a value for a double-quoted GraphQL string: backslash, double quote, line feed and
// carriage return, in that order.
std::string esc(std::string_view value);

struct LoginResult {
    std::string token;  // never logged, never kept beyond one operation
    std::string display_name;
};

// The transport of the GraphQL dialect: connection settings, one HTTP client, and the requests
// that every operation is made of. Holds no token and no cookie between operations.
//
// ca_client.cpp: construction, `graphql` and `login`; record_creation.cpp: the object lookup and
// the two `add` mutations; tus_transfer.cpp: `upload_media_tus`.
class CaClient {
  public:
    // Every request, those of the media transfer included, is given up after `request_timeout`.
    static Result<CaClient> create(
        const Settings& settings, std::chrono::seconds request_timeout = std::chrono::seconds(300));

    const std::string& base_url() const { return base_url_; }

    // POSTs `query` to {base}/service.php/{service}; answers the "data" member of the answer.
    Result<nlohmann::json> graphql(std::string_view service, std::string_view query,
                                   const std::optional<std::string>& token = std::nullopt);

    Result<LoginResult> login();

    // The object whose idno is `idno` byte for byte (the first of several), or nullopt when the
    // search finds none; a search that finds only other numbers (case, accents, wildcards) fails.
    Result<std::optional<std::int64_t>> find_object_by_idno(std::string_view idno,
                                                            const std::string& token);
    Result<std::int64_t> create_object(std::string_view idno, const std::string& token);
    // Sends the file to the web media uploader, reading it from `content` as it goes and telling
    // `progress` of the bytes sent and of the moment the server has the whole file; answers the
    // media reference.
    Result<std::string> upload_media_tus(std::string_view filename, ByteSource& content,
                                         const UploadProgress& progress = {});
    // Fails also when the server made the representation with warnings (not linked, say).
    Result<std::int64_t> add_representation(std::string_view idno, std::string_view media,
                                            std::string_view original_filename,
                                            std::int64_t object_id, const std::string& token);

  private:
    CaClient(const Settings& settings, std::chrono::seconds request_timeout,
             net::HttpClient client);

    std::string base_url_;
    std::string login_;
    std::string password_;
    std::string object_type_;
    std::string representation_type_;
    std::chrono::seconds request_timeout_;
    net::HttpClient http_client_;
};

}  // namespace vantra::graphql
