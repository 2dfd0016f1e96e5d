/*
 * Starts a node-run simulated server for a dialect, reads the one line announcing its URLs, and
 * drives its control endpoint over HTTP; the destructor terminates and reaps the process. Helpers
 * build TLS material with openssl, either a self-signed pair or a small authority plus a bundle
 * that also holds the system roots. Others turn the server's JSON store and request log into
 * counts, request lines and header values for assertions.
 */
#include "sim_server.hpp"

#include "backend/failure_text.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "net/http_client.hpp"
#include "test_support.hpp"

namespace vantra::testing {

// Port 0 lets the server pick a free port, which it reports on its ready line. Extra arguments go
// after the fixed ones, such as the TLS options built below.
SimServer::SimServer(const std::string& dialect, std::vector<std::string> extra,
                     const std::string& host) {
    std::vector<std::string> argv{"node",      VANTRA_SOURCE_DIR "/tests/sim/server.js",
                                  "--dialect", dialect,
                                  "--host",    host,
                                  "--port",    "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const StartedProcess node = start_process(argv);
    pid_ = node.pid;

    // Wait for the one line that says where it listens.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads stdout until a newline arrives, the stream ends or 30 s pass; the 200 ms poll keeps
    // the loop checking the deadline even when nothing is written.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{node.out, POLLIN, 0};
        if (poll(&fd, 1, 200) <= 0) continue;
        char buffer[512];
        const ssize_t count = read(node.out, buffer, sizeof buffer);
        if (count <= 0) break;
        line.append(buffer, static_cast<std::size_t>(count));
    }
    close(node.out);
    const std::string marker = "SIM_READY ";
    const std::size_t at = line.find(marker);
    // Without the marker, the process is killed and reaped before throwing, so a failed start
    // leaves no child behind.
    if (at == std::string::npos) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the simulated server did not start: " + line);
    }
    // Parses the JSON that follows the marker on the ready line.
    const auto ready = nlohmann::json::parse(line.substr(at + marker.size(), line.find('\n', at)));
    url_ = ready.at("url").get<std::string>();
    // control_url is optional; without it, control requests go to the main URL.
    control_url_ = ready.value("control_url", url_);
}

SimServer::~SimServer() {
    if (pid_ > 0) {
        // SIGTERM, then waitpid, so the child is reaped before the object is gone.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

// Each call makes a new client. A null body sends no body and no content type. A transport failure
// or a status of 400 or above throws. An empty reply gives JSON null; otherwise the body is
// parsed.
nlohmann::json SimServer::control(const std::string& method, const std::string& path,
                                  const nlohmann::json& body) {
    auto client = net::HttpClient::create({.timeout = std::chrono::seconds(30)});
    if (!client) throw std::runtime_error(explain(client.error()));
    net::Request request{.method = method, .url = control_url_ + path};
    if (!body.is_null()) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = body.dump();
    }
    const auto response = client->send(request);
    if (!response) throw std::runtime_error("control request failed: " + explain(response.error()));
    if (response->status >= 400) {
        throw std::runtime_error("control " + path + " answered " +
                                 std::to_string(response->status) + ": " + response->body);
    }
    if (response->body.empty()) return nullptr;
    return nlohmann::json::parse(response->body);
}

std::vector<std::string> self_signed_tls_options(const std::filesystem::path& dir) {
    const std::string key = (dir / "key.pem").string();
    const std::string cert = (dir / "cert.pem").string();
    const auto made = run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048",
                                   "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                   "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    if (made.exit_code != 0) throw std::runtime_error("openssl failed: " + made.err);
    return {"--tls-cert", cert, "--tls-key", key};
}

// Creates an authority, then a server key and signing request, then signs the request with the
// subjectAltName extension. The steps run in order because each uses files the earlier ones wrote.
TrustedTls::TrustedTls(const std::filesystem::path& dir)
    : certificate(dir / "server.pem"), key(dir / "server-key.pem"), bundle(dir / "bundle.pem") {
    const std::string ca = (dir / "ca.pem").string();
    const std::string ca_key = (dir / "ca-key.pem").string();
    const std::string request = (dir / "server.csr").string();
    const std::string extensions = (dir / "server.ext").string();
    write_file(extensions, "subjectAltName=IP:127.0.0.1\n");
    const std::vector<std::vector<std::string>> steps{
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=vantra test authority", "-keyout", ca_key, "-out", ca},
        {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
         "-keyout", key.string(), "-out", request},
        {"/usr/bin/openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
         "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", certificate.string()},
    };
    for (const auto& step : steps) {
        const auto made = run_process(step);
        if (made.exit_code != 0) throw std::runtime_error("openssl failed: " + made.err);
    }
    // The bundle is the system roots followed by the authority, so a client given it trusts both
    // public servers and this one.
    write_file(bundle, read_file("/etc/ssl/certs/ca-certificates.crt") + read_file(ca));
}

std::vector<std::string> TrustedTls::server_options() const {
    return {"--tls-cert", certificate.string(), "--tls-key", key.string()};
}

std::vector<std::string> SimServer::request_lines() {
    return testing::request_lines(requests());
}

// Counts live objects per idno, and per md5 the representations attached to live objects. Live
// objects with no such representation are counted as empty.
OnServer on_server(SimServer& sim) {
    OnServer seen;
    const nlohmann::json store = sim.store();
    std::set<std::int64_t> live;
    for (const nlohmann::json& object : store["objects"]) {
        if (object.value("deleted", false)) continue;
        live.insert(object["id"].get<std::int64_t>());
        ++seen.objects[object["idno"].get<std::string>()];
    }
    std::set<std::int64_t> holding;
    for (const nlohmann::json& representation : store["representations"]) {
        // Deleted or unattached representations count for nothing.
        if (representation.value("deleted", false) || representation["object_id"].is_null()) {
            continue;
        }
        const auto object = representation["object_id"].get<std::int64_t>();
        if (!live.contains(object)) continue;
        holding.insert(object);
        // A representation without a string md5 still holds its object but adds no copy.
        if (representation["md5"].is_string())
            ++seen.copies[representation["md5"].get<std::string>()];
    }
    for (const std::int64_t object : live) seen.empty_objects += !holding.contains(object);
    return seen;
}

// Turns the request log into "METHOD path" lines, in log order.
std::vector<std::string> request_lines(const nlohmann::json& requests) {
    std::vector<std::string> lines;
    for (const auto& request : requests) {
        lines.push_back(request.at("method").get<std::string>() + " " +
                        request.at("path").get<std::string>());
    }
    return lines;
}

// Header names are compared case-insensitively and the first match wins; a missing header gives an
// empty string.
std::string request_header(const nlohmann::json& request, const std::string& name) {
    const auto lower = [](std::string text) {
        std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    for (const auto& pair : request.at("raw_headers")) {
        if (lower(pair.at(0).get<std::string>()) == lower(name))
            return pair.at(1).get<std::string>();
    }
    return "";
}

}  // namespace vantra::testing
