/*
 * Turns a host name and port into a connected, blocking TCP socket before a deadline, reporting a
 * timeout apart from other failures. Numeric addresses are parsed directly. Names are resolved on
 * a detached thread that shares a reference-counted PendingLookup with the caller, so the caller
 * can stop waiting at the deadline while the lookup runs on. Each resolved address then gets a
 * non-blocking connect, polled until it completes or the deadline passes; the first success is
 * switched back to blocking mode with Nagle's algorithm off.
 */
#include "sftp/tcp_connect.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/os_error.hpp"

namespace vantra::sftp {

namespace {

using Clock = std::chrono::steady_clock;

// Owns a copy of one addrinfo entry, so the address stays valid after freeaddrinfo.
struct Address {
    int family = 0;
    int type = 0;
    int protocol = 0;
    sockaddr_storage storage{};
    socklen_t length = 0;
};

struct Resolution {
    std::vector<Address> addresses;
    bool timed_out = false;
    std::string error;
};

// Entries whose address is longer than sockaddr_storage are skipped rather than cut short.
std::vector<Address> copy_addresses(const addrinfo* list) {
    std::vector<Address> addresses;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address{
            entry->ai_family, entry->ai_socktype, entry->ai_protocol, {}, entry->ai_addrlen};
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        addresses.push_back(address);
    }
    return addresses;
}

// EAI_SYSTEM puts the real reason in errno, which the lookup thread saves right after getaddrinfo.
std::string resolver_error(int code, int system_errno) {
    if (code == EAI_SYSTEM) return os_error_text(system_errno);
    return gai_strerror(code);
}

// The state of one name lookup, shared with the thread that runs it: a lookup that outlives the
// deadline finishes on its own and the last owner frees the state.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int code = 0;
    int system_errno = 0;
    std::vector<Address> addresses;
};

Resolution resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;

    // A numeric address needs no resolver and no thread.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    const int numeric = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (numeric == 0) {
        Resolution resolution{copy_addresses(list), false, {}};
        freeaddrinfo(list);
        return resolution;
    }
    hints.ai_flags = 0;

    // The thread holds its own reference, so a lookup still running after resolve has returned on
    // timeout writes into live state, and the last holder frees it.
    auto lookup = std::make_shared<PendingLookup>();
    try {
        std::thread([lookup, host, service, hints] {
            addrinfo* found = nullptr;
            const int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
            // Read at once, before freeaddrinfo or other calls can change it.
            const int system_errno = errno;
            std::vector<Address> addresses =
                code == 0 ? copy_addresses(found) : std::vector<Address>{};
            if (found) freeaddrinfo(found);
            {
                std::lock_guard lock(lookup->mutex);
                lookup->done = true;
                lookup->code = code;
                lookup->system_errno = system_errno;
                lookup->addresses = std::move(addresses);
            }
            lookup->finished.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        // The thread could not be started; connect_tcp reports this text as host_unknown.
        return {{}, false, error.what()};
    }

    std::unique_lock lock(lookup->mutex);
    // The predicate guards against spurious wakeups; false means the deadline came with no answer.
    if (!lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; })) {
        return {{}, true, {}};
    }
    if (lookup->code != 0) return {{}, false, resolver_error(lookup->code, lookup->system_errno)};
    return {std::move(lookup->addresses), false, {}};
}

// Rounds up, so 0.3 ms left gives 1 and 0 means the deadline has passed. The result is capped at
// 60000 to fit poll's int; with 90 s left, poll waits 60 s and the loop asks again.
int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

}  // namespace

TcpConnection connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    Resolution resolution = resolve(host, port, deadline);
    if (resolution.timed_out) return {{}, true, {}};
    if (!resolution.error.empty()) return {{}, false, resolution.error, Cause::host_unknown};
    if (resolution.addresses.empty()) {
        return {{}, false, gai_strerror(EAI_NONAME), Cause::host_unknown};
    }

    std::string last_error;
    Cause last_cause = Cause::none;
    for (const Address& address : resolution.addresses) {
        // Non-blocking, so the connect can be bounded by poll and the deadline.
        UniqueFd socket(::socket(address.family, address.type | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                 address.protocol));
        if (!socket) {
            last_error = os_error_text(errno);
            continue;
        }
        int error = 0;
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                      address.length) != 0) {
            error = errno;
        }
        while (error == EINPROGRESS || error == EINTR) {
            const int wait = milliseconds_until(deadline);
            // The deadline stops everything, including the addresses not yet tried.
            if (wait == 0) return {{}, true, {}};
            pollfd watch{socket.get(), POLLOUT, 0};
            const int ready = ::poll(&watch, 1, wait);
            if (ready < 0) {
                error = errno;  // EINTR waits again
                continue;
            }
            // A timed-out poll loops back; milliseconds_until then returns 0 once the deadline is
            // reached.
            if (ready == 0) continue;  // the deadline check above ends the wait
            socklen_t length = sizeof error;
            // SO_ERROR holds the outcome of the connect: 0 ends the loop as a success.
            if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
        }
        if (error != 0) {
            last_error = os_error_text(error);
            // Only the last address's failure is kept: a refusal from an earlier address is
            // overwritten by a later one.
            last_cause = error == ECONNREFUSED ? Cause::connection_refused : Cause::none;
            continue;
        }
        const int flags = ::fcntl(socket.get(), F_GETFL);
        // On failure the UniqueFd closes this socket and the next address is tried.
        if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            last_error = os_error_text(errno);
            continue;
        }
        // SFTP writes wait for each answer: with Nagle's algorithm on, every request would also
        // wait for the peer's delayed acknowledgement.
        const int one = 1;
        (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return {std::move(socket), false, {}};
    }
    // Reached only when every address failed; each failure set last_error.
    return {{}, false, last_error, last_cause};
}

}  // namespace vantra::sftp
