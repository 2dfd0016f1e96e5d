#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vantra::sftp {

struct TcpConnection {
    int fd = -1;             // a connected, blocking socket when the connection succeeded
    bool timed_out = false;  // the deadline passed first
    std::string error;       // the system's description otherwise
};

// Resolves `host` and opens a TCP connection to `port`, trying the addresses in the resolver's
// order until one accepts, all before `deadline`. The caller owns the socket.
TcpConnection connect_tcp(const std::string& host, std::uint16_t port,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace vantra::sftp
