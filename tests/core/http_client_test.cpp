// The HTTP client against a live local server (the simulator's fault answers stand in for any
// answer a server may give).

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "sim_server.hpp"
#include "test_support.hpp"

namespace vantra::net {
namespace {

using nlohmann::json;

class HttpClientTest : public ::testing::Test {
  protected:
    HttpClient client(ClientOptions options = {}) {
        auto created = HttpClient::create(options);
        EXPECT_TRUE(created.has_value());
        return std::move(*created);
    }
    testing::SimServer sim{"graphql"};
};

TEST_F(HttpClientTest, SendsHeadersInOrderAndReadsTheAnswer) {
    sim.fault(
        {{"path", "/any"},
         {"status", 201},
         {"headers", {{"X-Thing", "one"}, {"Content-Type", "text/plain; charset=iso-8859-1"}}},
         {"body", "ok"}});
    auto http = client();
    const auto response = http.send({.method = "PUT",
                                     .url = sim.url() + "/any",
                                     .headers = {{"B-Second", "2"}, {"A-First", "1"}},
                                     .body = std::string("x\0y", 3),
                                     .basic_auth = BasicCredentials{"j.dupont", "pä:ss"}});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->header("x-thing").value_or("-"), "one");
    EXPECT_EQ(response->text(), "ok");
    EXPECT_EQ(response->final_url, sim.url() + "/any");

    const json request = sim.requests()[0];
    EXPECT_EQ(request["method"], "PUT");
    EXPECT_EQ(request["body_base64"], "eAB5");
    std::vector<std::string> names;
    for (const auto& pair : request["raw_headers"]) names.push_back(pair[0]);
    const auto second = std::ranges::find(names, "B-Second");
    ASSERT_NE(second, names.end());
    EXPECT_EQ(*(second + 1), "A-First");
    // A body without a declared type is not labelled as a form; Basic credentials are sent.
    EXPECT_EQ(testing::request_header(request, "Content-Type"), "");
    EXPECT_EQ(testing::request_header(request, "Authorization"), "Basic ai5kdXBvbnQ6cMOkOnNz");
    EXPECT_EQ(testing::request_header(request, "Expect"), "");
}

TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
    sim.fault({{"path", "/r5"}, {"times", 1}, {"status", 200}, {"body", "end"}});
    for (int i = 0; i < 12; ++i) {
        sim.fault({{"path", "/r" + std::to_string(i)},
                   {"status", 302},
                   {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}});
    }
    auto http = client();
    // Five hops end at /r5, answered at once the first time.
    const auto short_chain = http.send({.method = "POST", .url = sim.url() + "/r0", .body = "x"});
    ASSERT_TRUE(short_chain.has_value()) << short_chain.error();
    EXPECT_EQ(short_chain->final_url, sim.url() + "/r5");
    EXPECT_EQ(short_chain->body, "end");
    const auto redirected = sim.requests()[1];
    EXPECT_EQ(redirected["method"], "GET");  // a 302 after a POST is followed with a GET

    const auto too_long = http.send({.url = sim.url() + "/r0"});
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().kind, FailureKind::redirect_refused);
    EXPECT_NE(too_long.error().detail.find("redirects"), std::string::npos) << too_long.error();
}

TEST_F(HttpClientTest, KeepsOneConnectionAndItsCookies) {
    sim.fault(
        {{"path", "/set"}, {"status", 200}, {"headers", {{"Set-Cookie", "session=abc; Path=/"}}}});
    sim.fault({{"path", "/get"}, {"status", 200}, {"body", "x"}});
    auto with_cookies = client({.cookie_store = true});
    auto without = client();
    for (HttpClient* http : {&with_cookies, &without}) {
        ASSERT_TRUE(http->send({.url = sim.url() + "/set"}).has_value());
        ASSERT_TRUE(http->send({.url = sim.url() + "/get"}).has_value());
        ASSERT_TRUE(http->send({.url = sim.url() + "/get"}).has_value());
        EXPECT_EQ(http->connections_opened(), 1);
    }
    const json requests = sim.requests();
    EXPECT_EQ(testing::request_header(requests[1], "Cookie"), "session=abc");
    EXPECT_EQ(testing::request_header(requests[4], "Cookie"), "");
}

TEST_F(HttpClientTest, FailuresCarryTheirKindAndLibcurlsWordsAsDetail) {
    sim.fault({{"path", "/slow"}, {"delay_ms", 4000}, {"status", 200}});
    auto http = client({.timeout = std::chrono::seconds(1)});
    const auto slow = http.send({.url = sim.url() + "/slow"});
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().kind, FailureKind::unreachable);
    EXPECT_EQ(slow.error().cause, Cause::timed_out);
    EXPECT_NE(slow.error().detail.find("timed out"), std::string::npos) << slow.error();
    EXPECT_TRUE(slow.error().message.empty());  // the words are the library's, as a detail

    const auto refused = http.send({.url = "http://127.0.0.1:1/"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FailureKind::unreachable);
    EXPECT_EQ(refused.error().cause, Cause::connection_refused);

    const auto unknown = http.send({.url = "http://no-such-host.invalid/"});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().cause, Cause::host_unknown);

    // A request of its own time limit.
    const auto patient =
        http.send({.url = sim.url() + "/slow", .timeout = std::chrono::seconds(10)});
    EXPECT_TRUE(patient.has_value()) << patient.error();

    testing::for_each_case({"file:///etc/passwd", "ftp://127.0.0.1/"}, [&](const char* url) {
        const auto other = http.send({.url = url});
        ASSERT_FALSE(other.has_value()) << url;
    });
}

}  // namespace
}  // namespace vantra::net
