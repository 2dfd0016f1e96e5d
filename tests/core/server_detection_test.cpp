// Server detection against the simulated server: which answers identify which dialect, what is
// logged, and how many requests it takes.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "connect/server_detection.hpp"
#include "sim_server.hpp"
#include "sshd_server.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::SimServer;

const std::string graphql_yes = "Sonde GraphQL (Auth) : HTTP 200 OK, graphql=true";
const std::string graphql_no = "Sonde GraphQL (Auth) : HTTP 200 OK, graphql=false";
const std::string json_yes = "Sonde JSON v1 (auth/login) : HTTP 200 OK, json_v1=true";
const std::string json_no = "Sonde JSON v1 (auth/login) : HTTP 200 OK, json_v1=false";
const std::string chose_graphql = "Backend retenu : GraphQL v2";
const std::string chose_json = "Backend retenu : API JSON v1.7";
const std::string unknown_instance =
    "Instance CollectiveAccess non reconnue à cette adresse (ni webservices GraphQL v2, ni API "
    "JSON "
    "v1.7). Vérifiez l'URL.";

json answer(const std::string& method, const std::string& path, int status,
            const std::string& body) {
    return {{"method", method}, {"path", path}, {"status", status}, {"body", body}};
}

json on_auth(const std::string& body, int status = 200) {
    return answer("POST", "/service.php/Auth", status, body);
}

json on_login(const std::string& body, int status = 200) {
    return answer("GET", "/service.php/auth/login", status, body);
}

TEST(ServerDetection, ProbeCases) {
    struct Case {
        const char* name;
        std::string dialect;  // of the simulated server
        std::vector<json> faults;
        std::optional<CaVersion> detected;  // nullopt: not recognised
        std::vector<std::string> log;
        std::size_t requests;
    };
    const std::string html = "<!DOCTYPE html><html><body>Welcome</body></html>";
    const Case cases[] = {
        {"data null",
         "json",
         {on_auth(R"({"data":null})")},
         CaVersion::graphql_v2,
         {graphql_yes, chose_graphql},
         1},
        {"errors with a message",
         "json",
         {on_auth(R"({"errors":[{"message":"denied"}]})")},
         CaVersion::graphql_v2,
         {graphql_yes, chose_graphql},
         1},
        {"status 500 with data",
         "json",
         {on_auth(R"({"data":{}})", 500)},
         CaVersion::graphql_v2,
         {"Sonde GraphQL (Auth) : HTTP 500 Internal Server Error, graphql=true", chose_graphql},
         1},
        {"the GraphQL server itself",
         "graphql",
         {},
         CaVersion::graphql_v2,
         {graphql_yes, chose_graphql},
         1},
        {"empty errors",
         "json",
         {on_auth(R"({"errors":[]})")},
         CaVersion::json_v17,
         {graphql_no, json_yes, chose_json},
         2},
        {"errors without messages",
         "json",
         {on_auth(R"({"errors":["denied"]})")},
         CaVersion::json_v17,
         {graphql_no, json_yes, chose_json},
         2},
        {"an HTML page",
         "json",
         {on_auth(html)},
         CaVersion::json_v17,
         {graphql_no, json_yes, chose_json},
         2},
        {"the JSON server itself",
         "json",
         {},
         CaVersion::json_v17,
         {"Sonde GraphQL (Auth) : HTTP 404 Not Found, graphql=false", json_yes, chose_json},
         2},
        {"a refused login still identifies the API",
         "json",
         {on_auth(html), on_login(R"({"ok":false,"errors":["x"]})", 401)},
         CaVersion::json_v17,
         {graphql_no, "Sonde JSON v1 (auth/login) : HTTP 401 Unauthorized, json_v1=true",
          chose_json},
         2},
        {"ok as a number",
         "json",
         {on_auth(html), on_login(R"({"ok":1})")},
         std::nullopt,
         {graphql_no, json_no},
         2},
        {"ok as a string",
         "json",
         {on_auth(html), on_login(R"({"ok":"true"})")},
         std::nullopt,
         {graphql_no, json_no},
         2},
        {"ok inside an array",
         "json",
         {on_auth(html), on_login(R"([{"ok":true}])")},
         std::nullopt,
         {graphql_no, json_no},
         2},
        {"the GraphQL server answers no JSON probe",
         "graphql",
         {on_auth(html)},
         std::nullopt,
         {graphql_no, "Sonde JSON v1 (auth/login) : HTTP 404 Not Found, json_v1=false"},
         2},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        SimServer sim(c.dialect, {"--password", "pw:1"});
        for (const json& fault : c.faults) sim.fault(fault);
        LogCapture log;
        const auto backend = make_backend(testing::account(sim.url(), "webservices", "pw:1"));
        if (c.detected) {
            ASSERT_TRUE(backend.has_value()) << backend.error();
            EXPECT_EQ((*backend)->version(), *c.detected);
        } else {
            ASSERT_FALSE(backend.has_value());
            EXPECT_EQ(backend.error().kind, FailureKind::not_found);
            EXPECT_EQ(testing::message_of(backend.error()), unknown_instance);
        }
        EXPECT_EQ(log.messages(), c.log);
        EXPECT_EQ(sim.requests().size(), c.requests);
    });
}

TEST(ServerDetection, WhatTheProbesSend) {
    SimServer sim("json", {"--password", "pw:1"});
    sim.fault(on_auth("<html></html>"));
    // The bare address and the address with a trailing service.php are probed alike.
    testing::for_each_case({"", "/service.php/", "/index.php"}, [&](const std::string suffix) {
        ASSERT_TRUE(
            make_backend(testing::account(sim.url() + suffix, "webservices", "pw:1")).has_value());
    });
    const json requests = sim.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (std::size_t i = 0; i < requests.size(); i += 2) {
        const json& graphql = requests[i];
        EXPECT_EQ(graphql["method"], "POST");
        EXPECT_EQ(graphql["path"], "/service.php/Auth");
        EXPECT_EQ(graphql["body_text"], R"({"query":"query { __typename }"})");
        EXPECT_EQ(testing::request_header(graphql, "Content-Type"), "application/json");
        EXPECT_EQ(testing::request_header(graphql, "Authorization"), "");
        const json& login = requests[i + 1];
        EXPECT_EQ(login["method"], "GET");
        EXPECT_EQ(login["path"], "/service.php/auth/login");
        EXPECT_EQ(login["body_text"], "");
        EXPECT_EQ(testing::request_header(login, "Authorization"),
                  "Basic " + base64_encode("webservices:pw:1"));
    }
}

TEST(ServerDetection, NoAnswer) {
    // Nothing listens: both probes fail on the network and neither reaches anything.
    const std::string address = testing::free_loopback_address(8);
    LogCapture log;
    const auto unreachable = make_backend(testing::account("http://" + address + ":8", "l", "p"));
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().kind, FailureKind::unreachable);
    EXPECT_EQ(unreachable.error().cause, Cause::connection_refused);
    EXPECT_TRUE(testing::matches_message(
        testing::message_of(unreachable.error()),
        "Serveur injoignable : connexion refusée par le serveur ({error})"))
        << unreachable.error();
    const std::vector<std::string> lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Sonde GraphQL (Auth) : échec réseau : ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Sonde JSON v1 (auth/login) : échec réseau : ")) << lines[1];
    EXPECT_GT(lines[1].size(), std::string("Sonde JSON v1 (auth/login) : échec réseau : ").size());

    // Connections dropped without an answer: the same lines, and both requests arrived.
    SimServer sim("json");
    sim.fault({{"path_prefix", "/service.php/"}, {"drop", true}});
    LogCapture dropped;
    const auto cut = make_backend(testing::account(sim.url(), "webservices", "webservices-pw"));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, FailureKind::unreachable);
    const std::vector<std::string> dropped_lines = dropped.messages();
    ASSERT_EQ(dropped_lines.size(), 2u);
    EXPECT_TRUE(dropped_lines[0].starts_with("Sonde GraphQL (Auth) : échec réseau : "))
        << dropped_lines[0];
    EXPECT_TRUE(dropped_lines[1].starts_with("Sonde JSON v1 (auth/login) : échec réseau : "))
        << dropped_lines[1];
    EXPECT_GE(sim.requests().size(), 2u);
}

TEST(ServerDetection, AnUntrustedCertificateIsToldAsSuch) {
    testing::TempDir dir;
    SimServer tls("graphql", testing::self_signed_tls_options(dir.path()));
    const auto refused = make_backend(testing::account(tls.url(), "webservices", "webservices-pw"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FailureKind::tls_refused);
    EXPECT_TRUE(testing::matches_message(
        testing::message_of(refused.error()),
        "Certificat du serveur refusé : certificat du serveur refusé ({error})"))
        << refused.error();
    EXPECT_NE(refused.error().detail.find("certificate"), std::string::npos) << refused.error();
}

TEST(ServerDetection, ARealServerRefusingTheLoginIsStillRecognised) {
    // A real JSON API answers a wrong password with 401 and an empty body: the dialect is known,
    // and the login then says that the credentials were refused.
    SimServer sim("json");
    LogCapture log;
    auto backend = make_backend(testing::account(sim.url(), "webservices", "wrong"));
    ASSERT_TRUE(backend.has_value()) << backend.error();
    EXPECT_EQ((*backend)->version(), CaVersion::json_v17);
    EXPECT_EQ((*backend)->login().error().kind, FailureKind::credentials_refused);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Sonde GraphQL (Auth) : HTTP 404 Not Found, graphql=false",
                  "Sonde JSON v1 (auth/login) : HTTP 401 Unauthorized, json_v1=true",
                  "Backend retenu : API JSON v1.7", "JSON v1 auth/login : HTTP 401 Unauthorized"}));
    EXPECT_EQ(log.text().find("wrong"), std::string::npos);

    // A 401 that carries a page is no sign of the JSON API.
    sim.fault({{"path", "/service.php/auth/login"}, {"status", 401}, {"body", "<html>401</html>"}});
    EXPECT_EQ(make_backend(testing::account(sim.url(), "webservices", "wrong")).error().kind,
              FailureKind::not_found);
}

TEST(ServerDetection, AnswerShapes) {
    const std::pair<const char*, bool> graphql[] = {
        {R"({"data":null})", true},
        {R"({"data":1,"errors":"x"})", true},
        {R"({"errors":[{"message":null}]})", true},
        {R"({"errors":[1,{},{"message":""}]})", true},
        {R"({"errors":[{"msg":"x"}]})", false},
        {R"({"errors":{"message":"x"}})", false},
        {R"([{"data":null}])", false},
        {R"("data")", false},
        {"", false},
        {"{\"data\":null", false},
    };
    for (const auto& [text, verdict] : graphql) EXPECT_EQ(is_graphql_answer(text), verdict) << text;

    const std::pair<const char*, bool> json_api[] = {
        {R"({"ok":true})", true},
        {R"({"ok":false,"errors":[]})", true},
        {R"({"ok":null})", false},
        {R"({"ok":0})", false},
        {R"({"OK":true})", false},
        {R"(true)", false},
        {"", false},
    };
    for (const auto& [text, verdict] : json_api)
        EXPECT_EQ(is_json_api_answer(text), verdict) << text;
}

}  // namespace
}  // namespace vantra
