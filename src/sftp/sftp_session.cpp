#include "sftp/sftp_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <glib.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/config_dir.hpp"
#include "sftp/known_hosts.hpp"
#include "sftp/tcp_connect.hpp"
#include "sftp/watchdog.hpp"

namespace vantra::sftp {

namespace {

using Clock = std::chrono::steady_clock;

// A limit as the detail of a failure shows it: "20 s", or "500 ms" under a second.
std::string duration_text(std::chrono::milliseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    return seconds >= 1 ? std::to_string(seconds) + " s" : std::to_string(duration.count()) + " ms";
}

// Bytes per SFTP write request: the size every SFTP server must accept.
constexpr std::size_t write_chunk = 32 * 1024;

// No known_hosts file is anywhere near this size; a larger one is not read.
constexpr std::size_t known_hosts_limit = 16 * 1024 * 1024;

// A failed connection attempt that ends this close to its deadline ran out of time.
constexpr auto deadline_margin = std::chrono::milliseconds(100);

void ensure_libssh_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

std::string ssh_error_text(ssh_session session) {
    const char* text = session ? ssh_get_error(session) : nullptr;
    if (text && *text) return text;
    return "libssh";
}

std::string sftp_error_text(ssh_session session, sftp_session sftp) {
    const char* text = ssh_get_error(session);
    if (text && *text) return text;
    return "SFTP " + std::to_string(sftp ? sftp_get_error(sftp) : -1);
}

// libssh expands "%" sequences in the known-hosts path: a literal "%" is written "%%".
std::string libssh_path(const std::string& path) {
    std::string escaped;
    for (const char c : path) {
        if (c == '%') escaped += '%';
        escaped += c;
    }
    return escaped;
}

// Sets libssh's limit on the blocking calls of the handshake to what is left before the deadline.
void set_timeout(ssh_session session, std::chrono::microseconds limit) {
    long seconds = static_cast<long>(limit.count() / 1'000'000);
    long microseconds = static_cast<long>(limit.count() % 1'000'000);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &microseconds);
}

std::unexpected<Failure> expired(const SftpTarget& target) {
    return fail_with_cause(FailureKind::unreachable, Cause::timed_out,
                           target.host + ":" + std::to_string(target.port));
}

std::unexpected<Failure> unreachable(std::string detail, Cause cause = Cause::none) {
    return fail_with_cause(FailureKind::unreachable, cause, std::move(detail));
}

}  // namespace

struct SftpConnection::Handles {
    ssh_session session = nullptr;
    ssh_channel channel = nullptr;  // until the SFTP session takes it over
    sftp_session sftp = nullptr;
    std::unique_ptr<Watchdog> watchdog;  // from the end of the handshake on

    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    // The watchdog goes first, while the socket it watches is still open. Then the SFTP session:
    // freeing the SSH session frees its channels. Freeing the session drops the connection and
    // closes the socket that it was given; ssh_disconnect is not called, since libssh then leaves
    // a socket set by SSH_OPTIONS_FD open.
    ~Handles() {
        watchdog.reset();
        if (sftp) {
            sftp_free(sftp);
        } else if (channel) {
            ssh_channel_free(channel);
        }
        if (session) ssh_free(session);
    }

    // Why a step failed: the watchdog's verdict when it ended the step (the server stopped
    // answering), else `kind` with libssh's or the server's words.
    Failure failure(FailureKind kind, std::string detail, Cause cause = Cause::none) const {
        if (watchdog) {
            if (auto verdict = watchdog->verdict()) {
                const bool silent = verdict->reason == Watchdog::Verdict::Reason::silent;
                return Failure{.kind = FailureKind::unreachable,
                               .cause = silent ? Cause::stalled : Cause::step_too_long,
                               .detail = duration_text(verdict->limit)};
            }
        }
        if (session && !ssh_is_connected(session)) {
            return Failure{.kind = FailureKind::unreachable,
                           .cause = Cause::connection_cut,
                           .detail = std::move(detail)};
        }
        return Failure{.kind = kind, .cause = cause, .detail = std::move(detail)};
    }
    Failure ssh_failure(FailureKind kind, Cause cause = Cause::none) const {
        return failure(kind, ssh_error_text(session), cause);
    }
    // A refused SFTP request: a missing file is not_found, anything else refused_by_server.
    Failure sftp_failure() const {
        const int code = sftp ? sftp_get_error(sftp) : -1;
        const FailureKind kind =
            code == SSH_FX_NO_SUCH_FILE ? FailureKind::not_found : FailureKind::refused_by_server;
        return failure(kind, sftp_error_text(session, sftp));
    }
};

// An open remote file, closed when it goes (a failure on the way never leaves the handle open).
class SftpFile {
  public:
    explicit SftpFile(sftp_file file) : file_(file) {}
    ~SftpFile() {
        if (file_) sftp_close(file_);
    }
    SftpFile(const SftpFile&) = delete;
    SftpFile& operator=(const SftpFile&) = delete;

    sftp_file get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }
    // Closes it now: whether the server accepted the close (the last writes with it).
    bool close() { return sftp_close(std::exchange(file_, nullptr)) == SSH_NO_ERROR; }

  private:
    sftp_file file_;
};

namespace {

// The steps of connect_and_auth, in their order.

// Resolution and TCP connection, within the deadline.
Result<UniqueFd> reach_server(const SftpTarget& target, Clock::time_point deadline) {
    TcpConnection tcp = connect_tcp(target.host, target.port, deadline);
    if (tcp.timed_out) return expired(target);
    if (!tcp.socket) return unreachable(tcp.error, tcp.cause);
    return std::move(tcp.socket);
}

// The user's own known_hosts alone decides on the host key: no configuration files, no
// system-wide list. An unknown home reads an empty list.
Result<void> configure(ssh_session session, const SftpTarget& target) {
    const std::filesystem::path known_hosts = user_known_hosts_file();
    const std::string known_hosts_option =
        known_hosts.empty() ? "/dev/null" : libssh_path(known_hosts.string());
    const int no = 0;
    const int port = target.port;
    const bool configured =
        ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_HOST, target.host.c_str()) == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_PORT, &port) == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_USER, target.user.c_str()) == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts_option.c_str()) == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK;
    if (!configured) return unreachable(ssh_error_text(session));
    return {};
}

// Hands the connected socket to the session, which closes it when freed, and runs the SSH
// handshake with what is left of the deadline. From there on, every step is watched.
Result<void> handshake(SftpConnection::Handles& handles, const SftpTarget& target, UniqueFd socket,
                       Clock::time_point deadline) {
    ssh_session session = handles.session;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left <= std::chrono::microseconds::zero()) return expired(target);
    socket_t fd = socket.get();
    if (ssh_options_set(session, SSH_OPTIONS_FD, &fd) != SSH_OK) {
        return unreachable(ssh_error_text(session));
    }
    socket.release();
    set_timeout(session, left);
    if (ssh_connect(session) != SSH_OK) {
        if (deadline - Clock::now() < deadline_margin) return expired(target);
        return unreachable(ssh_error_text(session), Cause::connection_cut);
    }
    // libssh's own limit on the calls it bounds, and the watchdog for those it does not.
    set_timeout(session, target.inactivity_limit);
    handles.watchdog = std::make_unique<Watchdog>(fd, target.inactivity_limit, target.step_limit);
    return {};
}

// The server's host key in the SSH wire format, as a known_hosts line holds it in base64.
std::optional<std::string> server_key_blob(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || !key) return std::nullopt;
    char* base64 = nullptr;
    const int exported = ssh_pki_export_pubkey_base64(key, &base64);
    ssh_key_free(key);
    if (exported != SSH_OK || !base64) return std::nullopt;
    gsize length = 0;
    guchar* bytes = g_base64_decode(base64, &length);
    ssh_string_free_char(base64);
    if (!bytes) return std::nullopt;
    std::string blob(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
    return blob;
}

// The user's known_hosts alone decides, read as OpenSSH reads it; a file that cannot be read
// holds no entry.
Result<void> check_host_key(ssh_session session, const SftpTarget& target) {
    const auto blob = server_key_blob(session);
    if (!blob) return unreachable(ssh_error_text(session));
    const std::filesystem::path file = user_known_hosts_file();
    // The user's file, followed when it is a link (as OpenSSH does), never a FIFO or device.
    const auto known = file.empty() ? Result<std::string>(std::string())
                                    : read_file(file.string(), known_hosts_limit, Links::follow);
    const std::string where = target.host + ":" + std::to_string(target.port);
    const auto refused = [&](Cause cause) {
        return fail_with_cause(FailureKind::host_key_refused, cause, where);
    };
    switch (check_known_hosts(known.value_or(""), target.host, target.port, *blob)) {
        case HostKeyVerdict::trusted:
            return {};
        case HostKeyVerdict::revoked:
            return refused(Cause::host_key_revoked);
        case HostKeyVerdict::changed:
            return refused(Cause::host_key_changed);
        case HostKeyVerdict::unknown:
            return refused(Cause::host_key_unknown);
    }
    return refused(Cause::host_key_unknown);
}

Result<void> authenticate(SftpConnection::Handles& handles, const SftpTarget& target) {
    const WatchedStep step(*handles.watchdog);
    switch (ssh_userauth_password(handles.session, nullptr, target.password.c_str())) {
        case SSH_AUTH_SUCCESS:
            return {};
        case SSH_AUTH_DENIED:
            return fail(handles.ssh_failure(FailureKind::credentials_refused));
        case SSH_AUTH_PARTIAL:
            return fail(
                handles.ssh_failure(FailureKind::credentials_refused, Cause::other_auth_method));
        default:
            return fail(handles.ssh_failure(FailureKind::unreachable));
    }
}

// A session channel, the "sftp" subsystem on it, and the SFTP version negotiation.
Result<void> start_sftp(SftpConnection::Handles& handles) {
    ssh_session session = handles.session;
    Watchdog& watchdog = *handles.watchdog;
    {
        const WatchedStep step(watchdog);
        handles.channel = ssh_channel_new(session);
        if (!handles.channel || ssh_channel_open_session(handles.channel) != SSH_OK) {
            return fail(handles.ssh_failure(FailureKind::refused_by_server));
        }
    }
    {
        const WatchedStep step(watchdog);
        if (ssh_channel_request_subsystem(handles.channel, "sftp") != SSH_OK) {
            return fail(handles.ssh_failure(FailureKind::refused_by_server, Cause::no_sftp));
        }
    }
    const WatchedStep step(watchdog);
    handles.sftp = sftp_new_channel(session, handles.channel);
    if (!handles.sftp) return fail(handles.ssh_failure(FailureKind::refused_by_server));
    handles.channel = nullptr;  // freed with the SFTP session from now on
    if (sftp_init(handles.sftp) != SSH_OK) return fail(handles.sftp_failure());
    return {};
}

}  // namespace

SftpConnection::SftpConnection(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
SftpConnection::SftpConnection(SftpConnection&&) noexcept = default;
SftpConnection& SftpConnection::operator=(SftpConnection&&) noexcept = default;
SftpConnection::~SftpConnection() = default;

std::filesystem::path user_known_hosts_file() {
    const std::filesystem::path home = platform::home_directory();
    if (home.empty()) return {};
    return home / ".ssh" / "known_hosts";
}

Result<SftpConnection> connect_and_auth(const SftpTarget& target) {
    ensure_libssh_initialised();
    const auto deadline = Clock::now() + target.timeout;
    auto socket = reach_server(target, deadline);
    if (!socket) return fail(socket.error());

    auto handles = std::make_unique<SftpConnection::Handles>();
    handles->session = ssh_new();
    if (!handles->session) {
        return fail_with_cause(FailureKind::limit_reached, Cause::out_of_memory, "ssh_new");
    }
    ssh_session session = handles->session;

    if (auto done = configure(session, target); !done) return fail(done.error());
    if (auto done = handshake(*handles, target, std::move(*socket), deadline); !done) {
        return fail(done.error());
    }
    if (auto done = check_host_key(session, target); !done) return fail(done.error());
    if (auto done = authenticate(*handles, target); !done) return fail(done.error());
    if (auto done = start_sftp(*handles); !done) return fail(done.error());
    return SftpConnection(std::move(handles));
}

namespace {

// Sends the bytes of `content` into an open remote file, a part at a time, each acknowledged by
// the server before the next is read; the whole is one watched step within the step limit.
Result<void> send_parts(SftpConnection::Handles& handles, const SftpFile& file, ByteSource& content,
                        std::uint64_t written_before,
                        const std::function<void(std::uint64_t)>& written) {
    Watchdog& watchdog = *handles.watchdog;
    const WatchedStep step(watchdog);
    std::array<std::byte, write_chunk> buffer;
    std::uint64_t total = written_before;
    for (;;) {
        const auto read = content.read(buffer);
        if (!read) return fail(read.error());
        if (*read == 0) return {};
        for (std::size_t done = 0; done < *read;) {
            const ssize_t accepted = sftp_write(file.get(), buffer.data() + done, *read - done);
            if (accepted < 0) return fail(handles.sftp_failure());
            if (accepted == 0) {
                return fail(handles.failure(FailureKind::refused_by_server, "sftp_write : 0"));
            }
            done += static_cast<std::size_t>(accepted);
            total += static_cast<std::uint64_t>(accepted);
            watchdog.progress();
            if (written) written(total);
        }
    }
}

}  // namespace

Result<std::uint64_t> SftpConnection::file_size(std::string_view name) {
    const std::string file_name(name);
    const WatchedStep step(*handles_->watchdog);
    sftp_attributes attributes = sftp_stat(handles_->sftp, file_name.c_str());
    if (!attributes) return fail(handles_->sftp_failure());
    const std::uint64_t size = attributes->size;
    sftp_attributes_free(attributes);
    return size;
}

Result<std::string> SftpConnection::write_file(std::string_view name, ByteSource& content,
                                               std::uint64_t offset,
                                               const std::function<void(std::uint64_t)>& written) {
    const std::string file_name(name);
    Handles& handles = *handles_;
    Watchdog& watchdog = *handles.watchdog;

    // From 0, exclusive creation: a file already there (another upload's, under the same name) is
    // never emptied or overwritten; the name is refused instead. A resume writes on at the end of
    // the file, which must hold exactly the bytes before `offset`.
    const auto open_file = [&] {
        const WatchedStep step(watchdog);
        const int flags = offset == 0 ? O_WRONLY | O_CREAT | O_EXCL : O_WRONLY;
        return sftp_open(handles.sftp, file_name.c_str(), flags, 0644);
    };
    SftpFile file(open_file());
    if (!file) return fail(handles.sftp_failure());
    if (offset > 0) {
        if (sftp_seek64(file.get(), offset) != 0) return fail(handles.sftp_failure());
        if (auto size = file_size(name); !size || *size != offset) {
            return fail(size ? handles.failure(FailureKind::refused_by_server,
                                               "taille " + std::to_string(*size) + " au lieu de " +
                                                   std::to_string(offset))
                             : size.error());
        }
        if (auto moved = content.seek(offset); !moved) return fail(moved.error());
    }
    if (auto sent = send_parts(handles, file, content, offset, written); !sent) {
        return fail(sent.error());
    }
    {
        const WatchedStep step(watchdog);
        if (!file.close()) return fail(handles.sftp_failure());
    }
    const WatchedStep step(watchdog);
    char* resolved = sftp_canonicalize_path(handles.sftp, file_name.c_str());
    if (!resolved || !*resolved) {
        ssh_string_free_char(resolved);
        return fail(handles.sftp_failure());
    }
    std::string path(resolved);
    ssh_string_free_char(resolved);
    return path;
}

bool SftpConnection::is_open() const {
    if (handles_->watchdog && handles_->watchdog->verdict()) return false;
    return ssh_is_connected(handles_->session) != 0;
}

Result<void> SftpConnection::remove(std::string_view path) {
    const std::string file_path(path);
    const WatchedStep step(*handles_->watchdog);
    if (sftp_unlink(handles_->sftp, file_path.c_str()) != 0) return fail(handles_->sftp_failure());
    return {};
}

Result<std::string> upload_and_realpath(const SftpTarget& target, std::string_view name,
                                        ByteSource& content) {
    Result<std::string> path;
    {
        auto connection = connect_and_auth(target);
        if (!connection) return fail(connection.error());
        path = connection->write_file(name, content);
    }  // the SFTP session is closed and the connection dropped here
    return path;
}

Result<void> remove(const SftpTarget& target, std::string_view path) {
    auto connection = connect_and_auth(target);
    if (!connection) return fail(connection.error());
    return connection->remove(path);
}

}  // namespace vantra::sftp
