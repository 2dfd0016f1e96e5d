#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
//
// Failures carry what libssh or the server said as their detail and a kind: unreachable (with the
// cause: name unknown, connection refused, time limit), host_key_refused (the cause says unknown,
// changed or revoked), credentials_refused, refused_by_server (a subsystem or a file operation
// refused), not_found.
class SftpConnection {
  public:
    struct Handles;

    explicit SftpConnection(std::unique_ptr<Handles> handles);
    SftpConnection(SftpConnection&&) noexcept;
    SftpConnection& operator=(SftpConnection&&) noexcept;
    ~SftpConnection();

    // Writes the bytes of `content`, read as they go, to the file `name` in the account's
    // starting directory and answers the file's absolute path on the server. From offset 0 the
    // file must be new (an existing file of that name is left alone: refused); from another
    // offset, the bytes from there on go to the end of the file already there, which must hold
    // exactly that many (a transfer that resumes). `written` hears of each part that the server
    // has acknowledged, with the file's size so far.
    Result<std::string> write_file(std::string_view name, ByteSource& content,
                                   std::uint64_t offset = 0,
                                   const std::function<void(std::uint64_t)>& written = {});

    // The size of the file `name` in the account's starting directory (not_found when missing).
    Result<std::uint64_t> file_size(std::string_view name);

    // Removes the file at `path` (absolute, or in the starting directory) on the server.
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

// `write_file` from offset 0 on a connection of its own, which it closes before answering.
Result<std::string> upload_and_realpath(const SftpTarget& target, std::string_view name,
                                        ByteSource& content);

// `remove` on a connection of its own, which it closes before answering.
Result<void> remove(const SftpTarget& target, std::string_view path);

}  // namespace vantra::sftp
