#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace vantra::sftp {

struct TcpConnection {
    UniqueFd socket;            // connected and blocking when the connection succeeded
    bool timed_out = false;     // the deadline passed first
    std::string error;          // the system's description otherwise
    Cause cause = Cause::none;  // what that description means: host_unknown, connection_refused
};

// Resolves `host` and opens a TCP connection to `port`, trying the addresses in the resolver's
// order until one accepts, all before `deadline`.
TcpConnection connect_tcp(const std::string& host, std::uint16_t port,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace vantra::sftp
