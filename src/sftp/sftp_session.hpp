#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_source.hpp"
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
    // After the handshake, a step (the login, opening the channel, the subsystem, each file
    // request) fails when the server gives no sign of life for this long...
    std::chrono::milliseconds inactivity_limit{std::chrono::seconds(45)};
    // ...or when it lasts longer than this in all (the limit of an HTTP request).
    std::chrono::milliseconds step_limit{std::chrono::seconds(300)};
};

// An authenticated SSH connection with an SFTP session on one of its channels, owned by the
// operation that opened it. Destroying it ends the SFTP session and drops the connection.
class SftpConnection {
  public:
    struct Handles;

    explicit SftpConnection(std::unique_ptr<Handles> handles);
    SftpConnection(SftpConnection&&) noexcept;
    SftpConnection& operator=(SftpConnection&&) noexcept;
    ~SftpConnection();

    // Writes the bytes of `content`, read as they go, to a new file `name` in the account's
    // starting directory and answers the file's absolute path on the server. An existing file
    // of that name is left alone: refused.
    Result<std::string> write_file(std::string_view name, ByteSource& content);

    // Removes the file at the absolute `path` on the server.
    Result<void> remove(std::string_view path);

    // Whether the connection still stands (the server has not dropped it, no step was given up).
    bool is_open() const;

  private:
    std::unique_ptr<Handles> handles_;
};

// The user's OpenSSH known-hosts file: .ssh/known_hosts in the home directory. Empty when no
// home directory is known.
std::filesystem::path user_known_hosts_file();

// Reaches the server, checks its host key against the user's known_hosts (read only, never
// written), logs in with the password and starts SFTP on a new channel.
Result<SftpConnection> connect_and_auth(const SftpTarget& target);

// `write_file` on a connection of its own, which it closes before answering.
Result<std::string> upload_and_realpath(const SftpTarget& target, std::string_view name,
                                        ByteSource& content);
Result<std::string> upload_and_realpath(const SftpTarget& target, std::string_view name,
                                        std::span<const std::byte> data);

// `remove` on a connection of its own, which it closes before answering.
Result<void> remove(const SftpTarget& target, std::string_view path);

}  // namespace vantra::sftp
