// SFTP staging against a real OpenSSH sshd: writing, overwriting, resolving and removing files,
// the host key decision against the user's known_hosts, and every way of not getting in.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "common/base64.hpp"
#include "sftp/known_hosts.hpp"
#include "sftp/sftp_session.hpp"
#include "sftp/tcp_connect.hpp"
#include "sshd_server.hpp"
#include "test_support.hpp"

namespace vantra::sftp {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::SshdServer;
using testing::TemporaryHome;

using testing::bytes_of;

class SftpSessionTest : public ::testing::Test {
  protected:
    SftpTarget target(const SshdServer& server) const {
        return {.host = server.address(),
                .port = 22,
                .user = SshdServer::user(),
                .password = SshdServer::password()};
    }

    TemporaryHome home;
    SshdServer sshd;
};

TEST_F(SftpSessionTest, WritesNeverOverwritesResolvesAndRemoves) {
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    const std::string first = testing::random_bytes(300 * 1024 + 17, 7);  // several write requests
    LogCapture log;

    const auto path = upload_and_realpath(target(sshd), "1700000000_I-1.jpg", bytes_of(first));
    ASSERT_TRUE(path.has_value()) << path.error();
    const fs::path expected = fs::canonical(sshd.home()) / "1700000000_I-1.jpg";
    EXPECT_EQ(*path, expected.string());
    EXPECT_TRUE(testing::read_file(expected) == first) << "the written file differs";
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"SFTP : déposé 1700000000_I-1.jpg -> " + expected.string()});

    // The same name again: the file there, another upload's, is left whole and the name refused.
    const auto twice = upload_and_realpath(target(sshd), "1700000000_I-1.jpg", bytes_of("short"));
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(testing::matches_message(
        twice.error(),
        "Création du fichier « 1700000000_I-1.jpg » sur le serveur impossible : {error}"))
        << twice.error();
    EXPECT_TRUE(testing::read_file(expected) == first) << "the first file was changed";

    // An empty file is written as an empty file.
    const auto empty = upload_and_realpath(target(sshd), "empty.pdf", {});
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(fs::exists(*empty));
    EXPECT_EQ(fs::file_size(*empty), 0u);

    ASSERT_TRUE(remove(target(sshd), *path).has_value());
    EXPECT_FALSE(fs::exists(expected));
    const auto again = remove(target(sshd), *path);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Suppression de « " + *path +
                                 " » sur le serveur impossible : SFTP server: No such file");
    // The log tells of each written file and of nothing else, and never of the password.
    EXPECT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(log.text().find(SshdServer::password()), std::string::npos);
}

TEST_F(SftpSessionTest, HostKeyDecision) {
    const std::string line = sshd.known_hosts_line();
    const std::string same_type_other_key = testing::generate_public_key(home.path(), "ed25519");
    const std::string other_type_key = testing::generate_public_key(home.path(), "ecdsa");
    const std::string unknown = "Clé d'hôte SFTP inconnue pour " + sshd.address() +
                                ":22 : ajoutez la clé du serveur au "
                                "fichier known_hosts.";
    const std::string revoked = "Clé d'hôte SFTP révoquée pour " + sshd.address() +
                                ":22 : elle est marquée @revoked dans known_hosts, connexion "
                                "refusée.";
    const std::string changed = "Clé d'hôte SFTP modifiée pour " + sshd.address() +
                                ":22 : elle ne correspond pas à celle "
                                "enregistrée dans known_hosts, connexion refusée.";
    struct Case {
        const char* name;
        std::optional<std::string> known_hosts;  // nullopt: no file at all
        bool hashed;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"no known_hosts file", std::nullopt, false, unknown},
        {"empty file", "", false, unknown},
        {"only other hosts",
         "127.0.0.1 " + sshd.public_key() + "\nexample.org " + sshd.public_key() + "\n", false,
         unknown},
        {"the server's own key", "# comment\n127.0.0.1 " + same_type_other_key + "\n" + line + "\n",
         false, ""},
        {"the server's own key, hashed", line + "\n", true, ""},
        {"a key of the same type that is not the server's",
         sshd.address() + " " + same_type_other_key + "\n", false, changed},
        {"the same, hashed", sshd.address() + " " + same_type_other_key + "\n", true, changed},
        {"only a key of another type", sshd.address() + " " + other_type_key + "\n", false,
         changed},
        {"the server's key, revoked",
         line + "\n@revoked " + sshd.address() + " " + sshd.public_key() + "\n", false, revoked},
        {"the server's key, revoked for every host",
         "@revoked * " + sshd.public_key() + "\n" + line, false, revoked},
        {"another key revoked", "@revoked * " + same_type_other_key + "\n" + line + "\n", false,
         ""},
        {"a line for every host but this one", "!" + sshd.address() + ",* " + sshd.public_key(),
         false, unknown},
        {"that line, and one for this host",
         "!" + sshd.address() + ",* " + sshd.public_key() + "\n" + line, false, ""},
        {"a wildcard", "127.0.0.* " + sshd.public_key() + "\n", false, ""},
        {"a certificate authority is no host key", "@cert-authority * " + sshd.public_key() + "\n",
         false, unknown},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(home.known_hosts(), ignored);
        if (c.known_hosts) {
            home.write_known_hosts(*c.known_hosts);
            if (c.hashed) testing::hash_known_hosts(home.known_hosts());
        }
        const std::string before = testing::read_file(home.known_hosts());
        const std::string log_before = sshd.log();

        // A wrong password shows whether authentication was tried at all.
        SftpTarget wrong = target(sshd);
        wrong.password = "not-the-password";
        const auto session = connect_and_auth(wrong);
        ASSERT_FALSE(session.has_value());
        if (c.error.empty()) {
            EXPECT_EQ(session.error(),
                      "Authentification SFTP refusée : vérifiez le login et le mot de passe "
                      "(compte serveur).");
            EXPECT_TRUE(connect_and_auth(target(sshd)).has_value());
        } else {
            EXPECT_EQ(session.error(), c.error);
            // Refused before authentication: sshd never saw a password.
            const std::string new_log = sshd.log().substr(log_before.size());
            EXPECT_EQ(new_log.find("password for"), std::string::npos) << new_log;
        }
        // The program never writes the file.
        EXPECT_EQ(testing::read_file(home.known_hosts()), before);
        EXPECT_EQ(fs::exists(home.known_hosts()), c.known_hosts.has_value());
    });
}

TEST(KnownHosts, LinesAsOpenSshReadsThem) {
    using namespace std::string_literals;
    const std::string key = "\x00\x00\x00\x0bssh-ed25519key-one"s;
    const std::string other = "\x00\x00\x00\x0bssh-ed25519key-two"s;
    const auto b64 = [](const std::string& blob) { return base64_encode(blob); };
    const std::string ours = "ssh-ed25519 " + b64(key);
    const std::string theirs = "ssh-ed25519 " + b64(other);
    struct Case {
        std::string text;
        std::string host;
        std::uint16_t port;
        HostKeyVerdict verdict;
    };
    const Case cases[] = {
        {"ca.example.org " + ours, "ca.example.org", 22, HostKeyVerdict::trusted},
        {"CA.Example.ORG " + ours + " a comment", "ca.example.org", 22, HostKeyVerdict::trusted},
        {"  \tca.example.org\t" + ours + "\r\n", "ca.example.org", 22, HostKeyVerdict::trusted},
        {"ca.example.org " + ours, "ca.example.org", 2222, HostKeyVerdict::unknown},
        {"[ca.example.org]:2222 " + ours, "ca.example.org", 2222, HostKeyVerdict::trusted},
        {"ca.example.?rg,other " + ours, "ca.example.org", 22, HostKeyVerdict::trusted},
        {"*.example.org " + ours, "ca.example.org", 22, HostKeyVerdict::trusted},
        {"*.example.org,!ca.example.org " + ours, "ca.example.org", 22, HostKeyVerdict::unknown},
        {"!ca.example.org,*.example.org " + ours + "\n*.org " + theirs, "ca.example.org", 22,
         HostKeyVerdict::changed},
        {"ca.example.org " + theirs, "ca.example.org", 22, HostKeyVerdict::changed},
        {"ca.example.org " + theirs + "\nca.example.org " + ours, "ca.example.org", 22,
         HostKeyVerdict::trusted},
        {"ca.example.org " + ours + "\n@revoked * " + ours, "ca.example.org", 22,
         HostKeyVerdict::revoked},
        {"@revoked other.org " + ours + "\nca.example.org " + ours, "ca.example.org", 22,
         HostKeyVerdict::trusted},
        {"@cert-authority *.example.org " + ours, "ca.example.org", 22, HostKeyVerdict::unknown},
        {"@unknown-marker ca.example.org " + ours, "ca.example.org", 22, HostKeyVerdict::unknown},
        {"# ca.example.org " + ours + "\n\n", "ca.example.org", 22, HostKeyVerdict::unknown},
        {"ca.example.org ssh-ed25519 not*base64", "ca.example.org", 22, HostKeyVerdict::unknown},
        {"ca.example.org 1024 35 1234567", "ca.example.org", 22, HostKeyVerdict::unknown},
        {"ca.example.org", "ca.example.org", 22, HostKeyVerdict::unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_known_hosts(c.text, c.host, c.port, key), c.verdict)
            << c.text << " / " << c.host << ":" << c.port;
    }
}

TEST_F(SftpSessionTest, KnownHostsComeFromHomeEvenWithPercentSignsInItsPath) {
    TemporaryHome odd("home %d %h %%");
    odd.write_known_hosts(sshd.known_hosts_line() + "\n");
    EXPECT_EQ(user_known_hosts_file(), odd.path() / ".ssh" / "known_hosts");
    const auto session = connect_and_auth(target(sshd));
    EXPECT_TRUE(session.has_value()) << session.error();
}

TEST(SftpKnownHostsFile, FallsBackOnThePasswordDatabaseWithoutHome) {
    TemporaryHome home;
    ::setenv("HOME", "", 1);
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(user_known_hosts_file(), fs::path(entry->pw_dir) / ".ssh" / "known_hosts");
    ::unsetenv("HOME");
    EXPECT_EQ(user_known_hosts_file(), fs::path(entry->pw_dir) / ".ssh" / "known_hosts");
}

TEST_F(SftpSessionTest, RefusedPasswordAndUnknownUserAreRefusalsNotFailures) {
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    const std::string refused =
        "Authentification SFTP refusée : vérifiez le login et le mot de passe (compte serveur).";
    SftpTarget wrong_password = target(sshd);
    wrong_password.password = SshdServer::password() + "x";
    SftpTarget unknown_user = target(sshd);
    unknown_user.user = "nobody-here";
    testing::for_each_case({wrong_password, unknown_user}, [&](const SftpTarget& attempt) {
        const auto written = upload_and_realpath(attempt, "a.jpg", bytes_of("abc"));
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), refused);
        const auto removed = remove(attempt, "/tmp/whatever");
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error(), refused);
    });
    EXPECT_TRUE(fs::is_empty(sshd.home()));
}

TEST_F(SftpSessionTest, ServerWithoutSftpSubsystem) {
    SshdServer bare({.sftp_subsystem = false});
    home.write_known_hosts(bare.known_hosts_line() + "\n");
    const auto written = upload_and_realpath(target(bare), "a.jpg", bytes_of("abc"));
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("Sous-système SFTP indisponible sur le serveur : "))
        << written.error();
    EXPECT_GT(written.error().size(),
              std::string("Sous-système SFTP indisponible sur le serveur : ").size());
    EXPECT_TRUE(fs::is_empty(bare.home()));
}

TEST_F(SftpSessionTest, FilesThatCannotBeCreatedOrWritten) {
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    // A directory the account may not write to.
    fs::permissions(sshd.home(), fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const auto refused = upload_and_realpath(target(sshd), "a.jpg", bytes_of("abc"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(
        refused.error(),
        "Création du fichier « a.jpg » sur le serveur impossible : SFTP server: Permission denied");

    // A disk that fills up halfway through the file.
    SshdServer small({.home_size_kib = 64});
    home.write_known_hosts(small.known_hosts_line() + "\n");
    ASSERT_TRUE(upload_and_realpath(target(small), "fits.png", bytes_of("png")).has_value());
    LogCapture log;
    const auto full = upload_and_realpath(target(small), "big.png",
                                          bytes_of(testing::random_bytes(256 * 1024, 7)));
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().starts_with(
        "Écriture du fichier « big.png » sur le serveur échouée : SFTP server: "))
        << full.error();
    EXPECT_TRUE(log.messages().empty());  // only written files are logged
}

TEST(SftpStall, AServerThatStopsAnsweringIsGivenUpWithTheStepsMessage) {
    // SFTP servers that fall silent after the login: one never answers the version negotiation,
    // the other answers it and then nothing more (a hung home directory, say).
    testing::TempDir dir;
    const fs::path silent = dir / "silent-sftp";
    const fs::path mute_after_hello = dir / "mute-after-hello";
    testing::write_file(silent, "#!/bin/sh\nexec sleep 3600\n");
    // The client's INIT is 9 bytes; the VERSION answer: length 5, type 2, version 3.
    testing::write_file(
        mute_after_hello,
        "#!/bin/sh\nhead -c 9 >/dev/null\n"
        "printf '\\000\\000\\000\\005\\002\\000\\000\\000\\003'\nexec sleep 3600\n");
    for (const fs::path& script : {silent, mute_after_hello}) {
        fs::permissions(script, fs::perms::all);
    }
    fs::permissions(dir.path(), fs::perms::all);
    struct Case {
        fs::path subsystem;
        std::string error;
    };
    const Case cases[] = {
        {silent,
         "Initialisation de la session SFTP impossible : le serveur ne répond plus (rien "
         "depuis 1 s)"},
        {mute_after_hello,
         "Création du fichier « stalled.png » sur le serveur impossible : le "
         "serveur ne répond plus (rien depuis 1 s)"},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.subsystem.filename().string());
        TemporaryHome home;
        SshdServer sshd({.sftp_command = c.subsystem.string()});
        home.write_known_hosts(sshd.known_hosts_line() + "\n");
        SftpTarget target{.host = sshd.address(),
                          .user = SshdServer::user(),
                          .password = SshdServer::password(),
                          .inactivity_limit = std::chrono::seconds(1)};
        const auto staged = upload_and_realpath(target, "stalled.png", testing::bytes_of("png"));
        ASSERT_FALSE(staged.has_value());
        EXPECT_EQ(staged.error(), c.error);
    });

    // A step that keeps moving but lasts too long is given up all the same.
    TemporaryHome home;
    SshdServer sshd;
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    SftpTarget target{.host = sshd.address(),
                      .user = SshdServer::user(),
                      .password = SshdServer::password(),
                      .step_limit = std::chrono::milliseconds(1)};
    const auto hurried = upload_and_realpath(target, "hurried.png", testing::bytes_of("png"));
    ASSERT_FALSE(hurried.has_value());
    EXPECT_TRUE(
        testing::matches_message(hurried.error(), "{error} : l'étape dépasse 1 ms, abandonnée"))
        << hurried.error();
}

TEST_F(SftpSessionTest, ServerThatRefusesRemovals) {
    SshdServer strict({.sftp_flags = "-P remove"});
    home.write_known_hosts(strict.known_hosts_line() + "\n");
    const auto path = upload_and_realpath(target(strict), "kept.png", bytes_of("png"));
    ASSERT_TRUE(path.has_value()) << path.error();
    const auto removed = remove(target(strict), *path);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), "Suppression de « " + *path +
                                   " » sur le serveur impossible : SFTP server: Permission denied");
    EXPECT_TRUE(fs::exists(*path));
}

TEST_F(SftpSessionTest, UnreachableServers) {
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    const std::string closed_address = testing::free_loopback_address(22);
    SftpTarget closed = target(sshd);
    closed.host = closed_address;
    const auto refused = upload_and_realpath(closed, "a.jpg", bytes_of("abc"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "Connexion SFTP à " + closed_address + ":22 impossible : Connection refused");

    // Silent servers, with a short limit: one never completes the TCP connection, the other
    // never starts the SSH handshake.
    testing::for_each_case({true, false}, [&](const bool fill_backlog) {
        SCOPED_TRACE(fill_backlog ? "no TCP answer" : "no SSH answer");
        testing::SilentListener silent(sshd.address(), 0, fill_backlog);
        SftpTarget slow = target(sshd);
        slow.port = silent.port();
        slow.timeout = std::chrono::milliseconds(1500);
        const auto timed_out = connect_and_auth(slow);
        ASSERT_FALSE(timed_out.has_value());
        EXPECT_EQ(timed_out.error(), "Connexion SFTP à " + sshd.address() + ":" +
                                         std::to_string(silent.port()) + " expirée.");
    });
}

TEST_F(SftpSessionTest, NoDescriptorOutlivesAnOperation) {
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    SftpTarget wrong = target(sshd);
    wrong.password = "wrong";
    SftpTarget closed = target(sshd);
    closed.host = testing::free_loopback_address(22);
    // Warm up libssh and the crypto library, which keep a few descriptors of their own.
    ASSERT_TRUE(remove(target(sshd), "/nonexistent").error().starts_with("Suppression"));

    const std::size_t before = testing::open_descriptor_count();
    const auto path = upload_and_realpath(target(sshd), "a.jpg", bytes_of("abc"));
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_TRUE(remove(target(sshd), *path).has_value());
    EXPECT_FALSE(remove(target(sshd), *path).has_value());
    EXPECT_FALSE(connect_and_auth(wrong).has_value());
    EXPECT_FALSE(connect_and_auth(closed).has_value());
    home.write_known_hosts("");
    EXPECT_FALSE(connect_and_auth(target(sshd)).has_value());
    testing::SilentListener silent(sshd.address(), 0, false);
    SftpTarget slow = target(sshd);
    slow.port = silent.port();
    slow.timeout = std::chrono::milliseconds(300);
    EXPECT_FALSE(connect_and_auth(slow).has_value());
    EXPECT_EQ(testing::open_descriptor_count(), before + 1);  // the listener's own socket
}

TEST(TcpConnect, TriesEachAddressOfANameAndSendsWithoutDelay) {
    // "localhost" may give ::1 first; only the IPv4 listener exists, on 127.0.0.1.
    testing::SilentListener listener("127.0.0.1", 0, false);
    const auto connection = connect_tcp(
        "localhost", listener.port(), std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(connection.socket) << connection.error;
    // Small SFTP requests go out at once instead of waiting for the previous acknowledgement.
    int no_delay = 0;
    socklen_t length = sizeof no_delay;
    ASSERT_EQ(::getsockopt(connection.socket.get(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &length),
              0);
    EXPECT_NE(no_delay, 0);
}

}  // namespace
}  // namespace vantra::sftp
