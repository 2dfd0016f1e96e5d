// Faults on the way to the server and back: a connection cut in the middle of the media transfer
// or of the SFTP write (the transfer resumes where the server stopped), a server that closes
// without answering (nothing is sent twice behind the caller's back, and what the server may have
// done is checked before anything is told), an answer that never comes, an answer of tens of
// megabytes. Each must end in the program's own outcome, leave the program able to go on, and
// leave the configuration folder's files as they were.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "app/dispatcher.hpp"
#include "connect/server_detection.hpp"
#include "sftp/sftp_session.hpp"
#include "sim_server.hpp"
#include "sshd_server.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::SimServer;
using testing::SshdServer;

// The request that met a fault ("METHOD path") and the one that came right after it ("" when
// none did): a request that got no answer must not be sent again behind the caller's back.
std::pair<std::string, std::string> faulted_and_next(SimServer& sim) {
    const json requests = sim.requests();
    const std::vector<std::string> lines = testing::request_lines(requests);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (requests[i]["fault"].is_null()) continue;
        return {lines[i], i + 1 < lines.size() ? lines[i + 1] : ""};
    }
    return {};
}

// Settings for the given server and account, with the types the simulators know.
json settings_json(const std::string& url, const std::string& login, const std::string& password) {
    return testing::settings_json(url, login, password, "image", "front");
}

// Live representations of live objects holding each content, by MD5.
std::map<std::string, int> copies_on_server(SimServer& sim) {
    std::map<std::string, int> copies;
    const json store = sim.store();
    std::set<std::int64_t> live;
    for (const json& object : store["objects"]) {
        if (!object.value("deleted", false)) live.insert(object["id"].get<std::int64_t>());
    }
    for (const json& representation : store["representations"]) {
        if (representation.value("deleted", false) || !representation["object_id"].is_number() ||
            !live.contains(representation["object_id"].get<std::int64_t>())) {
            continue;
        }
        if (representation["md5"].is_string()) ++copies[representation["md5"].get<std::string>()];
    }
    return copies;
}

// The commands as the window calls them, with a configuration folder of their own, and short
// waits for what a server may still be doing after a request that got no answer.
class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context.timing.record_wait = std::chrono::seconds(2);
        context.timing.check_interval = std::chrono::milliseconds(200);
        context.timing.first_retry_delay = std::chrono::milliseconds(20);
    }
    void TearDown() override { (void)context.credentials->remove_password(); }

    Result<json> call(const std::string& command, const json& arguments) {
        return testing::call_command(context, command, arguments);
    }

    Result<json> upload(const fs::path& file, const std::string& idno) {
        return call("upload_file", {{"path", file.string()}, {"idno", idno}});
    }

    void save(const json& settings) {
        const auto saved = call("save_settings", {{"settings", settings}});
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }

    testing::TempDir dir;
    AppContext context = testing::test_context(dir / "config");
};

// ---------------------------------------------------------------------------------------------
// GraphQL: the media transfer cut in the middle of a part.

TEST_F(FaultTest, ATusPartCutMidwayResumesWhereTheServerStopped) {
    const std::string password = "fault-pw";
    SimServer sim("graphql", {"--password", password});
    save(settings_json(sim.url(), "webservices", password));
    const fs::path file = dir / "F-1 recto.tif";
    const std::string data = testing::media_bytes("tiff", 3 * 1024 * 1024 + 7, 1);
    testing::write_file(file, data);

    // The second part is cut after 64 KiB of it.
    sim.fault({{"method", "PATCH"},
               {"path_prefix", "/index.php/batch/MediaUploader/tus/"},
               {"delay_ms", 1},
               {"times", 1}});
    sim.fault({{"method", "PATCH"},
               {"path_prefix", "/index.php/batch/MediaUploader/tus/"},
               {"drop_after_bytes", 64 * 1024},
               {"times", 1}});
    LogCapture log;
    const auto sent = upload(file, "F-1");
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_TRUE(testing::has_message(log.messages(), "tus : reprise à l'octet {n}")) << log.text();

    // The server got each byte once, the file whole, once, on one object made after the file
    // was on the server.
    const json uploads = sim.control("GET", "/__sim/uploads");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["bytes_received"], data.size());
    EXPECT_EQ(copies_on_server(sim)[testing::md5_hex(data)], 1);
    const std::vector<std::string> lines = sim.request_lines();
    const auto created = std::ranges::find(lines, "POST /service.php/Edit");
    const auto completed = std::ranges::find(lines, "POST /index.php/batch/MediaUploader/complete");
    EXPECT_LT(completed, created) << "the object is made once the file is on the server";
    // Never a part from 0 again once bytes were received.
    int from_zero = 0;
    for (const json& request : sim.requests()) {
        if (request["method"] == "PATCH" &&
            testing::request_header(request, "Upload-Offset") == "0") {
            ++from_zero;
        }
    }
    EXPECT_EQ(from_zero, 1);
}

// ---------------------------------------------------------------------------------------------
// A TCP relay in front of a real sshd, on port 22 of a loopback address of its own, that can cut
// a connection (both ways) once the client has sent a given number of bytes through it.

class CuttingRelay {
  public:
    explicit CuttingRelay(std::string upstream) : upstream_(std::move(upstream)) {
        for (int attempt = 0; attempt < 10 && listener_ < 0; ++attempt) {
            address_ = testing::free_loopback_address(22);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            const sockaddr_in at = endpoint(address_);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                ::listen(fd, 16) == 0) {
                listener_ = fd;
            } else {
                ::close(fd);  // taken in the meantime: try another address
            }
        }
        if (listener_ < 0) throw std::runtime_error("no loopback address for the relay");
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~CuttingRelay() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& relay : relays_) relay.join();
        ::close(listener_);
    }

    CuttingRelay(const CuttingRelay&) = delete;
    CuttingRelay& operator=(const CuttingRelay&) = delete;

    const std::string& address() const { return address_; }

    // The connection `index` connections from now (0: the next one) is cut once `bytes` bytes
    // from the client have passed; 0 closes it as soon as it is accepted.
    void cut(int index, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        cuts_[accepted_ + index] = bytes;
    }

    // The number of connections accepted so far.
    int connections() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

    // The sizes of the reads from the client on connection `index` (counted from the first one):
    // each is a burst that the client sent before waiting for the server's answer.
    std::vector<std::size_t> client_reads(int index) {
        std::lock_guard lock(mutex_);
        return reads_[index];
    }

    // Cuts every connection that passes now, as a network that drops them would.
    void drop_all() {
        std::lock_guard lock(mutex_);
        for (const int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }

    // Nothing more is cut.
    void clear() {
        std::lock_guard lock(mutex_);
        cuts_.clear();
    }

  private:
    static sockaddr_in endpoint(const std::string& address) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(22);
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        return at;
    }

    static bool send_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    void accept_loop() {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::optional<std::size_t> cut;
            {
                std::lock_guard lock(mutex_);
                if (const auto found = cuts_.find(accepted_); found != cuts_.end())
                    cut = found->second;
                ++accepted_;
            }
            const int index = accepted_ - 1;
            relays_.emplace_back([this, client, cut, index] { relay(client, cut, index); });
        }
    }

    void relay(int client, std::optional<std::size_t> cut, int index) {
        if (cut && *cut == 0) {
            ::close(client);
            return;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in at = endpoint(upstream_);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            live_.insert(client);
            live_.insert(server);
        }
        // Small packets pass at once, as they would without the relay.
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::size_t from_client = 0;
        char buffer[16 * 1024];
        while (!stop_) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            if (fds[0].revents != 0) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                {
                    std::lock_guard lock(mutex_);
                    reads_[index].push_back(static_cast<std::size_t>(got));
                }
                std::size_t pass = static_cast<std::size_t>(got);
                if (cut) pass = std::min(pass, *cut - from_client);
                if (!send_all(server, buffer, pass)) break;
                from_client += pass;
                if (cut && from_client >= *cut) break;
            }
            if (fds[1].revents != 0) {
                const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
                if (got <= 0 || !send_all(client, buffer, static_cast<std::size_t>(got))) break;
            }
        }
        {
            std::lock_guard lock(mutex_);
            live_.erase(client);
            live_.erase(server);
        }
        ::close(server);
        ::close(client);
    }

    std::string upstream_;
    std::string address_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<int, std::size_t> cuts_;  // by the number of the connection
    std::map<int, std::vector<std::size_t>> reads_;
    std::set<int> live_;  // the sockets of the connections that pass
    int accepted_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> relays_;
};

// The JSON API v1.7 server of the simulator and its SSH server behind the relay, on one address.
class FaultJsonUploadTest : public FaultTest {
  protected:
    void SetUp() override {
        FaultTest::SetUp();
        home.write_known_hosts(relay.address() + " " + sshd.public_key() + "\n");
        save(settings_json(sim.url(), SshdServer::user(), SshdServer::password()));
    }

    testing::TemporaryHome home;
    SshdServer sshd;
    CuttingRelay relay{sshd.address()};
    SimServer sim{"json", testing::json_sim_options(sshd), relay.address()};
};

TEST_F(FaultJsonUploadTest, FailuresAroundTheStagingEndWithTheFileOnItsObjectOnce) {
    const std::size_t size = 512 * 1024;
    struct Case {
        std::string name;
        std::optional<std::size_t> cut_after;  // of the staging connection
        json fault;                            // on the simulator
        bool first_try_fails;                  // else the upload gets past the fault itself
    };
    const Case cases[] = {
        {"lookup answer lost",
         std::nullopt,
         {{"method", "GET"},
          {"path_prefix", "/service.php/item/ca_objects/id/"},
          {"drop", true},
          {"times", 1}},
         true},
        // The SSH connection closed at once, or cut halfway through the file: the staging goes
        // on from what the server has, on a new connection.
        {"SSH connection closed at once", 0, nullptr, false},
        {"SSH connection cut inside the write", size / 2, nullptr, false},
        // The object's creation unanswered: nothing was made, which the server shows once the
        // wait for it is over; the file is not told sent.
        {"creation answer lost",
         std::nullopt,
         {{"method", "PUT"},
          {"path", "/service.php/item/ca_objects"},
          {"drop", true},
          {"times", 1}},
         true},
    };
    int number = 0;
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        const std::string idno = "J-" + std::to_string(++number);
        const fs::path file = dir / (idno + ".jpg");
        const std::string content =
            testing::media_bytes("jpeg", size, static_cast<unsigned>(number));
        testing::write_file(file, content);
        sim.control("DELETE", "/__sim/requests");
        if (c.cut_after) relay.cut(0, *c.cut_after);
        if (!c.fault.is_null()) sim.fault(c.fault);

        const auto first = upload(file, idno);
        relay.clear();
        sim.control("DELETE", "/__sim/faults");
        if (c.first_try_fails) {
            ASSERT_FALSE(first.has_value()) << first->dump();
            EXPECT_EQ(first.error().kind, FailureKind::unreachable) << first.error();
            const auto [faulted, next] = faulted_and_next(sim);
            EXPECT_NE(faulted, "");
            EXPECT_NE(next, faulted) << "a request without answer was sent again";
            EXPECT_TRUE(copies_on_server(sim).empty());
            const auto again = upload(file, idno);
            ASSERT_TRUE(again.has_value()) << again.error();
        } else {
            ASSERT_TRUE(first.has_value()) << first.error();
        }
        EXPECT_EQ(copies_on_server(sim)[testing::md5_hex(content)], 1);
        EXPECT_TRUE(fs::is_empty(sshd.home())) << "a staged copy was left behind";
        sim.control("POST", "/__sim/reset");
    });
}

TEST_F(FaultJsonUploadTest, EachSftpStepCutEndsInAFailureOfItsKind) {
    const sftp::SftpTarget target{.host = relay.address(),
                                  .port = 22,
                                  .user = SshdServer::user(),
                                  .password = SshdServer::password()};
    // A whole staging shows where each burst of the client ends: every request that waits for an
    // answer ends one. Names of one length keep the sizes of the later requests alike.
    const int calibration = relay.connections();
    MemorySource first(testing::bytes_of("png"));
    ASSERT_TRUE(sftp::upload_and_realpath(target, "cut-00.png", first));
    std::vector<std::size_t> ends;
    std::size_t offset = 0;
    for (const std::size_t read : relay.client_reads(calibration)) ends.push_back(offset += read);

    // Cut one byte into each burst in turn: every cut ends in a failure that says the connection
    // went (or, past the last step, in success), with libssh's words as its detail; none hangs.
    int number = 0;
    std::set<std::string> kinds;
    for (const std::size_t end : ends) {
        relay.cut(0, end + 1);
        const std::string name = "cut-" + std::to_string(10 + number++) + ".png";
        MemorySource content(testing::bytes_of("png"));
        const auto staged = sftp::upload_and_realpath(target, name, content);
        relay.clear();
        if (staged) continue;  // only the closing exchange was cut
        kinds.insert(kind_name(staged.error().kind));
        EXPECT_TRUE(staged.error().kind == FailureKind::unreachable ||
                    staged.error().kind == FailureKind::refused_by_server)
            << "cut at " << end + 1 << ": " << staged.error();
        EXPECT_TRUE(staged.error().message.empty()) << staged.error();
    }
    EXPECT_TRUE(kinds.contains("unreachable")) << ::testing::PrintToString(kinds);
}

TEST_F(FaultJsonUploadTest, AConnectionDroppedDuringTheCreationStillCleansUp) {
    // One SSH connection stages the file and removes it after the creation; the network drops it
    // while the server works on the creation. A new connection removes the staged file then, and
    // when none can be made, only the log tells.
    struct Case {
        std::string name;
        bool new_connection_refused;
    };
    const Case cases[] = {{"a new connection removes it", false},
                          {"no new connection can be made", true}};
    int number = 0;
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        const std::string idno = "K-" + std::to_string(++number);
        const fs::path file = dir / (idno + ".png");
        testing::write_file(
            file, testing::media_bytes("png", 40 * 1024, 9 + static_cast<unsigned>(number)));
        sim.fault({{"method", "PUT"},
                   {"path", "/service.php/item/ca_objects"},
                   {"delay_ms", 800},
                   {"times", 1}});
        std::thread dropper([&] {
            testing::wait_until([&] {
                return std::ranges::count(sim.request_lines(),
                                          std::string("PUT /service.php/item/ca_objects")) == 1;
            });
            if (c.new_connection_refused) relay.cut(0, 0);
            relay.drop_all();
        });
        LogCapture log;
        const auto result = upload(file, idno);
        dropper.join();
        relay.clear();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ((*result)["object_created"], true);
        EXPECT_TRUE(testing::has_message(log.messages(), "Nettoyage SFTP de {error}") ==
                    c.new_connection_refused)
            << log.text();
        EXPECT_EQ(fs::is_empty(sshd.home()), !c.new_connection_refused)
            << "the staged file stays only when it cannot be removed";
        sim.control("POST", "/__sim/reset");
    });
}

// ---------------------------------------------------------------------------------------------
// A server that closes the connection before it answers, once, on calls of either dialect: the
// request is not sent again behind the caller's back, and a second try ends with the file on the
// server once.

TEST_F(FaultTest, ServerClosesBeforeAnswering) {
    const std::string password = "fault-pw";
    SimServer graphql("graphql", {"--password", password});
    SimServer json_api("json", {"--password", password});
    const fs::path file = dir / "D-1 face.jpg";
    const std::string content = testing::media_bytes("jpeg", 20 * 1024, 3);
    testing::write_file(file, content);
    const json upload_arguments = {{"path", file.string()}, {"idno", "D-1"}};

    struct Case {
        std::string name;
        SimServer* sim;
        bool object_exists;  // an object D-1 is on the server beforehand
        std::string command;
        json fault;
        bool fails;       // the first call fails, unreachable
        std::string log;  // a line among the new ones
    };
    const auto once = [](const char* path) {
        return json{{"path", path}, {"drop", true}, {"times", 1}};
    };
    const std::vector<Case> cases{
        {"GraphQL search", &graphql, false, "upload_file", once("/service.php/Search"), true,
         "GraphQL Search : connexion impossible : {error}"},
        {"GraphQL object creation", &graphql, false, "upload_file", once("/service.php/Edit"), true,
         "GraphQL Edit : connexion impossible : {error}"},
        {"GraphQL representation", &graphql, true, "upload_file", once("/service.php/Edit"), true,
         "GraphQL Edit : connexion impossible : {error}"},
        {"GraphQL schema of the object types", &graphql, false, "fetch_types",
         once("/service.php/Schema"), false, "GraphQL Schema : connexion impossible : {error}"},
        {"JSON representation types", &json_api, false, "fetch_types",
         once("/service.php/model/ca_object_representations"), false,
         "list_types ca_object_representations (v1.7) : {error}"},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        SimServer& sim = *c.sim;
        sim.control("POST", "/__sim/reset");
        if (c.object_exists) {
            sim.control("POST", "/__sim/store/objects", {{"idno", "D-1"}, {"type", "image"}});
        }
        const json settings = settings_json(sim.url(), "webservices", password);
        save(settings);
        const json arguments =
            c.command == "upload_file" ? upload_arguments : json{{"settings", settings}};
        sim.fault(c.fault);

        LogCapture log;
        const auto answer = call(c.command, arguments);
        if (c.fails) {
            ASSERT_FALSE(answer.has_value()) << answer->dump();
            EXPECT_EQ(answer.error().kind, FailureKind::unreachable) << answer.error();
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error();
        }
        EXPECT_TRUE(testing::has_message(log.messages(), c.log)) << log.text();
        // The request that got no answer was not sent again.
        const auto [faulted, next] = faulted_and_next(sim);
        EXPECT_TRUE(faulted.ends_with(" " + c.fault["path"].get<std::string>())) << faulted;
        EXPECT_NE(next, faulted) << ::testing::PrintToString(sim.request_lines());

        // The same command again goes through, and the server holds the file once.
        const auto again = call(c.command, arguments);
        ASSERT_TRUE(again.has_value()) << again.error();
        if (c.command == "upload_file") {
            EXPECT_EQ(copies_on_server(sim)[testing::md5_hex(content)], 1);
            std::size_t objects = 0;
            const json store = sim.store();
            for (const json& object : store["objects"]) objects += !object.value("deleted", false);
            EXPECT_EQ(objects, 1u) << store.dump();
        } else {
            EXPECT_FALSE((*again)["representation_types"].empty());
        }
    });
}

// ---------------------------------------------------------------------------------------------
// A server that takes in the request and then says nothing within the time limit. The limit is
// one second here, in place of the program's five minutes.

TEST(FaultStall, AnswersThatNeverComeWithinTheLimit) {
    SimServer graphql("graphql");
    SimServer json_api("json");
    const auto backend_of = [&](SimServer& sim) -> std::unique_ptr<Backend> {
        const auto dialect = &sim == &graphql ? CaVersion::graphql_v2 : CaVersion::json_v17;
        return std::move(
            create_backend(dialect, testing::account(sim.url()),
                           {.request_timeout = std::chrono::seconds(1), .transfer_attempts = 1})
                .value());
    };
    struct Case {
        std::string name;
        SimServer* sim;
        json fault;        // the delay, longer than the limit
        std::string step;  // login, find or send
        std::string log;
    };
    const auto stall = [](const char* path) {
        return json{{"path", path}, {"delay_ms", 4000}, {"times", 1}};
    };
    const Case cases[] = {
        {"GraphQL login", &graphql, stall("/service.php/Auth"), "login",
         "GraphQL Auth : connexion impossible : {error}"},
        {"GraphQL search", &graphql, stall("/service.php/Search"), "find",
         "GraphQL Search : connexion impossible : {error}"},
        {"media transfer",
         &graphql,
         {{"method", "PATCH"},
          {"path_prefix", "/index.php/batch/MediaUploader/tus/"},
          {"delay_ms", 4000},
          {"times", 1}},
         "send",
         "tus : POST create -> HTTP 201 Created"},
        {"JSON login", &json_api, stall("/service.php/auth/login"), "login",
         "JSON v1 auth/login : connexion impossible : {error}"},
        {"JSON lookup", &json_api, stall("/service.php/item/ca_objects/id/S-1"), "find",
         "JSON v1 item/ca_objects/id/S-1 : connexion impossible : {error}"},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        c.sim->fault(c.fault);
        const auto backend = backend_of(*c.sim);
        LogCapture log;
        const std::string content = testing::media_bytes("jpeg", 50 * 1024);
        const Result<void> outcome = [&]() -> Result<void> {
            if (c.step == "find") {
                if (auto found = backend->find_objects("S-1"); !found) return fail(found.error());
            } else if (c.step == "send") {
                MemorySource source(testing::bytes_of(content));
                TransferState transfer;
                if (auto sent = backend->send_media("s.jpg", source, transfer, {}); !sent) {
                    return fail(sent.error());
                }
            } else if (const auto name = backend->login(); !name) {
                return fail(name.error());
            }
            return {};
        }();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, FailureKind::unreachable);
        EXPECT_EQ(outcome.error().cause, Cause::timed_out) << outcome.error();
        // The time limit ended it, in libcurl's words, as a detail.
        EXPECT_NE(outcome.error().detail.find("timed out"), std::string::npos) << outcome.error();
        EXPECT_TRUE(testing::has_message(log.messages(), c.log)) << log.text();

        // The same backend goes on with the next request.
        const auto name = backend->login();
        EXPECT_TRUE(name.has_value()) << name.error();
    });
}

// ---------------------------------------------------------------------------------------------
// An answer of 40 MB where a few hundred bytes are expected: unreadable, told as such, and the
// program goes on.

TEST_F(FaultTest, AnswersOfTensOfMegabytes) {
    const std::string password = "fault-pw";
    SimServer graphql("graphql", {"--password", password});
    SimServer json_api("json", {"--password", password});
    const std::size_t size = 40 * 1024 * 1024;
    const std::size_t message_size = 20 * 1024 * 1024;
    struct Case {
        std::string name;
        SimServer* sim;
        std::string path;
        json body;  // a body_repeat description
        std::string error;
        std::string log;  // the answer's whole log line
    };
    const std::string unreadable =
        "Réponse invalide du serveur (HTTP 200 OK) : vérifiez l'adresse de l'instance.";
    const std::string search = "/service.php/Search";
    const std::string lookup = "/service.php/item/ca_objects/id/B-1";
    const std::string x300(300, 'x'), open300(300, '['), y300(300, 'y');
    const auto repeated = [](const std::string& text, std::size_t bytes) {
        return json{{"text", text}, {"count", bytes / text.size()}};
    };
    const auto message = [&](const std::string& before, const std::string& after) {
        return json{{"text", "y"}, {"count", message_size}, {"before", before}, {"after", after}};
    };
    const std::string search_failed = "Recherche de l'objet « B-1 » échouée : ";
    const Case cases[] = {
        {"GraphQL, text", &graphql, search, repeated("x", size), search_failed + unreadable,
         "GraphQL Search : HTTP 200 OK, réponse non-JSON : " + x300},
        {"GraphQL, nested arrays", &graphql, search, repeated("[", size),
         search_failed + unreadable, "GraphQL Search : HTTP 200 OK, réponse non-JSON : " + open300},
        {"GraphQL, a message of 20 MB", &graphql, search,
         message(R"({"ok":false,"errors":[{"message":")", R"("}]})"),
         search_failed + "refusé par le serveur (" + y300 + "…)",
         "GraphQL Search : erreurs : Refusé par le serveur (" + y300 + "…)"},
        {"JSON, text", &json_api, lookup, repeated("x", size), search_failed + unreadable,
         "JSON v1 item/ca_objects/id/B-1 : HTTP 200 OK, réponse non-JSON : " + x300},
        {"JSON, nested arrays", &json_api, lookup, repeated("[", size), search_failed + unreadable,
         "JSON v1 item/ca_objects/id/B-1 : HTTP 200 OK, réponse non-JSON : " + open300},
        {"JSON, a message of 20 MB", &json_api, lookup,
         message(R"({"ok":false,"errors":[")", R"("]})"),
         search_failed + "refusé par le serveur (" + y300 + "…)",
         "JSON v1 item/ca_objects/id/B-1 : HTTP 200 OK"},
    };
    // Each upload runs in a process of its own (the command-line tool), so that the high-water
    // mark of its memory is its own.
    const fs::path xdg = dir / "xdg";
    const fs::path app_log = xdg / "com.corvane.vantra" / "app.log";
    const fs::path file = dir / "B-1.jpg";
    testing::write_file(file, testing::media_bytes("jpeg"));
    const auto cli = [&](const std::string& command, const json& arguments) {
        return testing::run_process({VANTRA_CLI_PATH, command, arguments.dump()},
                                    {{"XDG_CONFIG_HOME", xdg.string()}});
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        SimServer& sim = *c.sim;
        sim.control("POST", "/__sim/reset");
        const json settings = settings_json(sim.url(), "webservices", password);
        ASSERT_EQ(cli("save_settings", {{"settings", settings}}).exit_code, 0);
        sim.fault({{"path", c.path}, {"status", 200}, {"body_repeat", c.body}, {"times", 1}});

        const auto log_before = fs::exists(app_log) ? fs::file_size(app_log) : 0;
        const auto upload = cli("upload_file", {{"path", file.string()}, {"idno", "B-1"}});
        EXPECT_EQ(upload.exit_code, 1) << upload.out;
        EXPECT_EQ(upload.err, c.error + "\n");
        // The answer is judged without holding more than a few copies of it at once.
        if (!testing::address_sanitizer) {
            EXPECT_LT(upload.peak_resident_kib, 160 * 1024) << "KiB at the peak";
        }
        // Only the first 300 characters of what the server said reach the log, on one line.
        const std::string log = testing::read_file(app_log).substr(log_before);
        EXPECT_NE(log.find("] " + c.log + "\n"), std::string::npos) << log.substr(0, 2000);
        EXPECT_LT(log.size(), 6000u);

        const auto again = cli("test_connection", {{"settings", settings}});
        EXPECT_EQ(again.exit_code, 0) << again.err;
    });
}

TEST_F(FaultTest, AnEndlessAnswerIsCutNotHeldWhole) {
    // 256 MiB where a login answer is expected, to a program allowed 512 MiB of address space: it
    // reads as far as its limit of an answer and fails with its message, never aborts.
    if (testing::address_sanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
    SimServer sim("graphql");
    sim.fault({{"path", "/service.php/Auth"}, {"delay_ms", 1}, {"times", 1}});  // the probe
    sim.fault({{"path", "/service.php/Auth"},
               {"status", 200},
               {"body_repeat", {{"text", "z"}, {"count", 256 * 1024 * 1024}}},
               {"times", 1}});
    const json settings = settings_json(sim.url(), "webservices", "webservices-pw");
    const auto tested = testing::run_process(
        {"/usr/bin/prlimit", "--as=" + std::to_string(512 * 1024 * 1024), VANTRA_CLI_PATH,
         "test_connection", json{{"settings", settings}}.dump()},
        {{"XDG_CONFIG_HOME", (dir / "xdg").string()}});
    EXPECT_EQ(tested.exit_code, 1) << tested.out;
    EXPECT_EQ(tested.err,
              "Authentification échouée : Réponse invalide du serveur (HTTP 200 OK) : vérifiez "
              "l'adresse de l'instance.\n");
}

}  // namespace
}  // namespace vantra
