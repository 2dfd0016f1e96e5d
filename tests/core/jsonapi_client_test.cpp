// The JSON API v1.7 client: construction from the settings, the two layers of exchange with the
// simulated server, the error list of an answer, path segment encoding and the login.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "jsonapi/json_v17_backend.hpp"
#include "net/urls.hpp"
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
    auto created = JsonV17Backend::create({url, login, secret, "", "", ""});
    EXPECT_TRUE(created.has_value()) << created.error();
    return created ? std::move(*created) : nullptr;
}

TEST(JsonV17Construction, DerivesItsFieldsFromTheSettings) {
    struct Case {
        std::string url;
        std::string base_url;
        std::string sftp_host;
    };
    const Case cases[] = {
        {"https://ca.example.org", "https://ca.example.org", "ca.example.org"},
        {"https://ca.example.org/ca/service.php/", "https://ca.example.org/ca", "ca.example.org"},
        {"https://ca.example.org/ca/index.php", "https://ca.example.org/ca", "ca.example.org"},
        {"http://ca.example.org:8080/ca//", "http://ca.example.org:8080/ca", "ca.example.org"},
        {"http://user:secret@10.1.2.3:81/", "http://user:secret@10.1.2.3:81", "10.1.2.3"},
        {"http://[::1]:8080/ca", "http://[::1]:8080/ca", "::1"},
        {"HTTPS://CA.Example.ORG/Ca", "HTTPS://CA.Example.ORG/Ca", "CA.Example.ORG"},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.url);
        const auto backend = backend_for(c.url);
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->base_url(), c.base_url);
        EXPECT_EQ(backend->sftp_host(), c.sftp_host);
        EXPECT_EQ(backend->version(), CaVersion::json_v17);
    });

    struct Trim {
        std::string import_path;
        std::string expected;
    };
    const Trim trims[] = {
        {"  /data/import// ", "/data/import"},       {"/", ""}, {"///", ""},
        {"\u00A0/srv/import/\u2003", "/srv/import"}, {"", ""},  {"relative/dir/", "relative/dir"},
    };
    testing::for_each_case(trims, [&](const Trim& t) {
        auto backend = JsonV17Backend::create(
            {"https://ca.example.org", " login ", " pw ", " image\t", "\n front ", t.import_path});
        ASSERT_TRUE(backend.has_value());
        EXPECT_EQ((*backend)->import_path(), t.expected) << t.import_path;
        EXPECT_EQ((*backend)->object_type(), "image");
        EXPECT_EQ((*backend)->representation_type(), "front");
        // Login and password are kept as they are, for HTTP and for SSH alike.
        const sftp::SftpTarget target = (*backend)->sftp_target();
        EXPECT_EQ(target.host, "ca.example.org");
        EXPECT_EQ(target.port, 22);
        EXPECT_EQ(target.user, " login ");
        EXPECT_EQ(target.password, " pw ");
        EXPECT_EQ(target.timeout, std::chrono::seconds(20));
    });

    testing::for_each_case(
        {"not a url", "http://", "https://ca.example.org/a b", "/ca/service.php"},
        [&](const char* url) {
            const auto refused = JsonV17Backend::create({url, "l", "p", "", "", ""});
            ASSERT_FALSE(refused.has_value()) << url;
            EXPECT_EQ(refused.error(), "URL de l'instance invalide : hôte SFTP introuvable.");
        });
}

TEST(JsonV17Envelope, JoinsTheStringErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"ok":false,"errors":["a",3,"b"]})", "a ; b"},
        {R"({"ok":false,"errors":["only one"]})", "only one"},
        {R"({"ok":false,"errors":["",""]})", " ; "},
        {R"({"ok":false,"errors":[""]})", "erreur inconnue du serveur"},
        {R"({"ok":false,"errors":[]})", "erreur inconnue du serveur"},
        {R"({"ok":false,"errors":[{"message":"x"}]})", "erreur inconnue du serveur"},
        {R"({"ok":false,"errors":"not a list"})", "erreur inconnue du serveur"},
        {R"({"ok":false})", "erreur inconnue du serveur"},
        {R"(["a"])", "erreur inconnue du serveur"},
    };
    for (const auto& [answer, expected] : cases) {
        EXPECT_EQ(envelope_errors(json::parse(answer)), expected) << answer;
    }
}

TEST(JsonV17Envelope, EncodesPathSegments) {
    const std::pair<std::string, std::string> cases[] = {
        {"2019.12-3_a~b", "2019.12-3_a~b"},
        {"é", "%C3%A9"},
        {"a b/c", "a%20b%2Fc"},
        {"?#%+&=", "%3F%23%25%2B%26%3D"},
        {"..", ".."},
        {std::string("\x00\xff", 2), "%00%FF"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(net::urlencode_segment(text), expected) << text;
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
    const std::string refused = "Authentification refusée : vérifiez le login et le mot de passe.";
    struct Case {
        int status;
        std::string body;
        std::string login;    // error, or "" for success
        std::string request;  // error, or "" for success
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
        EXPECT_EQ(login ? "" : login.error(), c.login);
        const auto value = backend->request("GET", "auth/login");
        EXPECT_EQ(value ? "" : value.error(), c.request);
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
        EXPECT_EQ(answer.error(), "Réponse invalide du serveur (HTTP " + c.status +
                                      ") : vérifiez l'adresse de l'instance.");
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"JSON v1 model/ca_objects : HTTP " + c.status +
                                           ", réponse non-JSON : " + c.excerpt});
    });

    // The real server's refusal of the credentials, 401 with an empty body, is told as such by
    // every exchange, not taken for a wrong address.
    const auto wrong = backend_for(sim.url(), "webservices", "wrong");
    const std::string refused = "Authentification refusée : vérifiez le login et le mot de passe.";
    EXPECT_EQ(wrong->login().error(), refused);
    EXPECT_EQ(wrong->raw("GET", "model/ca_objects").error(), refused);
}

TEST_F(JsonV17ClientTest, NoAnswerAtAll) {
    sim.fault({{"path", "/service.php/auth/login"}, {"drop", true}});
    const auto backend = backend_for(sim.url() + "/index.php/");
    LogCapture log;
    const auto login = backend->login();
    ASSERT_FALSE(login.has_value());
    const std::string prefix = "Connexion impossible à " + sim.url() + " : ";
    ASSERT_TRUE(login.error().starts_with(prefix)) << login.error();
    const std::string error = login.error().substr(prefix.size());
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"JSON v1 auth/login : connexion impossible : " + error});
}

}  // namespace
}  // namespace vantra::jsonapi
