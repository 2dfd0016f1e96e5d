#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vantra::sftp {

// Where and as whom one SFTP connection logs in.
struct SftpTarget {
    std::string host;
    std::uint16_t port = 22;
    std::string user;
    std::string password;
    // Limit on name resolution, TCP connection and SSH handshake together.
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

// An authenticated SSH connection with an SFTP session on one of its channels, owned by the
// operation that opened it. Destroying it ends the SFTP session and drops the connection.
class OpenSession {
  public:
    struct Handles;

    explicit OpenSession(std::unique_ptr<Handles> handles);
    OpenSession(OpenSession&&) noexcept;
    OpenSession& operator=(OpenSession&&) noexcept;
    ~OpenSession();

    Handles& handles() { return *handles_; }

  private:
    std::unique_ptr<Handles> handles_;
};

// The user's OpenSSH known-hosts file: .ssh/known_hosts in $HOME, or in the home directory of
// the password database when HOME is unset or empty. Empty when neither is known.
std::filesystem::path user_known_hosts_file();

// Reaches the server, checks its host key against the user's known_hosts (read only, never
// written), logs in with the password and starts SFTP on a new channel.
Result<OpenSession> connect_and_auth(const SftpTarget& target);

// Writes `data` to `name` in the account's starting directory (created or emptied first) and
// answers the file's absolute path on the server. Uses a connection of its own.
Result<std::string> upload_and_realpath(const SftpTarget& target, std::string_view name,
                                        std::span<const std::byte> data);

// Removes the file at the absolute `path` on the server. Uses a connection of its own.
Result<void> remove(const SftpTarget& target, std::string_view path);

}  // namespace vantra::sftp
