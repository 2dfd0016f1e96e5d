// Where the password, the token and the web session may go: never from https to plain http, never
// to another origin by a redirect, never to an upload address of another origin. The https
// servers use a certificate of a private authority that only the program under test trusts: it
// runs as vantra-cli in a private mount namespace whose system trust store holds that authority.

#include <gtest/gtest.h>

#include "backend/account.hpp"
#include "graphql/graphql_v2_backend.hpp"
#include "net/http_client.hpp"
#include "net/urls.hpp"
#include "sim_server.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SimServer;

// A fault that answers the next `method path` with a redirect to `location`.
json redirect(const std::string& method, const std::string& path, int status,
              const std::string& location) {
    // "times" 1 limits the fault to the next matching request; later ones reach the server
    // normally.
    return {{"method", method}, {"path", path},
            {"status", status}, {"headers", {{"Location", location}}},
            {"body", ""},       {"times", 1}};
}

// A fault that lets the next `method path` through unchanged.
json pass(const std::string& method, const std::string& path) {
    // The cases below queue this before a redirect on the same path, so the first matching request
    // goes through and only a later one is redirected.
    return {{"method", method}, {"path", path}, {"delay_ms", 1}, {"times", 1}};
}

TEST(CredentialsTravel, ARedirectToAnotherOriginIsNotFollowedWithCredentials) {
    SimServer here("graphql");
    SimServer elsewhere("graphql");
    auto client = net::HttpClient::create({});
    ASSERT_TRUE(client.has_value());
    struct Case {
        std::string name;
        net::Request request;
        bool followed;
    };
    // Both servers run on one host on different ports, so target has another origin.
    const std::string target = elsewhere.url() + "/service.php/Auth";
    // Credentials count whether carries_credentials flags the body or basic_auth is set. Only the
    // request with neither is followed.
    const Case cases[] = {
        {"password in the body",
         {.method = "POST",
          .url = here.url() + "/service.php/Auth",
          .body = "password=secret",
          .carries_credentials = true},
         false},
        {"basic authentication",
         {.method = "POST",
          .url = here.url() + "/service.php/Auth",
          .basic_auth = net::BasicCredentials{"u", "p"}},
         false},
        {"no credentials",
         {.method = "POST",
          .url = here.url() + "/service.php/Auth",
          .body = R"({"query":"query { __typename }"})"},
         true},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        // Clearing elsewhere's request log before each case makes the count below reflect this
        // case alone.
        elsewhere.control("DELETE", "/__sim/requests");
        // Under 307 the POST keeps its method and body, so following it would resend the password.
        here.fault(redirect("POST", "/service.php/Auth", 307, target));
        const auto answer = client->send(c.request);
        EXPECT_EQ(elsewhere.requests().size(), c.followed ? 1u : 0u);
        if (c.followed) {
            EXPECT_TRUE(answer.has_value()) << answer.error();
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().kind, FailureKind::redirect_refused);
            EXPECT_EQ(answer.error().cause, Cause::redirect_elsewhere);
            // The detail holds only the target's origin, not its full URL.
            EXPECT_EQ(answer.error().detail, *net::url_origin(target));
        }
    });

    // Within the origin, a redirect is followed as before.
    here.fault(redirect("POST", "/service.php/Auth", 307, here.url() + "/service.php/Auth"));
    const auto same = client->send({.method = "POST",
                                    .url = here.url() + "/service.php/Auth",
                                    .body = R"({"query":"query { __typename }"})",
                                    .carries_credentials = true});
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_EQ(same->status, 200);
}

TEST(CredentialsTravel, AnUploadAddressOfAnotherOriginGetsNothing) {
    SimServer sim("graphql");
    SimServer elsewhere("graphql");
    // The tus creation answer is a 201 whose Location points to the other server.
    sim.fault(
        {{"method", "POST"},
         {"path", "/index.php/batch/MediaUploader/tus"},
         {"status", 201},
         {"headers", {{"Location", elsewhere.url() + "/index.php/batch/MediaUploader/tus/x"}}},
         {"body", ""},
         {"times", 1}});
    const auto account = account_of({.url = sim.url(),
                                     .login = "webservices",
                                     .password = "webservices-pw",
                                     .object_type = "image"});
    ASSERT_TRUE(account.has_value());
    auto backend = graphql::GraphqlV2Backend::create(*account, {});
    ASSERT_TRUE(backend.has_value());
    const std::string content = testing::media_bytes("jpeg");
    MemorySource source(testing::bytes_of(content));
    TransferState transfer;
    // send_media refuses that address with invalid_answer, and the message names both the address
    // and the instance.
    const auto media = (*backend)->send_media("t.jpg", source, transfer, {});
    ASSERT_FALSE(media.has_value());
    EXPECT_EQ(media.error().kind, FailureKind::invalid_answer);
    EXPECT_EQ(testing::message_of(media.error()),
              "Adresse d'upload refusée : " + elsewhere.url() +
                  "/index.php/batch/MediaUploader/tus/x n'est pas sur le serveur de l'instance (" +
                  sim.url() + ").");
    // Not one chunk or probe reached the other server.
    EXPECT_TRUE(elsewhere.requests().empty());
}

// The https case: a private authority, two https servers of one host on two ports and a plain
// one, and vantra-cli running where only it trusts the authority.
class CredentialsOverTlsTest : public ::testing::Test {
  protected:
    testing::ProcessResult cli(const std::vector<std::string>& arguments) {
        // unshare gives the shell its own mount namespace. The bind mount puts the private bundle
        // (passed as $0) over the system trust file for this process tree only, and exec runs
        // vantra-cli with the test's arguments.
        std::vector<std::string> argv{"/usr/bin/unshare",
                                      "--mount",
                                      "--propagation",
                                      "private",
                                      "--",
                                      "/bin/sh",
                                      "-c",
                                      "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && "
                                      "exec \"$@\"",
                                      tls.bundle.string(),
                                      VANTRA_CLI_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing::run_process(argv, {{"XDG_CONFIG_HOME", (dir / "xdg").string()}});
    }

    json settings(const std::string& url) {
        return testing::settings_json(url, "webservices", "webservices-pw", "image", "front");
    }

    void TearDown() override { (void)cli({"save_settings", R"({"settings":{}})"}); }

    testing::TempDir dir;
    // Members are built in declaration order, so dir exists before tls uses its path, and tls
    // exists before the https servers take its options.
    testing::TrustedTls tls{dir.path()};
    SimServer secure{"graphql", tls.server_options()};
    // Same host as secure on another port: an https server of a different origin.
    SimServer other_port{"graphql", tls.server_options()};
    SimServer plain{"graphql"};
};

TEST_F(CredentialsOverTlsTest, TheTrustedServerWorks) {
    const auto tested = cli({"test_connection", json{{"settings", settings(secure.url())}}.dump()});
    EXPECT_EQ(tested.exit_code, 0) << tested.err;
    EXPECT_NE(tested.out.find("\"version\":\"graphql_v2\""), std::string::npos) << tested.out;
}

TEST_F(CredentialsOverTlsTest, NoRedirectTakesThePasswordOrTheSessionElsewhere) {
    const std::string login_form = "/index.php/system/Auth/DoLogin";
    struct Case {
        std::string name;
        std::string command;
        std::vector<json> faults;  // on the https server
        SimServer* elsewhere;
        std::string error;
    };
    const std::string clear =
        "redirection de https vers http refusée : la suite passerait en clair";
    // The expected message names other_port's origin, which is the one the redirect pointed to.
    const std::string origin =
        "redirection vers une autre adresse refusée : les identifiants ne quittent pas l'adresse "
        "de l'instance (" +
        *net::url_origin(other_port.url()) + ")";
    // The GraphQL login is reached through test_connection, where the first Auth POST passes and
    // the second is redirected. The web login is reached through upload_file with a 307 or 302 on
    // the login form.
    const Case cases[] = {
        {"the GraphQL login, https to http",
         "test_connection",
         {pass("POST", "/service.php/Auth"),
          redirect("POST", "/service.php/Auth", 307, plain.url() + "/service.php/Auth")},
         &plain,
         "Authentification échouée : Connexion impossible à " + secure.url() + " : " + clear},
        {"the GraphQL login, to another port",
         "test_connection",
         {pass("POST", "/service.php/Auth"),
          redirect("POST", "/service.php/Auth", 308, other_port.url() + "/service.php/Auth")},
         &other_port,
         "Authentification échouée : Connexion impossible à " + secure.url() + " : " + origin},
        {"the web login, https to http",
         "upload_file",
         {redirect("POST", login_form, 307, plain.url() + login_form)},
         &plain,
         "Ouverture de la session d'upload impossible : Login web échoué : " + clear},
        {"the web login, to another port",
         "upload_file",
         {redirect("POST", login_form, 302, other_port.url() + login_form)},
         &other_port,
         "Ouverture de la session d'upload impossible : Login web échoué : " + origin},
    };
    const fs::path file = dir / "T-1.jpg";
    testing::write_file(file, testing::media_bytes("jpeg"));
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        // Resetting secure drops any fault left over from an earlier case.
        secure.control("POST", "/__sim/reset");
        c.elsewhere->control("DELETE", "/__sim/requests");
        for (const json& fault : c.faults) secure.fault(fault);
        testing::ProcessResult done;
        if (c.command == "test_connection") {
            done = cli({"test_connection", json{{"settings", settings(secure.url())}}.dump()});
        } else {
            // upload_file reads its instance from saved settings, so they are written first.
            ASSERT_EQ(
                cli({"save_settings", json{{"settings", settings(secure.url())}}.dump()}).exit_code,
                0);
            done = cli({"upload_file", json{{"path", file.string()}, {"idno", "T-1"}}.dump()});
        }
        EXPECT_EQ(done.exit_code, 1) << done.out;
        EXPECT_EQ(done.err, c.error + "\n");
        // Whatever the error, the http server or the other port received no request.
        EXPECT_TRUE(c.elsewhere->requests().empty()) << c.elsewhere->requests().dump();
    });
}

}  // namespace
}  // namespace vantra
