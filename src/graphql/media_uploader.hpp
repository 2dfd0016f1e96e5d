#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/account.hpp"
#include "backend/backend.hpp"
#include "common/result.hpp"
#include "net/http_client.hpp"

namespace vantra::graphql {

// How a transfer copes with a connection that drops: how many times it asks the server where it
// stopped and goes on from there, waiting longer each time.
struct RetryPolicy {
    int attempts = 3;
    std::chrono::milliseconds first_delay{1000};  // then three times longer at each attempt
};

// The web media uploader of one instance ({base}/index.php/batch/MediaUploader), with the web
// session kept: the web login is made at the first transfer and kept until the server answers
// with its login page (an expired session), which logs in again. Files go by tus 1.0.0 in parts
// of a fixed size, each acknowledged by the server before the next; a transfer cut midway
// resumes from the offset the server reports (HEAD), never from 0 once bytes were received (the
// server would append them), and starts a new upload only when the old one is gone or ruined.
// Used by one thread at a time.
class MediaUploader {
  public:
    static Result<MediaUploader> create(const Account& account,
                                        std::chrono::seconds request_timeout, RetryPolicy retry);

    // Sends `content`, resuming `transfer` when it names an unfinished upload of this file, and
    // answers the stored file's absolute path on the server (from the uploader's recent uploads:
    // a file that they do not list fails, since a `~user/` reference would make an empty
    // representation).
    Result<StoredMedia> send(std::string_view filename, ByteSource& content,
                             TransferState& transfer, const UploadProgress& progress);

    // Web logins made so far (for measurements and tests).
    int logins() const { return logins_; }

  private:
    MediaUploader(Account account, net::HttpClient client, RetryPolicy retry);

    struct Answer;
    // One request of the uploader, with the web session; an answer that is the login page (the
    // session has expired) logs in again and sends the request once more.
    Result<net::Response> exchange(net::Request request);
    Result<void> log_in();
    Result<std::string> open_session(std::uint64_t size);
    Result<void> create_upload(std::string_view filename, std::uint64_t size,
                               TransferState& transfer, const UploadProgress& progress);
    // The server's offset of the upload, or nothing when it is gone (404, 410, expired) or ruined
    // (an offset beyond its length).
    Result<std::optional<std::uint64_t>> offset_on_server(const TransferState& transfer,
                                                          std::uint64_t size);
    Result<void> send_parts(ByteSource& content, TransferState& transfer, std::uint64_t offset,
                            const UploadProgress& progress);
    Result<std::string> finish(const TransferState& transfer);

    Account account_;
    net::HttpClient client_;
    RetryPolicy retry_;
    std::string uploader_;
    bool logged_in_ = false;
    int logins_ = 0;
};

}  // namespace vantra::graphql
