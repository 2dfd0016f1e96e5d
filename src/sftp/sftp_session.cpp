#include "sftp/sftp_session.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/app_log.hpp"
#include "sftp/tcp_connect.hpp"

namespace vantra::sftp {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes per SFTP write request: the size every SFTP server must accept.
constexpr std::size_t write_chunk = 32 * 1024;

// A failed connection attempt that ends this close to its deadline ran out of time.
constexpr auto deadline_margin = std::chrono::milliseconds(100);

void ensure_libssh_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

std::string ssh_error_text(ssh_session session) {
    const char* text = session ? ssh_get_error(session) : nullptr;
    if (text && *text) return text;
    return "erreur SSH sans description";
}

std::string sftp_error_text(ssh_session session, sftp_session sftp) {
    const char* text = ssh_get_error(session);
    if (text && *text) return text;
    return "erreur SFTP " + std::to_string(sftp ? sftp_get_error(sftp) : -1);
}

std::string endpoint(const SftpTarget& target) {
    return target.host + ":" + std::to_string(target.port);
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

std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

// Sets libssh's connection and handshake limit to what is left before the deadline; zero gives
// libssh back its own default for the later steps.
void set_timeout(ssh_session session, std::chrono::microseconds limit) {
    long seconds = static_cast<long>(limit.count() / 1'000'000);
    long microseconds = static_cast<long>(limit.count() % 1'000'000);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &microseconds);
}

}  // namespace

struct OpenSession::Handles {
    ssh_session session = nullptr;
    ssh_channel channel = nullptr;  // until the SFTP session takes it over
    sftp_session sftp = nullptr;

    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    // The SFTP session goes first: freeing the SSH session frees its channels. Freeing the
    // session drops the connection and closes the socket that it was given; ssh_disconnect is
    // not called, since libssh then leaves a socket set by SSH_OPTIONS_FD open.
    ~Handles() {
        if (sftp) {
            sftp_free(sftp);
        } else if (channel) {
            ssh_channel_free(channel);
        }
        if (session) ssh_free(session);
    }
};

OpenSession::OpenSession(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
OpenSession::OpenSession(OpenSession&&) noexcept = default;
OpenSession& OpenSession::operator=(OpenSession&&) noexcept = default;
OpenSession::~OpenSession() = default;

std::filesystem::path user_known_hosts_file() {
    const std::string home = home_directory();
    if (home.empty()) return {};
    return std::filesystem::path(home) / ".ssh" / "known_hosts";
}

Result<OpenSession> connect_and_auth(const SftpTarget& target) {
    ensure_libssh_initialised();
    const std::string unreachable = "Connexion SFTP à " + endpoint(target) + " impossible : ";
    const auto deadline = Clock::now() + target.timeout;

    TcpConnection tcp = connect_tcp(target.host, target.port, deadline);
    if (tcp.timed_out) return fail("Connexion SFTP à " + endpoint(target) + " expirée.");
    if (tcp.fd < 0) return fail(unreachable + tcp.error);

    auto handles = std::make_unique<OpenSession::Handles>();
    handles->session = ssh_new();
    if (!handles->session) {
        ::close(tcp.fd);
        return fail(unreachable + "libssh n'a pas pu créer de session");
    }
    ssh_session session = handles->session;

    // The user's own known_hosts alone decides on the host key: no configuration files, no
    // system-wide list. An unknown home reads an empty list.
    const std::filesystem::path known_hosts = user_known_hosts_file();
    const int no = 0;
    const int port = target.port;
    const bool configured =
        ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_HOST, target.host.c_str()) == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_PORT, &port) == SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_USER, target.user.c_str()) == SSH_OK &&
        ssh_options_set(
            session, SSH_OPTIONS_KNOWNHOSTS,
            known_hosts.empty() ? "/dev/null" : libssh_path(known_hosts.string()).c_str()) ==
            SSH_OK &&
        ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    socket_t fd = tcp.fd;
    if (left <= std::chrono::microseconds::zero()) {
        ::close(tcp.fd);
        return fail("Connexion SFTP à " + endpoint(target) + " expirée.");
    }
    if (!configured || ssh_options_set(session, SSH_OPTIONS_FD, &fd) != SSH_OK) {
        ::close(tcp.fd);
        return fail(unreachable + ssh_error_text(session));
    }
    // The session owns the socket from here on, whatever ssh_connect gives.
    set_timeout(session, left);
    if (ssh_connect(session) != SSH_OK) {
        if (deadline - Clock::now() < deadline_margin) {
            return fail("Connexion SFTP à " + endpoint(target) + " expirée.");
        }
        return fail(unreachable + ssh_error_text(session));
    }

    switch (ssh_session_is_known_server(session)) {
        case SSH_KNOWN_HOSTS_OK:
            break;
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
            return fail("Clé d'hôte SFTP modifiée pour " + endpoint(target) +
                        " : elle ne correspond pas à celle enregistrée dans known_hosts, connexion "
                        "refusée.");
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            return fail("Clé d'hôte SFTP inconnue pour " + endpoint(target) +
                        " : ajoutez la clé du serveur au fichier known_hosts.");
        case SSH_KNOWN_HOSTS_ERROR:
        default:
            return fail(unreachable + ssh_error_text(session));
    }
    set_timeout(session, std::chrono::microseconds::zero());

    switch (ssh_userauth_password(session, nullptr, target.password.c_str())) {
        case SSH_AUTH_SUCCESS:
            break;
        case SSH_AUTH_DENIED:
            return fail(
                "Authentification SFTP refusée : vérifiez le login et le mot de passe (compte "
                "serveur).");
        case SSH_AUTH_PARTIAL:
            return fail(
                "Authentification SFTP échouée : le serveur exige une autre méthode "
                "d'authentification en plus du mot de passe");
        default:
            return fail("Authentification SFTP échouée : " + ssh_error_text(session));
    }

    handles->channel = ssh_channel_new(session);
    if (!handles->channel || ssh_channel_open_session(handles->channel) != SSH_OK) {
        return fail("Ouverture du canal SFTP impossible : " + ssh_error_text(session));
    }
    if (ssh_channel_request_subsystem(handles->channel, "sftp") != SSH_OK) {
        return fail("Sous-système SFTP indisponible sur le serveur : " + ssh_error_text(session));
    }
    handles->sftp = sftp_new_channel(session, handles->channel);
    if (!handles->sftp) {
        return fail("Initialisation de la session SFTP impossible : " + ssh_error_text(session));
    }
    handles->channel = nullptr;  // freed with the SFTP session from now on
    if (sftp_init(handles->sftp) != SSH_OK) {
        return fail("Initialisation de la session SFTP impossible : " +
                    sftp_error_text(session, handles->sftp));
    }
    return OpenSession(std::move(handles));
}

namespace {

// Steps of one upload on an open session: create or empty the file, write it whole, close it and
// ask for its absolute path.
Result<std::string> write_and_resolve(OpenSession::Handles& handles, const std::string& name,
                                      std::span<const std::byte> data) {
    const std::string quoted = "« " + name + " »";
    sftp_file file = sftp_open(handles.sftp, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file) {
        return fail("Création du fichier " + quoted + " sur le serveur impossible : " +
                    sftp_error_text(handles.session, handles.sftp));
    }

    std::size_t written = 0;
    while (written < data.size()) {
        const std::size_t count = std::min(write_chunk, data.size() - written);
        const ssize_t accepted = sftp_write(file, data.data() + written, count);
        if (accepted <= 0) {
            const std::string error = accepted == 0
                                          ? std::string("le serveur n'a accepté aucun octet")
                                          : sftp_error_text(handles.session, handles.sftp);
            sftp_close(file);  // frees the handle
            return fail("Écriture du fichier " + quoted + " sur le serveur échouée : " + error);
        }
        written += static_cast<std::size_t>(accepted);
    }

    if (sftp_close(file) != SSH_NO_ERROR) {
        return fail("Clôture du fichier " + quoted +
                    " sur le serveur échouée : " + sftp_error_text(handles.session, handles.sftp));
    }

    char* resolved = sftp_canonicalize_path(handles.sftp, name.c_str());
    if (!resolved || !*resolved) {
        const std::string error = resolved ? std::string("réponse sans chemin")
                                           : sftp_error_text(handles.session, handles.sftp);
        ssh_string_free_char(resolved);
        return fail("Résolution du chemin absolu de " + quoted + " impossible : " + error);
    }
    std::string path(resolved);
    ssh_string_free_char(resolved);
    return path;
}

}  // namespace

Result<std::string> upload_and_realpath(const SftpTarget& target, std::string_view name,
                                        std::span<const std::byte> data) {
    const std::string file_name(name);
    Result<std::string> path;
    {
        auto open = connect_and_auth(target);
        if (!open) return fail(open.error());
        path = write_and_resolve(open->handles(), file_name, data);
    }  // the SFTP session is closed and the connection dropped here
    if (path) applog("SFTP : déposé " + file_name + " -> " + *path);
    return path;
}

Result<void> remove(const SftpTarget& target, std::string_view path) {
    auto open = connect_and_auth(target);
    if (!open) return fail(open.error());
    OpenSession::Handles& handles = open->handles();
    const std::string file_path(path);
    if (sftp_unlink(handles.sftp, file_path.c_str()) != 0) {
        return fail("Suppression de « " + file_path + " » sur le serveur impossible : " +
                    sftp_error_text(handles.session, handles.sftp));
    }
    return {};
}

}  // namespace vantra::sftp
