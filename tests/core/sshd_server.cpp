/*
 * Runs a real sshd for one test inside a private mount namespace, and offers helpers around it:
 * key generation, known_hosts hashing, a HOME override, a TCP listener that never answers, and a
 * count of open descriptors. The constructor writes everything into its TempDir first: copies of
 * the system's passwd, shadow and group files with one extra account, a host key and a start
 * script. Then start() picks a loopback address whose port 22 can be bound and writes sshd_config
 * for it. It spawns unshare to run the script, with output appended to sshd.log, and polls that
 * log until sshd reports that it listens. If the address was taken in the meantime, it moves on to
 * the next candidate.
 */
#include "sshd_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// Passed to posix_spawn in start(), so unshare and sshd inherit this process's environment
// unchanged.
extern char** environ;

namespace vantra::testing {

namespace {

namespace fs = std::filesystem;

// Whether a listening socket could take address:port now (sshd binds with SO_REUSEADDR too).
bool port_is_free(const std::string& address, std::uint16_t port) {
    // A socket that cannot be created counts as a taken port, so callers simply move on to the
    // next address.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    // The probe socket is closed at once, so another process can still take the port before sshd
    // binds; start() copes with that by retrying on "Address already in use".
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    ::close(fd);
    return free;
}

// Loopback addresses 127.0.0.2 to 127.0.0.251, starting at a place that depends on the process
// so that tests running side by side tend to take different ones.
std::vector<std::string> candidate_addresses() {
    std::vector<std::string> addresses;
    const unsigned start = static_cast<unsigned>(::getpid()) % 250;
    for (unsigned i = 0; i < 250; ++i)
        addresses.push_back("127.0.0." + std::to_string(2 + (start + i) % 250));
    return addresses;
}

std::string first_line(const std::string& text) {
    // With no newline, find returns npos and substr(0, npos) keeps the whole text.
    return text.substr(0, text.find('\n'));
}

// A nonzero exit throws with the tool's error and normal output in the message; on success only
// standard output is returned.
std::string run_checked(const std::vector<std::string>& argv) {
    const ProcessResult result = run_process(argv);
    if (result.exit_code != 0) {
        throw std::runtime_error(argv[0] + " failed: " + result.err + result.out);
    }
    return result.out;
}

// A missing or unreadable file yields an empty string rather than an error, which the log polling
// in start() relies on.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The first id from 4242 on that none of the lines "name:x:id:…" of a passwd or group file uses.
unsigned unused_id(const std::string& passwd, const std::string& group) {
    // Both files are scanned with one rule: the third colon-separated field is the id. Lines with
    // fewer fields are skipped, and a non-numeric id counts as 0. Example: if 4242 and 4243 are
    // used, the result is 4244.
    std::set<unsigned> used;
    for (const std::string* file : {&passwd, &group}) {
        std::istringstream lines(*file);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string name, secret, id;
            if (std::getline(fields, name, ':') && std::getline(fields, secret, ':') &&
                std::getline(fields, id, ':')) {
                used.insert(static_cast<unsigned>(std::strtoul(id.c_str(), nullptr, 10)));
            }
        }
    }
    unsigned id = 4242;
    while (used.contains(id)) ++id;
    return id;
}

// Keeps the appended account line on a line of its own when the copied file lacks a final newline;
// an empty text stays empty.
std::string with_final_newline(std::string text) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

}  // namespace

const std::string& SshdServer::user() {
    static const std::string name = "vantrasftp";
    return name;
}

const std::string& SshdServer::password() {
    // The lambda runs only on the first call, so note_secret records the value once per process.
    static const std::string secret = [] {
        std::string value = "Sftp:pw 7%é-x";
        note_secret(value);
        return value;
    }();
    return secret;
}

SshdServer::SshdServer(SshdOptions options) : options_(std::move(options)) {
    // chown to a fresh id, the mounts in start.sh and sshd itself all require root.
    if (::geteuid() != 0) throw std::runtime_error("the sshd fixture needs root");
    const fs::path root = dir_.path();
    // mkdtemp creates the directory with mode 0700; opening it up lets the account reach its home
    // below it.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

    // The account: copies of the system's user files with one more line each.
    const std::string passwd = read_text("/etc/passwd");
    const std::string group = read_text("/etc/group");
    // One id serves as both uid and gid, so the account's user and group match.
    const unsigned id = unused_id(passwd, group);
    home_ = root / "home";
    fs::create_directory(home_);
    // Gives the home to the account so that sftp can write there.
    if (::chown(home_.c_str(), id, id) != 0) throw std::runtime_error("chown of the home failed");
    const std::string hash =
        first_line(run_checked({"/usr/bin/openssl", "passwd", "-6", password()}));
    const std::string ids = std::to_string(id);
    // The "x" sends password lookup to shadow. The account gets an empty GECOS field, the fresh
    // home and /bin/sh, the shell through which a custom sftp_command is run.
    write_file(root / "passwd", with_final_newline(passwd) + user() + ":x:" + ids + ":" + ids +
                                    "::" + home_.string() + ":/bin/sh\n");
    write_file(root / "shadow", with_final_newline(read_text("/etc/shadow")) + user() + ":" + hash +
                                    ":19000:0:99999:7:::\n");
    write_file(root / "group", with_final_newline(group) + user() + ":x:" + ids + ":\n");
    ::chmod((root / "shadow").c_str(), 0600);

    // A fresh passphrase-less host key for every server, so each test has its own known_hosts
    // line.
    run_checked({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vantra-test", "-f",
                 (root / "host_key").string()});
    std::istringstream key(read_text(root / "host_key.pub"));
    std::string type, base64;
    // The .pub file reads "type base64 comment"; taking two words drops the "vantra-test" comment.
    key >> type >> base64;
    public_key_ = type + " " + base64;

    // set -e stops the script at the first failed mount, so sshd never starts on the real account
    // files. The bind mounts and tmpfs mounts are visible only inside the namespace. exec leaves
    // sshd in the spawned process itself, so pid_ and the destructor's signal reach it.
    write_file(root / "start.sh",
               "set -e\n"
               "mount -t tmpfs -o mode=755 tmpfs /run\n"
               "mkdir -m 755 /run/sshd\n"
               "mount --bind '" +
                   (root / "passwd").string() +
                   "' /etc/passwd\n"
                   "mount --bind '" +
                   (root / "shadow").string() +
                   "' /etc/shadow\n"
                   "mount --bind '" +
                   (root / "group").string() + "' /etc/group\n" +
                   (options_.home_size_kib == 0
                        ? std::string()
                        : "mount -t tmpfs -o size=" + std::to_string(options_.home_size_kib) +
                              "k,mode=755,uid=" + ids + ",gid=" + ids + " tmpfs '" +
                              home_.string() + "'\n") +
                   "exec /usr/sbin/sshd -D -e -f '" + (root / "sshd_config").string() + "'\n");
    start();
}

void SshdServer::start() {
    const fs::path root = dir_.path();
    for (const std::string& address : candidate_addresses()) {
        if (!port_is_free(address, 22)) continue;
        // ListenAddress pins sshd to this one candidate. Only password logins by the single
        // account are allowed.
        std::string config = "ListenAddress " + address +
                             ":22\n"
                             "HostKey " +
                             (root / "host_key").string() +
                             "\n"
                             "PidFile none\n"
                             "UsePAM no\n"
                             "PasswordAuthentication yes\n"
                             "KbdInteractiveAuthentication no\n"
                             "PubkeyAuthentication no\n"
                             "PermitRootLogin no\n"
                             "AllowUsers " +
                             user() +
                             "\n"
                             "LogLevel VERBOSE\n";
        // An empty sftp_command selects internal-sftp with sftp_flags. With sftp_subsystem off, no
        // Subsystem line is written and sftp requests have nothing to serve them.
        if (options_.sftp_subsystem) {
            config += options_.sftp_command.empty()
                          ? "Subsystem sftp internal-sftp " + options_.sftp_flags + "\n"
                          : "Subsystem sftp " + options_.sftp_command + "\n";
        }
        // Rewritten on every attempt because ListenAddress changes with the candidate.
        write_file(root / "sshd_config", config);
        const fs::path log_path = root / "sshd.log";
        // Emptied so the search for "Server listening on" sees only this attempt's output.
        write_file(log_path, "");

        // unshare --mount with private propagation keeps the script's mounts out of the host's
        // mount table.
        std::vector<std::string> argv{"/usr/bin/unshare", "--mount", "--propagation",
                                      "private",          "/bin/sh", (root / "start.sh").string()};
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input comes from /dev/null; standard output is appended to the log, and
        // standard error is joined to it.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_APPEND, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // args points into argv's strings, which stay alive until the spawn is done.
        const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start unshare");

        // The log is polled every 20 ms for up to 20 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_text(log_path).find("Server listening on") != std::string::npos) {
                address_ = address;
                return;
            }
            int status = 0;
            // An exited process, such as one that failed to bind, is reaped here so the loop ends
            // early instead of waiting out the deadline.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // After a timeout the process still runs and is killed. Only "Address already in use"
        // leads to the next candidate; any other outcome throws with the log.
        const std::string output = read_text(log_path);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        // Another test may have taken the address in the meantime: try the next one.
        if (output.find("Address already in use") == std::string::npos) {
            throw std::runtime_error("sshd did not start: " + output);
        }
    }
    // Reached only when every candidate was either taken or lost to another bind.
    throw std::runtime_error("no free loopback address for sshd");
}

// SIGTERM stops sshd, and waitpid reaps it so that no zombie remains.
SshdServer::~SshdServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string SshdServer::log() const {
    return read_text(dir_.path() / "sshd.log");
}

// Unlike start(), nothing holds the address afterwards; the caller gets an address that was free
// at the moment of the check.
std::string free_loopback_address(std::uint16_t port) {
    for (const std::string& address : candidate_addresses()) {
        if (port_is_free(address, port)) return address;
    }
    throw std::runtime_error("no free loopback address");
}

std::string generate_public_key(const fs::path& dir, const std::string& type) {
    const fs::path key = dir / ("key_" + type);
    // Earlier key files are removed so ssh-keygen finds nothing to ask about overwriting.
    fs::remove(key);
    fs::remove(key.string() + ".pub");
    run_checked(
        {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-C", "other", "-f", key.string()});
    std::istringstream line(read_text(key.string() + ".pub"));
    std::string key_type, base64;
    line >> key_type >> base64;
    return key_type + " " + base64;
}

void hash_known_hosts(const fs::path& file) {
    run_checked({"/usr/bin/ssh-keygen", "-H", "-f", file.string()});
    // ssh-keygen -H keeps the unhashed original as file.old, which is removed here.
    fs::remove(file.string() + ".old");
}

// HOME is process-wide. Nested TemporaryHome objects restore correctly only when destroyed in
// reverse order of creation.
TemporaryHome::TemporaryHome(const std::string& name) : path_(dir_.path() / name) {
    fs::create_directories(path_ / ".ssh");
    if (const char* home = std::getenv("HOME")) previous_ = home;
    ::setenv("HOME", path_.c_str(), 1);
}

TemporaryHome::~TemporaryHome() {
    // A HOME that was unset before is unset again, rather than set to an empty value.
    if (previous_) {
        ::setenv("HOME", previous_->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

void TemporaryHome::write_known_hosts(const std::string& content) const {
    write_file(known_hosts(), content);
}

SilentListener::SilentListener(const std::string& address, std::uint16_t port, bool fill_backlog) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Any failure among socket, bind and listen throws with the address.
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listener_, fill_backlog ? 0 : 16) != 0) {
        throw std::runtime_error("cannot listen on " + address);
    }
    // With port 0 the kernel picks the port; getsockname reads it back, and the filler connects to
    // that port.
    socklen_t length = sizeof where;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
    if (fill_backlog) {
        // A backlog of 0 holds one connection that nobody accepts; later ones are not answered.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // This connection occupies the only backlog slot and stays open until the destructor
        // closes it.
        if (filler < 0 ||
            ::connect(filler, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
            throw std::runtime_error("cannot fill the backlog");
        }
        fillers_.push_back(filler);
    }
}

SilentListener::~SilentListener() {
    // Fillers are closed before the listener.
    for (const int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}

std::size_t open_descriptor_count() {
    std::size_t count = 0;
    // The iterator itself holds a descriptor on /proc/self/fd while counting, so compare only
    // counts taken the same way.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Points the JSON simulator at the SFTP home and gives it the same user and password as the sshd
// account.
std::vector<std::string> json_sim_options(const SshdServer& sshd) {
    return {"--sftp-home", sshd.home().string(), "--import-alias", "/srv/import",
            "--user",      SshdServer::user(),   "--password",     SshdServer::password()};
}

}  // namespace vantra::testing
