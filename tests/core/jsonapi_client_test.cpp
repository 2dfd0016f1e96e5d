// The JSON API v1.7 client: construction from the settings, the two layers of exchange with the
// simulated server, the error list of an answer, path segment encoding and the login.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "jsonapi/json_v17_backend.hpp"
#include "sim_server.hpp"
#include "test_support.hpp"

namespace vantra::jsonapi {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::SimServer;

const std::string password = "pw:with colon é";

std::unique_ptr<JsonV17Backend> backend_for(const std::string& url,
                                            const std::string& login = "webservices",
                                            const std::string& secret = password) {
    auto created = JsonV17Backend::create(testing::account(url, login, secret), {});
    EXPECT_TRUE(created.has_value()) << created.error();
    return created ? std::move(*created) : nullptr;
}

TEST(JsonV17Construction, TheSshAccountIsTheInstancesHost) {
    const auto backend = backend_for("http://[::1]:8080/ca", " login ", " pw ");
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->version(), CaVersion::json_v17);
    // Login and password are kept as they are, for HTTP and for SSH alike.
    const sftp::SftpTarget target = backend->sftp_target();
    EXPECT_EQ(target.host, "::1");
    EXPECT_EQ(target.port, 22);
    EXPECT_EQ(target.user, " login ");
    EXPECT_EQ(target.password, " pw ");
    EXPECT_EQ(target.timeout, std::chrono::seconds(20));
}

class JsonV17ClientTest : public ::testing::Test {
  protected:
    SimServer sim{"json", {"--password", password}};
};

TEST_F(JsonV17ClientTest, SendsBasicAuthenticationAndOnlyTheHeadersItNeeds) {
    const auto backend = backend_for(sim.url() + "/service.php/");
    LogCapture log;
    const auto name = backend->login();
    ASSERT_TRUE(name.has_value()) << name.error();
    EXPECT_EQ(*name, "webservices");

    const nlohmann::ordered_json body = {{"b", 1}, {"a", "é"}};
    sim.fault({{"method", "PUT"},
               {"path", "/service.php/item/ca_objects"},
               {"status", 200},
               {"body", R"({"ok":true})"}});
    ASSERT_TRUE(backend->request("PUT", "item/ca_objects", &body).has_value());

    const json requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string basic = "Basic " + base64_encode("webservices:" + password);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/service.php/auth/login");
    EXPECT_EQ(testing::request_header(requests[0], "Authorization"), basic);
    EXPECT_EQ(testing::request_header(requests[0], "Content-Type"), "");
    EXPECT_EQ(requests[0]["body_text"], "");
    EXPECT_EQ(requests[1]["method"], "PUT");
    EXPECT_EQ(testing::request_header(requests[1], "Authorization"), basic);
    EXPECT_EQ(testing::request_header(requests[1], "Content-Type"), "application/json");
    EXPECT_EQ(requests[1]["body_text"], R"({"b":1,"a":"é"})");
    for (const json& request : requests) {
        EXPECT_EQ(testing::request_header(request, "Cookie"), "");
        EXPECT_EQ(testing::request_header(request, "User-Agent"), "");
    }

    EXPECT_EQ(log.messages(), (std::vector<std::string>{"JSON v1 auth/login : HTTP 200 OK",
                                                        "JSON v1 item/ca_objects : HTTP 200 OK"}));
    EXPECT_EQ(log.text().find(password), std::string::npos);
    EXPECT_EQ(log.text().find(base64_encode("webservices:" + password)), std::string::npos);
}

TEST_F(JsonV17ClientTest, JudgesAnswersByTheirOkMember) {
    const auto backend = backend_for(sim.url());
    const std::string refused = "credentials_refused";
    struct Case {
        int status;
        std::string body;
        std::string login;    // the failure's kind, or "" for success
        std::string request;  // the failure's detail, or "" for success
    };
    const Case cases[] = {
        {401, R"({"ok":false,"errors":["Wrong login"]})", refused, "Wrong login"},
        {500, R"({"ok":false})", refused, "erreur inconnue du serveur"},
        {200, R"({"ok":"true"})", refused, ""},
        {200, R"({"ok":"false","errors":["x"]})", refused, ""},
        {200, R"({"authToken":"t"})", refused, ""},
        {200, R"([true])", refused, ""},
        {404, R"({"ok":true})", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        sim.fault({{"path", "/service.php/auth/login"},
                   {"status", c.status},
                   {"body", c.body},
                   {"headers", {{"Content-Type", "application/json"}}},
                   {"times", 2}});
        const auto login = backend->login();
        EXPECT_EQ(login ? "" : kind_name(login.error().kind), c.login);
        const auto value = backend->request("GET", "auth/login");
        EXPECT_EQ(value ? "" : value.error().detail, c.request);
        if (!value) {
            EXPECT_EQ(value.error().kind, FailureKind::refused_by_server);
        }
        if (value) {
            EXPECT_EQ(*value, json::parse(c.body));
        }
    }
}

TEST_F(JsonV17ClientTest, AnswersThatAreNotJson) {
    const auto backend = backend_for(sim.url());
    const std::string page = "<html><body>" + std::string(400, 'x') + "é</body></html>";
    struct Case {
        nlohmann::json fault;
        std::string status;
        std::string excerpt;
    };
    const Case cases[] = {
        {{{"status", 500}, {"body", page}, {"headers", {{"Content-Type", "text/html"}}}},
         "500 Internal Server Error",
         page.substr(0, 300)},
        {{{"status", 200}, {"body", ""}}, "200 OK", ""},
        // The charset that the server declares is the one decoded.
        {{{"status", 502},
          {"body", "café"},
          {"headers", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}}},
         "502 Bad Gateway",
         "cafÃ©"},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        json fault = c.fault;
        fault["path"] = "/service.php/model/ca_objects";
        sim.fault(fault);
        LogCapture log;
        const auto answer = backend->raw("GET", "model/ca_objects");
        sim.control("DELETE", "/__sim/faults");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind, FailureKind::invalid_answer);
        EXPECT_EQ(testing::message_of(answer.error()), "Réponse invalide du serveur (HTTP " +
                                                           c.status +
                                                           ") : vérifiez l'adresse de l'instance.");
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"JSON v1 model/ca_objects : HTTP " + c.status +
                                           ", réponse non-JSON : " + c.excerpt});
    });

    // The real server's refusal of the credentials, 401 with an empty body, is told as such by
    // every exchange, not taken for a wrong address.
    const auto wrong = backend_for(sim.url(), "webservices", "wrong");
    EXPECT_EQ(wrong->login().error().kind, FailureKind::credentials_refused);
    EXPECT_EQ(wrong->raw("GET", "model/ca_objects").error().kind, FailureKind::credentials_refused);
    EXPECT_EQ(testing::message_of(wrong->login().error()),
              "Authentification refusée : vérifiez le login et le mot de passe.");
}

TEST_F(JsonV17ClientTest, NoAnswerAtAll) {
    sim.fault({{"path", "/service.php/auth/login"}, {"drop", true}});
    const auto backend = backend_for(sim.url() + "/index.php/");
    LogCapture log;
    const auto login = backend->login();
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error().kind, FailureKind::unreachable);
    EXPECT_EQ(login.error().cause, Cause::no_answer);
    EXPECT_EQ(testing::message_of(login.error()),
              "Connexion impossible à " + sim.url() +
                  " : connexion fermée par le serveur sans réponse (" + login.error().detail + ")");
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "JSON v1 auth/login : connexion impossible : Connexion fermée "
                                  "par le serveur sans réponse (" +
                                  login.error().detail + ")"});
}

}  // namespace
}  // namespace vantra::jsonapi
