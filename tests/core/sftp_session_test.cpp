// SFTP staging against a real OpenSSH sshd: writing, overwriting, resolving and removing files,
// the host key decision against the user's known_hosts, and every way of not getting in.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "backend/failure_text.hpp"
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

// Fixture giving each test a temporary home, whose known_hosts is the file the session reads, and
// a fresh sshd. Members are constructed in declaration order, so the home exists before the server
// is built.
class SftpSessionTest : public ::testing::Test {
  protected:
    // Builds a target from the fixture's server address, port 22 and the server's fixed
    // credentials. Tests copy it and change one field to get a failing variant; fields not named
    // keep their defaults, such as the timeout and limits other tests set.
    SftpTarget target(const SshdServer& server) const {
        return {.host = server.address(),
                .port = 22,
                .user = SshdServer::user(),
                .password = SshdServer::password()};
    }

    TemporaryHome home;
    SshdServer sshd;
};

// Walks one file through its whole life. A multi-request upload must resolve to the canonical home
// path. A second upload under the same name must fail without touching the first file. Then comes
// a removal, and a repeated removal that must report not_found.
TEST_F(SftpSessionTest, WritesNeverOverwritesResolvesAndRemoves) {
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    // 300 KiB plus 17 bytes, so the data spans several write requests and ends on a partial one.
    const std::string first = testing::random_bytes(300 * 1024 + 17, 7);  // several write requests
    LogCapture log;

    MemorySource content(bytes_of(first));
    const auto path = upload_and_realpath(target(sshd), "1700000000_I-1.jpg", content);
    ASSERT_TRUE(path.has_value()) << path.error();
    // canonical resolves symlinks in the server's home, so the comparison holds even when the
    // temporary directory sits behind a symlink.
    const fs::path expected = fs::canonical(sshd.home()) / "1700000000_I-1.jpg";
    EXPECT_EQ(*path, expected.string());
    EXPECT_TRUE(testing::read_file(expected) == first) << "the written file differs";

    // The same name again: the file there, another upload's, is left whole and the name refused.
    MemorySource short_content(bytes_of("short"));
    const auto twice = upload_and_realpath(target(sshd), "1700000000_I-1.jpg", short_content);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().kind, FailureKind::refused_by_server);
    // The detail carries the server's own message, which is only checked for presence here.
    EXPECT_FALSE(twice.error().detail.empty());
    EXPECT_TRUE(testing::read_file(expected) == first) << "the first file was changed";

    // Removal takes the absolute path the upload returned, not the bare name.
    ASSERT_TRUE(remove(target(sshd), *path).has_value());
    EXPECT_FALSE(fs::exists(expected));
    const auto again = remove(target(sshd), *path);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, FailureKind::not_found);
    // The not_found detail is the server's status text behind the "SFTP server: " prefix, the same
    // prefix the permission-denied cases below check.
    EXPECT_EQ(again.error().detail, "SFTP server: No such file");
    // The session leaves the log to its callers (the dialect tells what it staged): nothing of it,
    // the password least of all, is written there.
    EXPECT_TRUE(log.messages().empty()) << log.text();
}

// Resume path: a file left by a cut transfer is measured with file_size, then write_file continues
// from that size on the same connection and reports progress through its callback.
TEST_F(SftpSessionTest, ResumesAFileFromTheSizeThatTheServerHas) {
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    const std::string whole = testing::random_bytes(200 * 1024 + 3, 9);
    const std::string name = "1700000000_resumed.tif";
    // What a cut transfer left: the first part of the file.
    const std::size_t cut = 70 * 1024 + 11;
    testing::write_file(sshd.home() / name, whole.substr(0, cut));
    // Opens the file's permissions so whichever account the server runs the session as can write
    // to it.
    fs::permissions(sshd.home() / name, fs::perms::all);

    auto connection = connect_and_auth(target(sshd));
    ASSERT_TRUE(connection.has_value()) << connection.error();
    // file_size asks the server for the size already there; that size becomes the offset passed to
    // write_file.
    const auto size = connection->file_size(name);
    ASSERT_TRUE(size.has_value()) << size.error();
    EXPECT_EQ(*size, cut);
    MemorySource content(bytes_of(whole));
    std::vector<std::uint64_t> acknowledged;
    // With offset *size, the source is sent from that point on. The callback receives cumulative
    // byte counts measured from the start of the file, as the front and back checks show: the
    // first is past cut, the last equals the whole size.
    const auto path = connection->write_file(
        name, content, *size, [&](std::uint64_t done) { acknowledged.push_back(done); });
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_TRUE(testing::read_file(sshd.home() / name) == whole) << "the resumed file differs";
    ASSERT_FALSE(acknowledged.empty());
    EXPECT_GT(acknowledged.front(), cut);  // counted from the resume on
    EXPECT_EQ(acknowledged.back(), whole.size());

    // A resume from an offset that is not the file's size is refused, the file left alone.
    MemorySource again(bytes_of(whole));
    // Offset cut while the file now holds all of whole's bytes: the session refuses rather than
    // write at that offset, and no progress callback is passed here.
    const auto wrong = connection->write_file(name, again, cut);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind, FailureKind::refused_by_server);
    EXPECT_TRUE(testing::read_file(sshd.home() / name) == whole);
    // The connection stays usable after the refused write; a missing name reports not_found.
    EXPECT_EQ(connection->file_size("missing.tif").error().kind, FailureKind::not_found);
}

// Table-driven host key decision against the real server. Each case writes known_hosts, deletes
// it, or also hashes it, then connects with a wrong password. An accepted key then shows as
// credentials_refused, and a refused key as host_key_refused with its cause.
TEST_F(SftpSessionTest, HostKeyDecision) {
    const std::string line = sshd.known_hosts_line();
    // Two freshly generated keys: one of the same type as the server's key and one of another
    // type, used by the changed-key cases.
    const std::string same_type_other_key = testing::generate_public_key(home.path(), "ed25519");
    const std::string other_type_key = testing::generate_public_key(home.path(), "ecdsa");
    const std::optional<Cause> unknown = Cause::host_key_unknown;
    const std::optional<Cause> revoked = Cause::host_key_revoked;
    const std::optional<Cause> changed = Cause::host_key_changed;
    // An empty optional means the key must be accepted.
    const std::optional<Cause> accepted;
    struct Case {
        const char* name;
        std::optional<std::string> known_hosts;  // nullopt: no file at all
        bool hashed;
        std::optional<Cause> error;  // none: accepted
    };
    // Hashed cases run the file through hash_known_hosts, so hosts are matched by hash. A key of
    // another type for this host counts as changed, and a @cert-authority line is no host key. A
    // negated pattern only takes this host out of its own line, so another line can still accept
    // it.
    const Case cases[] = {
        {"no known_hosts file", std::nullopt, false, unknown},
        {"empty file", "", false, unknown},
        {"only other hosts",
         "127.0.0.1 " + sshd.public_key() + "\nexample.org " + sshd.public_key() + "\n", false,
         unknown},
        {"the server's own key", "# comment\n127.0.0.1 " + same_type_other_key + "\n" + line + "\n",
         false, accepted},
        {"the server's own key, hashed", line + "\n", true, accepted},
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
         accepted},
        {"a line for every host but this one", "!" + sshd.address() + ",* " + sshd.public_key(),
         false, unknown},
        {"that line, and one for this host",
         "!" + sshd.address() + ",* " + sshd.public_key() + "\n" + line, false, accepted},
        {"a wildcard", "127.0.0.* " + sshd.public_key() + "\n", false, accepted},
        {"a certificate authority is no host key", "@cert-authority * " + sshd.public_key() + "\n",
         false, unknown},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Each case starts from no file; the error code absorbs the failure when none exists.
        fs::remove(home.known_hosts(), ignored);
        if (c.known_hosts) {
            home.write_known_hosts(*c.known_hosts);
            if (c.hashed) testing::hash_known_hosts(home.known_hosts());
        }
        // Snapshots the file and the sshd log so the case can check afterwards that nothing
        // rewrote the file, and so that only new log lines are searched.
        const std::string before = testing::read_file(home.known_hosts());
        const std::string log_before = sshd.log();

        // A wrong password shows whether authentication was tried at all.
        SftpTarget wrong = target(sshd);
        wrong.password = "not-the-password";
        const auto session = connect_and_auth(wrong);
        ASSERT_FALSE(session.has_value());
        if (!c.error) {
            EXPECT_EQ(session.error().kind, FailureKind::credentials_refused);
            // With the right password, the same accepted key lets the session in.
            EXPECT_TRUE(connect_and_auth(target(sshd)).has_value());
        } else {
            EXPECT_EQ(session.error().kind, FailureKind::host_key_refused);
            EXPECT_EQ(session.error().cause, *c.error);
            // A host key refusal names host:port in its detail.
            EXPECT_EQ(session.error().detail, sshd.address() + ":22");
            // Refused before authentication: sshd never saw a password.
            const std::string new_log = sshd.log().substr(log_before.size());
            // sshd logs a line containing "password for" when a password is tried; its absence
            // from the new lines shows the session stopped before authenticating.
            EXPECT_EQ(new_log.find("password for"), std::string::npos) << new_log;
        }
        // The program never writes the file.
        EXPECT_EQ(testing::read_file(home.known_hosts()), before);
        // The file exists exactly when the case wrote one, so the session never created one
        // either.
        EXPECT_EQ(fs::exists(home.known_hosts()), c.known_hosts.has_value());
    });
}

// Unit table for check_known_hosts on text alone. The key is passed as a raw blob while the file
// text holds its base64 form after the type word.
TEST(KnownHosts, LinesAsOpenSshReadsThem) {
    using namespace std::string_literals;
    // Two distinct blobs; only their base64 forms ever appear in the text.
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
    // Host matching ignores case and surrounding blanks, and a port other than 22 needs the
    // bracketed form. ? and * are wildcards, and a negated pattern voids its whole line even when
    // another pattern on it matches. A mismatching key is changed unless another line for the host
    // holds ours. @revoked wins only for hosts it matches. Comments, unknown markers, bad base64,
    // the old numeric form and key-less lines count for nothing.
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

// The home's name holds percent sequences that ssh-style token expansion would rewrite; the file
// must still be found under the literal path.
TEST_F(SftpSessionTest, KnownHostsComeFromHomeEvenWithPercentSignsInItsPath) {
    // This home becomes the one user_known_hosts_file resolves to, as the next check confirms.
    TemporaryHome odd("home %d %h %%");
    odd.write_known_hosts(sshd.known_hosts_line() + "\n");
    EXPECT_EQ(user_known_hosts_file(), odd.path() / ".ssh" / "known_hosts");
    const auto session = connect_and_auth(target(sshd));
    EXPECT_TRUE(session.has_value()) << session.error();
}

// With HOME empty or unset, the file is looked up in the home directory the password database
// gives the effective user.
TEST(SftpKnownHostsFile, FallsBackOnThePasswordDatabaseWithoutHome) {
    TemporaryHome home;
    ::setenv("HOME", "", 1);
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(user_known_hosts_file(), fs::path(entry->pw_dir) / ".ssh" / "known_hosts");
    ::unsetenv("HOME");
    EXPECT_EQ(user_known_hosts_file(), fs::path(entry->pw_dir) / ".ssh" / "known_hosts");
}

// A wrong password and an unknown user must both come back as credentials_refused, for upload and
// remove alike, and nothing may reach the server's home.
TEST_F(SftpSessionTest, RefusedPasswordAndUnknownUserAreRefusalsNotFailures) {
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    SftpTarget wrong_password = target(sshd);
    wrong_password.password = SshdServer::password() + "x";
    SftpTarget unknown_user = target(sshd);
    unknown_user.user = "nobody-here";
    testing::for_each_case({wrong_password, unknown_user}, [&](const SftpTarget& attempt) {
        MemorySource content(bytes_of("abc"));
        const auto written = upload_and_realpath(attempt, "a.jpg", content);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind, FailureKind::credentials_refused);
        // The path need not exist: the attempt fails at authentication before any SFTP request is
        // made.
        const auto removed = remove(attempt, "/tmp/whatever");
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error().kind, FailureKind::credentials_refused);
    });
    EXPECT_TRUE(fs::is_empty(sshd.home()));
}

// A server with no sftp subsystem must be reported as refused_by_server with cause no_sftp, with a
// detail, and nothing may be written.
TEST_F(SftpSessionTest, ServerWithoutSftpSubsystem) {
    SshdServer bare({.sftp_subsystem = false});
    home.write_known_hosts(bare.known_hosts_line() + "\n");
    MemorySource content(bytes_of("abc"));
    const auto written = upload_and_realpath(target(bare), "a.jpg", content);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, FailureKind::refused_by_server);
    EXPECT_EQ(written.error().cause, Cause::no_sftp);
    EXPECT_FALSE(written.error().detail.empty());
    EXPECT_TRUE(fs::is_empty(bare.home()));
}

// Two server-side write failures: a home the account may not write to, then a filesystem too small
// for the file.
TEST_F(SftpSessionTest, FilesThatCannotBeCreatedOrWritten) {
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    // A directory the account may not write to.
    fs::permissions(sshd.home(), fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    MemorySource content(bytes_of("abc"));
    const auto refused = upload_and_realpath(target(sshd), "a.jpg", content);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FailureKind::refused_by_server);
    EXPECT_EQ(refused.error().detail, "SFTP server: Permission denied");

    // A disk that fills up halfway through the file.
    SshdServer small({.home_size_kib = 64});
    home.write_known_hosts(small.known_hosts_line() + "\n");
    MemorySource fits(bytes_of("png"));
    // Shows the small server works at all before the upload that must fail.
    ASSERT_TRUE(upload_and_realpath(target(small), "fits.png", fits).has_value());
    // Capture starts after the successful upload, so only the failing upload is observed.
    LogCapture log;
    const std::string big = testing::random_bytes(256 * 1024, 7);
    MemorySource too_big(bytes_of(big));
    const auto full = upload_and_realpath(target(small), "big.png", too_big);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, FailureKind::refused_by_server);
    // The detail text depends on the server's error, so only its prefix is checked.
    EXPECT_TRUE(full.error().detail.starts_with("SFTP server: ")) << full.error();
    EXPECT_TRUE(log.messages().empty());  // only written files are logged
}

// Two scripts replace the sftp subsystem to make the server fall silent. With a one-second
// inactivity limit, the session must give up as unreachable with cause stalled. Then a normal
// server with a one-millisecond step limit must give up with step_too_long.
TEST(SftpStall, AServerThatStopsAnsweringIsGivenUpWithTheStepsMessage) {
    // SFTP servers that fall silent after the login: one never answers the version negotiation,
    // the other answers it and then nothing more (a hung home directory, say). Each reads what
    // comes and answers nothing, and ends when the connection goes, with the test.
    testing::TempDir dir;
    const fs::path silent = dir / "silent-sftp";
    const fs::path mute_after_hello = dir / "mute-after-hello";
    // Reads everything and writes nothing, so even the version negotiation gets no answer.
    testing::write_file(silent, "#!/bin/sh\nexec cat >/dev/null\n");
    // The client's INIT is 9 bytes; the VERSION answer: length 5, type 2, version 3.
    testing::write_file(
        mute_after_hello,
        "#!/bin/sh\nhead -c 9 >/dev/null\n"
        "printf '\\000\\000\\000\\005\\002\\000\\000\\000\\003'\nexec cat >/dev/null\n");
    // Scripts and their directory are opened to everyone so the server's account can run them.
    for (const fs::path& script : {silent, mute_after_hello}) {
        fs::permissions(script, fs::perms::all);
    }
    fs::permissions(dir.path(), fs::perms::all);
    struct Case {
        fs::path subsystem;
        std::string detail;
    };
    const Case cases[] = {
        {silent, "Le serveur ne répond plus (rien depuis 1 s)"},
        {mute_after_hello, "Le serveur ne répond plus (rien depuis 1 s)"},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.subsystem.filename().string());
        TemporaryHome home;
        // sftp_command makes the script run as the subsystem.
        SshdServer sshd({.sftp_command = c.subsystem.string()});
        home.write_known_hosts(sshd.known_hosts_line() + "\n");
        SftpTarget target{.host = sshd.address(),
                          .user = SshdServer::user(),
                          .password = SshdServer::password(),
                          .inactivity_limit = std::chrono::seconds(1)};
        MemorySource content(bytes_of("png"));
        const auto staged = upload_and_realpath(target, "stalled.png", content);
        ASSERT_FALSE(staged.has_value());
        EXPECT_EQ(staged.error().kind, FailureKind::unreachable);
        EXPECT_EQ(staged.error().cause, Cause::stalled);
        // explain turns the error into the user-facing message, which names the limit that was
        // exceeded.
        EXPECT_EQ(explain(staged.error()), c.detail);
    });
    // The silent subsystems ended with their connections: nothing of them outlives the test.
    testing::wait_until([&] {
        // pgrep matches any process whose command line contains the temporary directory, so a
        // nonzero exit means no script still runs; wait_until retries until that holds.
        return testing::run_process({"/usr/bin/pgrep", "-f", dir.path().string()}).exit_code != 0;
    });

    // A step that keeps moving but lasts too long is given up all the same.
    TemporaryHome home;
    SshdServer sshd;
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    SftpTarget target{.host = sshd.address(),
                      .user = SshdServer::user(),
                      .password = SshdServer::password(),
                      .step_limit = std::chrono::milliseconds(1)};
    MemorySource content(bytes_of("png"));
    const auto hurried = upload_and_realpath(target, "hurried.png", content);
    ASSERT_FALSE(hurried.has_value());
    EXPECT_EQ(hurried.error().cause, Cause::step_too_long);
    EXPECT_EQ(explain(hurried.error()), "L'étape dépasse 1 ms, abandonnée");
}

TEST_F(SftpSessionTest, ServerThatRefusesRemovals) {
    // sftp-server's -P flag denies the named request, so uploads work while removal is refused
    // with permission denied and the file stays.
    SshdServer strict({.sftp_flags = "-P remove"});
    home.write_known_hosts(strict.known_hosts_line() + "\n");
    MemorySource content(bytes_of("png"));
    const auto path = upload_and_realpath(target(strict), "kept.png", content);
    ASSERT_TRUE(path.has_value()) << path.error();
    const auto removed = remove(target(strict), *path);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, FailureKind::refused_by_server);
    EXPECT_EQ(removed.error().detail, "SFTP server: Permission denied");
    EXPECT_TRUE(fs::exists(*path));
}

// Three unreachable servers: an address where nothing listens, a listener that never completes the
// TCP handshake, and one that accepts but never speaks SSH. All must come back as unreachable.
TEST_F(SftpSessionTest, UnreachableServers) {
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    // A loopback address with nothing on port 22, so the connection is refused at once rather than
    // timing out.
    const std::string closed_address = testing::free_loopback_address(22);
    SftpTarget closed = target(sshd);
    closed.host = closed_address;
    MemorySource content(bytes_of("abc"));
    const auto refused = upload_and_realpath(closed, "a.jpg", content);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FailureKind::unreachable);
    EXPECT_EQ(refused.error().cause, Cause::connection_refused);
    EXPECT_EQ(refused.error().detail, "Connection refused");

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
        EXPECT_EQ(timed_out.error().kind, FailureKind::unreachable);
        EXPECT_EQ(timed_out.error().cause, Cause::timed_out);
        EXPECT_EQ(timed_out.error().detail, sshd.address() + ":" + std::to_string(silent.port()));
    });
}

// Counts open descriptors around a run of successful and failing operations, each of which must
// close everything it opened.
TEST_F(SftpSessionTest, NoDescriptorOutlivesAnOperation) {
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    SftpTarget wrong = target(sshd);
    wrong.password = "wrong";
    SftpTarget closed = target(sshd);
    closed.host = testing::free_loopback_address(22);
    // Warm up libssh and the crypto library, which keep a few descriptors of their own.
    ASSERT_EQ(remove(target(sshd), "/nonexistent").error().kind, FailureKind::not_found);

    const std::size_t before = testing::open_descriptor_count();
    MemorySource content(bytes_of("abc"));
    const auto path = upload_and_realpath(target(sshd), "a.jpg", content);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_TRUE(remove(target(sshd), *path).has_value());
    EXPECT_FALSE(remove(target(sshd), *path).has_value());
    EXPECT_FALSE(connect_and_auth(wrong).has_value());
    EXPECT_FALSE(connect_and_auth(closed).has_value());
    // An empty known_hosts makes the next connection fail on the host key.
    home.write_known_hosts("");
    EXPECT_FALSE(connect_and_auth(target(sshd)).has_value());
    // Created after the count, this listener is the one extra descriptor expected at the end.
    testing::SilentListener silent(sshd.address(), 0, false);
    SftpTarget slow = target(sshd);
    slow.port = silent.port();
    slow.timeout = std::chrono::milliseconds(300);
    EXPECT_FALSE(connect_and_auth(slow).has_value());
    EXPECT_EQ(testing::open_descriptor_count(), before + 1);  // the listener's own socket
}

// connect_tcp resolves a name and tries its addresses in turn until one connects before the
// deadline, and turns on TCP_NODELAY for the socket.
TEST(TcpConnect, TriesEachAddressOfANameAndSendsWithoutDelay) {
    // "localhost" may give ::1 first; only the IPv4 listener exists, on 127.0.0.1.
    testing::SilentListener listener("127.0.0.1", 0, false);
    const auto connection = connect_tcp(
        "localhost", listener.port(), std::chrono::steady_clock::now() + std::chrono::seconds(10));
    // A null socket means no address connected; error says why.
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
