#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vantra::testing {

struct SshdOptions {
    bool sftp_subsystem = true;
    // Options of internal-sftp, such as "-P remove" to refuse removals.
    std::string sftp_flags;
    // When set, the program that serves the "sftp" subsystem in place of internal-sftp (run by
    // the account's shell), such as one that stops answering.
    std::string sftp_command;
    // When set, the home is a tmpfs of this many KiB inside sshd's namespace: files written there
    // cannot be seen from the test, and a larger file does not fit.
    unsigned home_size_kib = 0;
};

// A real OpenSSH sshd for one test, on port 22 of a loopback address of its own (127.0.0.2 and
// up), with its own host key and one password account whose home is a fresh directory.
// It runs in a private mount namespace where /run is a tmpfs and /etc/passwd, /etc/shadow and
// /etc/group are copies that hold the account, so the machine itself is left untouched.
// Needs root.
class SshdServer {
  public:
    explicit SshdServer(SshdOptions options = {});
    ~SshdServer();
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    const std::string& address() const { return address_; }
    static const std::string& user();
    static const std::string& password();
    // The account's home: where SFTP starts and where the staged files land.
    const std::filesystem::path& home() const { return home_; }

    // "ssh-ed25519 AAAA…" of the server's host key.
    const std::string& public_key() const { return public_key_; }
    // The known_hosts line that accepts this server.
    std::string known_hosts_line() const { return address_ + " " + public_key_; }

    // What sshd has written to its log so far.
    std::string log() const;

  private:
    void start();

    TempDir dir_;
    SshdOptions options_;
    std::string address_;
    std::filesystem::path home_;
    std::string public_key_;
    pid_t pid_ = -1;
};

// The options of a simulated JSON API server that stands beside `sshd`: the SFTP account's home
// is where it finds staged files (also as /srv/import), and the account is its own.
std::vector<std::string> json_sim_options(const SshdServer& sshd);

// A loopback address other than 127.0.0.1 on which nothing listens on port `port`.
std::string free_loopback_address(std::uint16_t port = 22);

// A new key pair of `type` (ed25519, rsa…) in `dir`; answers "type base64" of its public half.
std::string generate_public_key(const std::filesystem::path& dir, const std::string& type);

// Replaces every host name of a known_hosts file by its hashed form (ssh-keygen -H).
void hash_known_hosts(const std::filesystem::path& file);

// HOME pointed at a fresh directory with an empty .ssh folder for the object's lifetime.
class TemporaryHome {
  public:
    explicit TemporaryHome(const std::string& name = "home");
    ~TemporaryHome();
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path known_hosts() const { return path_ / ".ssh" / "known_hosts"; }
    void write_known_hosts(const std::string& content) const;

  private:
    TempDir dir_;
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

// A TCP listener on address:port (port 0: any) that never accepts. With `fill_backlog`, its
// queue is full, so new connections get no answer at all; otherwise they are established but
// hear nothing.
class SilentListener {
  public:
    SilentListener(const std::string& address, std::uint16_t port, bool fill_backlog);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

// The number of open file descriptors of this process.
std::size_t open_descriptor_count();

}  // namespace vantra::testing
