#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "net/body_text.hpp"
#include "net/urls.hpp"

namespace vantra::net {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

bool has_header(const Request& request, std::string_view name) {
    return std::ranges::any_of(request.headers,
                               [&](const Header& header) { return iequals(header.name, name); });
}

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the body of the answer under way goes, and how much of it may come.
struct BodySink {
    std::string* body;
    std::size_t limit;
    bool too_large = false;
    bool out_of_memory = false;
};

// libcurl calls these in C frames: no exception may leave them. Running out of memory ends the
// transfer, which then fails.
size_t collect_body(char* data, size_t size, size_t count, void* sink) noexcept {
    auto& into = *static_cast<BodySink*>(sink);
    const std::size_t bytes = size * count;
    try {
        if (into.body->size() + bytes > into.limit) {
            into.body->append(data, into.limit - into.body->size());
            into.too_large = true;
            return 0;  // libcurl ends the transfer
        }
        into.body->append(data, bytes);
    } catch (const std::bad_alloc&) {
        into.out_of_memory = true;
        return 0;
    }
    return bytes;
}

// Where the header lines of one request go.
struct HeaderSink {
    std::vector<Header>* headers;
    bool* answered;  // set by the status line of an answer
};

size_t collect_header(char* data, size_t size, size_t count, void* sink) noexcept try {
    const auto& into = *static_cast<HeaderSink*>(sink);
    auto& headers = *into.headers;
    std::string_view line(data, size * count);
    // A new status line starts the headers of the next answer in a redirect chain.
    if (line.starts_with("HTTP/")) {
        *into.answered = true;
        headers.clear();
        return size * count;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return size * count;
} catch (const std::bad_alloc&) {
    return 0;  // libcurl ends the transfer
}

// Where the bytes of a body lie; an empty body is an empty string, never a null pointer.
std::pair<const char*, std::size_t> body_bytes(const Body& body) {
    if (const auto* text = std::get_if<std::string>(&body)) return {text->data(), text->size()};
    if (const auto* bytes = std::get_if<std::span<const std::byte>>(&body)) {
        return {bytes->empty() ? "" : reinterpret_cast<const char*>(bytes->data()), bytes->size()};
    }
    return {"", 0};
}

}  // namespace

// Where the bytes of a streamed body come from, and why they stopped coming if they did.
struct SourceReaderState {
    ByteSource* source;
    std::optional<Failure> error;
};

namespace {

using SourceReader = SourceReaderState;

size_t read_body(char* buffer, size_t size, size_t count, void* reader_data) noexcept {
    auto& reader = *static_cast<SourceReader*>(reader_data);
    try {
        const auto read =
            reader.source->read(std::as_writable_bytes(std::span(buffer, size * count)));
        if (read) return *read;
        reader.error = read.error();
    } catch (const std::bad_alloc&) {
        reader.error = Failure{.kind = FailureKind::limit_reached, .cause = Cause::out_of_memory};
    }
    return CURL_READFUNC_ABORT;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// The sendings of the request under way: whether it has been sent, whether an answer to the
// latest sending has begun, whether a second sending without an answer was refused, and where a
// redirect that it may not follow would have led.
struct Sendings {
    CURL* curl = nullptr;
    std::string origin;  // of the request's own address
    bool carries_credentials = false;
    bool sent = false;
    bool answered = false;
    bool resend_refused = false;
    std::optional<std::string> refused_redirect;
};

// Called before each sending of a request: the first one, one per redirect, and the one that
// libcurl makes on its own, on a fresh connection, when a kept-alive connection closes before
// any answer. That last one is refused: the request may have been carried out by the server
// (an object created) before the connection went, and is never sent twice. A redirect to
// another origin is refused for a request that carries credentials: libcurl drops only its own
// (Basic, cookies), not a password in the body or a key in a header of ours.
int before_sending(void* sendings, char*, char*, int, int) noexcept try {
    auto& state = *static_cast<Sendings*>(sendings);
    if (state.sent && !state.answered) {
        state.resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    if (state.carries_credentials) {
        char* url = nullptr;
        curl_easy_getinfo(state.curl, CURLINFO_EFFECTIVE_URL, &url);
        const auto origin = url ? url_origin(url) : std::nullopt;
        if (origin != state.origin) {
            state.refused_redirect = origin.value_or(url ? url : "");
            return CURL_PREREQFUNC_ABORT;
        }
    }
    state.sent = true;
    state.answered = false;
    return CURL_PREREQFUNC_OK;
} catch (const std::bad_alloc&) {
    return CURL_PREREQFUNC_ABORT;
}

// What a libcurl failure means, as the kind callers branch on and the cause a sentence says.
Failure transfer_failure(CURLcode code, std::string detail) {
    const auto failure = [&](FailureKind kind, Cause cause) {
        return Failure{.kind = kind, .cause = cause, .detail = std::move(detail)};
    };
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return failure(FailureKind::tls_refused, Cause::certificate);
        case CURLE_SSL_CONNECT_ERROR:
            return failure(FailureKind::unreachable, Cause::tls_handshake);
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return failure(FailureKind::unreachable, Cause::host_unknown);
        case CURLE_COULDNT_CONNECT:
            return failure(FailureKind::unreachable, Cause::connection_refused);
        case CURLE_OPERATION_TIMEDOUT:
            return failure(FailureKind::unreachable, Cause::timed_out);
        case CURLE_GOT_NOTHING:
            return failure(FailureKind::unreachable, Cause::no_answer);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return failure(FailureKind::unreachable, Cause::connection_cut);
        case CURLE_OUT_OF_MEMORY:
            return failure(FailureKind::limit_reached, Cause::out_of_memory);
        case CURLE_TOO_MANY_REDIRECTS:
            return failure(FailureKind::redirect_refused, Cause::none);
        default:
            return failure(FailureKind::internal, Cause::none);
    }
}

}  // namespace

struct HttpClient::Handle {
    CURL* curl = nullptr;
    ClientOptions options;
    long connections = 0;
    char error_buffer[CURL_ERROR_SIZE] = {};
    Sendings sendings;
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const Header& entry : headers) {
        if (iequals(entry.name, name)) return entry.value;
    }
    return std::nullopt;
}

std::string Response::text() const {
    return decode_body(body, header("Content-Type").value_or(""));
}

Result<HttpClient> HttpClient::create(ClientOptions options) {
    ensure_curl_initialised();
    auto handle = std::make_unique<Handle>();
    handle->curl = curl_easy_init();
    if (!handle->curl)
        return fail_with_cause(FailureKind::internal, Cause::out_of_memory, "curl_easy_init");
    handle->options = options;

    // What every request of this client shares. The handle is never reset: libcurl's reset
    // loses the cookie file list it keeps (a leak), and these settings never change anyway.
    CURL* curl = handle->curl;
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error_buffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.cookie_store) curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // in memory only
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, before_sending);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &handle->sendings);
    return HttpClient(std::move(handle));
}

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

long HttpClient::connections_opened() const {
    return handle_->connections;
}

namespace {

// The request's method and body: a body read from its source as it goes (announced with its
// size), or one that libcurl reads from the request itself, which outlives the transfer.
void set_method_and_body(CURL* curl, const Request& request, SourceReader& reader,
                         HeaderList& headers) {
    if (request.method == "GET" || request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_NOBODY, request.method == "HEAD" ? 1L : 0L);
        return;
    }
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    if (reader.source) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(reader.source->size()));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
        curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        const auto [body, size] = body_bytes(request.body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                         request.method == "POST" ? nullptr : request.method.c_str());
    }
    // libcurl would otherwise label every body as a form.
    if (!has_header(request, "Content-Type")) headers.add("Content-Type:");
}

void set_authentication(CURL* curl, const Request& request) {
    if (request.basic_auth) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.basic_auth->user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr);
    }
}

// An https address is never left for plain http, where the next request would travel in clear.
void set_redirects(CURL* curl, const Request& request) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    const bool secure = request.url.starts_with("https://");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
}

}  // namespace

// Why a transfer that libcurl ended with `code` got no usable answer.
Failure HttpClient::failure_of(int curl_code, const Request& request, const SourceReaderState& read,
                               bool out_of_memory) const {
    const auto code = static_cast<CURLcode>(curl_code);
    if (read.error) return *read.error;  // the file being sent failed: its own failure
    if (out_of_memory) {
        return Failure{.kind = FailureKind::limit_reached, .cause = Cause::out_of_memory};
    }
    const Sendings& sendings = handle_->sendings;
    if (sendings.resend_refused) {
        return Failure{.kind = FailureKind::unreachable, .cause = Cause::no_answer};
    }
    if (sendings.refused_redirect) {
        return Failure{.kind = FailureKind::redirect_refused,
                       .cause = Cause::redirect_elsewhere,
                       .detail = *sendings.refused_redirect};
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL && request.url.starts_with("https://")) {
        return Failure{.kind = FailureKind::redirect_refused, .cause = Cause::redirect_to_http};
    }
    const char* described = handle_->error_buffer;
    return transfer_failure(code, described[0] ? std::string(described) : curl_easy_strerror(code));
}

Result<Response> HttpClient::send(const Request& request) {
    CURL* curl = handle_->curl;
    handle_->error_buffer[0] = '\0';
    Response response;
    HeaderList headers;

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    const auto* source = std::get_if<std::reference_wrapper<ByteSource>>(&request.body);
    SourceReader reader{source ? &source->get() : nullptr, std::nullopt};
    set_method_and_body(curl, request, reader, headers);
    for (const Header& header : request.headers) {
        headers.add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    headers.add("Expect:");  // no 100-continue round trip before large bodies
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    set_authentication(curl, request);
    set_redirects(curl, request);
    const auto timeout = request.timeout.value_or(handle_->options.timeout);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));

    HeaderSink header_sink{&response.headers, &handle_->sendings.answered};
    BodySink body_sink{&response.body, handle_->options.max_body_bytes};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body_sink);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header_sink);

    handle_->sendings = {
        .curl = curl,
        .origin = url_origin(request.url).value_or(request.url),
        .carries_credentials = request.carries_credentials || request.basic_auth.has_value()};
    const CURLcode code = curl_easy_perform(curl);
    long connects = 0;
    if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
        handle_->connections += connects;
    }
    // The header list and the reader go with this function: libcurl must not keep pointing at
    // them, nor send the next request as an upload.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (reader.source) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
    }
    // An answer cut at the limit is an answer all the same: its status and its beginning came.
    const bool cut_at_limit = code == CURLE_WRITE_ERROR && body_sink.too_large;
    if (code != CURLE_OK && !cut_at_limit) {
        return fail(failure_of(code, request, reader, body_sink.out_of_memory));
    }
    response.truncated = cut_at_limit;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* final_url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) {
        response.final_url = final_url;
    }
    return response;
}

}  // namespace vantra::net
