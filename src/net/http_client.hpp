#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/byte_source.hpp"
#include "common/result.hpp"

namespace vantra::net {

struct Header {
    std::string name;
    std::string value;
};

struct BasicCredentials {
    std::string user;
    std::string password;
};

// What a request sends after its headers: nothing, text of its own, bytes that it borrows from
// the caller for the time of `send`, or a source read a part at a time as it is sent (a file,
// never held whole in memory).
using Body = std::variant<std::monostate, std::string, std::span<const std::byte>,
                          std::reference_wrapper<ByteSource>>;

struct Request {
    std::string method = "GET";  // GET, POST, PUT, PATCH
    std::string url;
    std::vector<Header> headers;  // sent in this order
    Body body;
    std::optional<BasicCredentials> basic_auth;
    // The request carries what identifies the user (a password, a token, a session key): a
    // redirect to another origin (scheme, host or port) is not followed with it.
    bool carries_credentials = false;
    // Whether redirects are followed at all; when not, a redirect is the answer.
    bool follow_redirects = true;
    // This request's own time limit, in place of the client's (a long server step, one part of
    // a large file).
    std::optional<std::chrono::seconds> timeout;
};

struct Response {
    long status = 0;
    std::string final_url;        // after redirects
    std::vector<Header> headers;  // of the last answer, in the order received
    std::string body;             // raw bytes
    // The body went beyond the client's limit: `body` holds its beginning only, and the rest was
    // not read (the connection is dropped).
    bool truncated = false;

    // First header of that name, compared case-insensitively.
    std::optional<std::string_view> header(std::string_view name) const;
    // The body decoded to UTF-8 (see decode_body).
    std::string text() const;
};

struct ClientOptions {
    std::chrono::seconds timeout{300};  // per request, from connecting to the end of the body
    bool cookie_store = false;          // in memory only, for this client's requests
    // An answer body is read up to this size and no further (`Response::truncated`): far above
    // any real answer, and a server that sends without end must not exhaust the memory.
    std::size_t max_body_bytes = 32 * 1024 * 1024;
};

// One HTTP client over libcurl: keeps its connections alive across requests, always verifies
// certificates and host names against the system trust store, and follows at most 10 redirects:
// http and https ones from an http address, https ones only from an https address, and none to
// another origin for a request that carries credentials. Used by one thread at a time.
class HttpClient {
  public:
    static Result<HttpClient> create(ClientOptions options);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // A failure means that no answer came: its kind and cause say why (unreachable, TLS refused,
    // a redirect not followed, a limit, or the body's source failing), libcurl's text is its
    // detail.
    Result<Response> send(const Request& request);

    // Connections opened so far by this client (for measurements).
    long connections_opened() const;

  private:
    struct Handle;
    explicit HttpClient(std::unique_ptr<Handle> handle);
    Failure failure_of(int curl_code, const Request& request, const struct SourceReaderState& read,
                       bool out_of_memory) const;
    std::unique_ptr<Handle> handle_;
};

}  // namespace vantra::net
