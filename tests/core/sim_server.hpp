#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantra::testing {

// The simulated CollectiveAccess server of tests/sim, started for one test on a free loopback
// port and stopped with it. Its control interface (/__sim/…) gives the requests it received and
// its store, and takes faults and settings.
class SimServer {
  public:
    // dialect: "graphql" or "json"; extra: more command-line options of server.js.
    explicit SimServer(const std::string& dialect, std::vector<std::string> extra = {},
                       const std::string& host = "127.0.0.1");
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    const std::string& url() const { return url_; }

    // A request to the control interface; the answer's JSON (null when empty).
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr);

    void fault(const nlohmann::json& fault) { control("POST", "/__sim/faults", fault); }
    void config(const nlohmann::json& settings) { control("POST", "/__sim/config", settings); }
    nlohmann::json requests() { return control("GET", "/__sim/requests"); }
    // "METHOD path" of each request received so far, in order.
    std::vector<std::string> request_lines();
    nlohmann::json store() { return control("GET", "/__sim/store"); }

  private:
    pid_t pid_ = -1;
    std::string url_;
    std::string control_url_;  // plain http, also when the server speaks TLS
};

// A certificate and its key for 127.0.0.1, made with openssl in `dir`, that nothing trusts: the
// options that make a simulated server speak TLS with it.
std::vector<std::string> self_signed_tls_options(const std::filesystem::path& dir);

// A private certificate authority that nothing on the machine trusts, and a certificate for
// 127.0.0.1 that it signed, made with openssl in `dir`. `bundle` is the system's trust store with
// the authority added: what a program sees as its trust store when it runs with that file in
// place of /etc/ssl/certs/ca-certificates.crt (a bind mount in a private mount namespace).
struct TrustedTls {
    explicit TrustedTls(const std::filesystem::path& dir);
    std::vector<std::string> server_options() const;  // for a simulated server

    std::filesystem::path certificate;
    std::filesystem::path key;
    std::filesystem::path bundle;
};

// What a simulated server's store holds: how many live representations of live objects hold
// each content (by MD5), how many live objects carry each number, and how many live objects hold
// no representation.
struct OnServer {
    std::map<std::string, int> copies;
    std::map<std::string, int> objects;
    int empty_objects = 0;
};
OnServer on_server(SimServer& sim);

// "METHOD path" of each logged request, in order.
std::vector<std::string> request_lines(const nlohmann::json& requests);

// A header of a logged request, by exact name (case-insensitive); empty when absent.
std::string request_header(const nlohmann::json& request, const std::string& name);

}  // namespace vantra::testing
