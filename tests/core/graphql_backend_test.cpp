// The GraphQL v2 dialect against the simulated server: login, type lists, the whole upload with
// its media transfer, and every failure a step can end in.

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <thread>

#include "backend/server_names.hpp"
#include "graphql/graphql_v2_backend.hpp"
#include "graphql/tus_transfer.hpp"
#include "sim_server.hpp"
#include "test_support.hpp"

namespace vantra::graphql {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::SimServer;

const std::string password = "pw-\"q\\b\nl\rr";  // every character that esc() changes

using testing::bytes_of;

class GraphqlBackendTest : public ::testing::Test {
  protected:
    std::unique_ptr<GraphqlV2Backend> backend(const std::string& object_type = "image",
                                              const std::string& url_suffix = "") {
        Settings settings{
            sim.url() + url_suffix, "webservices", password, object_type, " front ", ""};
        auto created = GraphqlV2Backend::create(settings);
        EXPECT_TRUE(created.has_value());
        return std::move(*created);
    }

    SimServer sim{"graphql", {"--password", password}};
};

TEST_F(GraphqlBackendTest, UploadCreatesTheObjectThenFindsIt) {
    const std::string data = testing::random_bytes(5 * 1024 * 1024);
    LogCapture log;
    auto first = backend()->upload("2019.12.3", "Photo été 01.JPG", bytes_of(data));
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->idno, "2019.12.3");
    EXPECT_TRUE(first->object_created);
    EXPECT_GT(first->object_id, 0);
    EXPECT_GT(first->representation_id, 0);
    EXPECT_EQ(first->editor_url, sim.url() +
                                     "/index.php/editor/objects/ObjectEditor/Edit/object_id/" +
                                     std::to_string(first->object_id));
    EXPECT_EQ(first->version, CaVersion::graphql_v2);

    // The file arrived whole, attached to the object, under its stored name.
    const json store = sim.store();
    ASSERT_EQ(store["representations"].size(), 1u);
    const json& representation = store["representations"][0];
    EXPECT_EQ(representation["object_id"], first->object_id);
    EXPECT_EQ(representation["label"], "2019.12.3");
    EXPECT_EQ(representation["type"], "front");
    const std::string stored_path = representation["path"].get<std::string>();
    EXPECT_TRUE(std::regex_search(
        stored_path, std::regex(R"(/~webservices/\d+_[0-9a-f]{12}_Photo__t__01\.JPG$)")))
        << stored_path;
    EXPECT_TRUE(testing::read_file(stored_path) == data) << "the stored file differs";
    EXPECT_EQ(store["objects"][0]["idno"], "2019.12.3");
    EXPECT_EQ(store["objects"][0]["type"], "image");

    const json requests = sim.requests();
    EXPECT_EQ(testing::request_lines(requests),
              (std::vector<std::string>{
                  "POST /service.php/Auth", "POST /service.php/Search", "POST /service.php/Edit",
                  "GET /index.php/system/auth/login", "POST /index.php/system/Auth/DoLogin",
                  "GET /index.php/", "POST /index.php/batch/MediaUploader/session",
                  "POST /index.php/batch/MediaUploader/tus",
                  "PATCH " + requests[8]["path"].get<std::string>(),
                  "POST /index.php/batch/MediaUploader/complete",
                  "POST /index.php/batch/MediaUploader/recent", "POST /service.php/Edit"}));

    // The tus requests carry exactly their headers, in order.
    const auto own_headers = [](const json& request, const std::vector<std::string>& names) {
        std::vector<std::string> found;
        for (const auto& pair : request["raw_headers"]) {
            const std::string name = pair[0];
            for (const auto& wanted : names) {
                if (strcasecmp(name.c_str(), wanted.c_str()) == 0) found.push_back(name);
            }
        }
        return found;
    };
    const std::vector<std::string> creation_headers{
        "X-Requested-With", "Tus-Resumable", "Upload-Length", "Upload-Metadata", "x-session-key"};
    EXPECT_EQ(own_headers(requests[7], creation_headers), creation_headers);
    const std::vector<std::string> patch_headers{"X-Requested-With", "Tus-Resumable",
                                                 "Upload-Offset", "Content-Type", "x-session-key"};
    EXPECT_EQ(own_headers(requests[8], patch_headers), patch_headers);
    const std::string key = testing::request_header(requests[7], "x-session-key");
    const std::string stored_name = stored_path.substr(stored_path.rfind('/') + 1);
    EXPECT_EQ(testing::request_header(requests[7], "Upload-Metadata"),
              upload_metadata(stored_name, key));
    EXPECT_EQ(testing::request_header(requests[7], "Upload-Length"), "5242880");
    EXPECT_EQ(testing::request_header(requests[8], "Upload-Offset"), "0");
    EXPECT_EQ(requests[9]["query"], "key=" + key);
    EXPECT_EQ(requests[6]["query"], "n=1&size=5242880");
    // The web login's form, its members in their order.
    EXPECT_TRUE(std::regex_match(
        requests[4]["body_text"].get<std::string>(),
        std::regex(R"(username=webservices&password=pw-%22q%5Cb%0Al%0Dr&csrfToken=[^&]+)"
                   R"(&_formName=login&redirect=)")))
        << requests[4]["body_text"];

    // The GraphQL texts, word for word.
    const auto query_of = [&](std::size_t index) {
        return json::parse(requests[index]["body_text"].get<std::string>())["query"];
    };
    EXPECT_EQ(query_of(0),
              R"(query { login(username: "webservices", password: "pw-\"q\\b\nl\rr") { jwt, )"
              R"(refresh, user { id, fname, lname, email } } })");
    EXPECT_EQ(query_of(1),
              R"(query { find(table: "ca_objects", criteria: [{ name: "ca_objects.idno", )"
              R"(operator: EQ, value: "2019.12.3" }]) { count, result { id, idno } } })");
    EXPECT_EQ(query_of(2),
              R"(mutation { add(table: "ca_objects", type: "image", idno: "2019.12.3", bundles: )"
              R"([{ name: "preferred_labels", value: "2019.12.3" }]) { id, idno, errors { code, )"
              R"(message, bundle } } })");
    EXPECT_EQ(query_of(11),
              R"(mutation { add(table: "ca_object_representations", type: "front", bundles: [{ )"
              R"(name: "preferred_labels", value: "2019.12.3" }, { name: "media", value: ")" +
                  stored_path +
                  R"(" }, { name: "original_filename", value: "Photo été 01.JPG" }], )"
                  R"(relationships: [{ target: "ca_objects", targetId: )" +
                  std::to_string(first->object_id) +
                  R"( }]) { id, idno, errors { code, message, bundle }, warnings { code, message, )"
                  R"(bundle } } })");
    // The server keeps the file's own name.
    EXPECT_EQ(representation["original_filename"], "Photo été 01.JPG");

    const auto messages = log.messages();
    const std::vector<std::string> expected_start{
        "GraphQL Auth : HTTP 200 OK", "GraphQL Search : HTTP 200 OK", "GraphQL Edit : HTTP 200 OK",
        "tus : GET login -> HTTP 200 OK",
        "tus : POST DoLogin -> HTTP 200 OK (URL finale : " + sim.url() + "/index.php/)"};
    ASSERT_GE(messages.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 5), expected_start);
    EXPECT_TRUE(messages[5].starts_with("tus : POST session -> HTTP 200 OK, corps : {"))
        << messages[5];
    EXPECT_NE(messages[5].find("***"), std::string::npos);
    EXPECT_EQ(std::vector<std::string>(messages.begin() + 6, messages.end()),
              (std::vector<std::string>{
                  "tus : POST create -> HTTP 201 Created", "tus : PATCH -> HTTP 204 No Content",
                  "tus : POST complete -> 200 OK", "tus : terminé, media_ref = " + stored_path,
                  "GraphQL Edit : HTTP 200 OK"}));

    // Nothing secret reached the log: password, token, session key, cookie.
    const std::string text = log.text();
    std::vector<std::string> secrets{password, "pw-", key};
    for (const auto& request : requests) {
        const std::string bearer = testing::request_header(request, "Authorization");
        if (!bearer.empty()) secrets.push_back(bearer.substr(bearer.find(' ') + 1));
        const std::string cookie = testing::request_header(request, "Cookie");
        if (!cookie.empty()) secrets.push_back(cookie.substr(cookie.find('=') + 1, 16));
    }
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    // The same number again: the object is found, only a representation is added.
    auto second = backend()->upload("2019.12.3", "verso.png", bytes_of("png"));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_FALSE(second->object_created);
    EXPECT_EQ(second->object_id, first->object_id);
    EXPECT_NE(second->representation_id, first->representation_id);
    EXPECT_EQ(sim.store()["objects"].size(), 1u);
}

TEST_F(GraphqlBackendTest, EscapedTextsReachTheServerUnchanged) {
    const auto name = backend()->login();
    ASSERT_TRUE(name.has_value()) << name.error();
    EXPECT_EQ(*name, "Web Services");

    const std::string idno = "A\"1\\2 \xC3\xA9";
    auto result = backend("image", "/service.php/")->upload(idno, "a.jpg", bytes_of("jpg"));
    ASSERT_TRUE(result.has_value()) << result.error();
    const json store = sim.store();
    EXPECT_EQ(store["objects"][0]["idno"], idno);
    EXPECT_EQ(store["objects"][0]["label"], idno);
    EXPECT_EQ(store["representations"][0]["label"], idno);
    // The base address lost its /service.php/ for the editor link too.
    EXPECT_EQ(result->editor_url, sim.url() +
                                      "/index.php/editor/objects/ObjectEditor/Edit/object_id/" +
                                      std::to_string(result->object_id));
}

TEST_F(GraphqlBackendTest, DisplayNameFallsBackToTheLogin) {
    const std::pair<json, std::string> cases[] = {
        {{{"id", 2}, {"fname", ""}, {"lname", ""}, {"email", "x@y"}}, "webservices"},
        {{{"id", 2}, {"fname", nullptr}, {"lname", "Dupont"}, {"email", "x@y"}}, "Dupont"},
        {{{"id", 2}, {"fname", " Jean "}, {"lname", ""}, {"email", "x@y"}}, "Jean"},
    };
    for (const auto& [user, shown] : cases) {
        sim.config({{"user", user}});
        EXPECT_EQ(backend()->login().value_or("<error>"), shown) << user.dump();
    }
}

TEST_F(GraphqlBackendTest, TypeLists) {
    auto objects = backend()->list_types("ca_objects");
    ASSERT_TRUE(objects.has_value()) << objects.error();
    ASSERT_FALSE(objects->empty());
    EXPECT_EQ(objects->front(), (TypeInfo{"drawing", "Drawings"}));

    // The representation types come from the list items: the schema answers 500 for them.
    LogCapture log;
    auto representations = backend()->list_types("ca_object_representations");
    ASSERT_TRUE(representations.has_value()) << representations.error();
    EXPECT_EQ(*representations, (std::vector<TypeInfo>{{"front", "front"}, {"back", "back"}}));
    EXPECT_EQ(
        log.messages(),
        (std::vector<std::string>{
            "GraphQL Auth : HTTP 200 OK", "GraphQL Schema : HTTP 500 Internal Server Error",
            "GraphQL Schema : erreurs : Internal server error", "GraphQL Search : HTTP 200 OK"}));

    // An empty schema list for objects also falls back, to singular labels.
    sim.config({{"schema_types", {{"ca_objects", "empty"}}}});
    objects = backend()->list_types("ca_objects");
    ASSERT_TRUE(objects.has_value()) << objects.error();
    EXPECT_EQ(objects->front(), (TypeInfo{"drawing", "Drawing"}));

    // Another table gets no fallback.
    sim.fault({{"path", "/service.php/Schema"},
               {"times", 1},
               {"status", 200},
               {"body", R"({"ok":true,"data":{"types":{"types":[]}}})"}});
    auto entities = backend()->list_types("ca_entities");
    ASSERT_TRUE(entities.has_value()) << entities.error();
    EXPECT_TRUE(entities->empty());
    EXPECT_EQ(backend()->list_types("ca_entities").error(),
              "Récupération des types de ca_entities échouée : Invalid table ca_entities");

    // Both queries failing: only the list-item message is shown.
    sim.config({{"schema_types", {{"ca_objects", "error"}}}});
    sim.fault({{"path", "/service.php/Search"},
               {"status", 500},
               {"body", R"({"ok":false,"errors":[{"message":"boom"}]})"}});
    EXPECT_EQ(backend()->list_types("ca_objects").error(),
              "Récupération des items de la liste object_types échouée : boom");
    sim.control("DELETE", "/__sim/faults");
    sim.config({{"object_types", json::array()}});
    EXPECT_EQ(backend()->list_types("ca_objects").error(),
              "Aucun type trouvé dans la liste « object_types » de l'instance.");
}

// One failure per case: the faults to inject, what to call, and the message and the log line
// that must result.
struct FailureCase {
    std::string name;
    json faults;         // array of faults
    json config;         // simulator settings, or null
    bool object_exists;  // an object "X-1" exists before the upload
    std::string error;   // expected message (prefix when it ends with "…")
    std::string log;  // a log line that must be among the new ones (prefix when it ends with "…")
};

TEST_F(GraphqlBackendTest, EveryStepFailsWithItsMessage) {
    const std::string html(10000, 'h');
    std::string accented;
    for (int i = 0; i < 400; ++i) accented += "é";
    const json graphql_error = {{"status", 500},
                                {"body", R"({"ok":false,"errors":[{"message":"boom"}]})"}};
    // A fault hits the first matching request only; a dropped connection is left pending for
    // every request of the path (the client never sends a request twice, so one is enough).
    const auto at = [](const char* path, json fault) {
        fault["path"] = path;
        if (!fault.contains("drop")) fault["times"] = 1;
        return fault;
    };
    const std::string uploader = "/index.php/batch/MediaUploader";
    const std::vector<FailureCase> cases{
        {"auth 401",
         json::array(
             {at("/service.php/Auth",
                 {{"status", 401}, {"body", R"({"errors":[{"message":"Unauthorized"}]})"}})}),
         nullptr, false, "Authentification échouée : Unauthorized",
         "GraphQL Auth : erreurs : Unauthorized"},
        {"no token",
         json::array(
             {at("/service.php/Auth", {{"status", 200}, {"body", R"({"data":{"login":null}})"}})}),
         nullptr, false,
         "Authentification refusée : vérifiez le login, le mot de passe et le privilège « "
         "can_use_graphql_services » de l'utilisateur.",
         "GraphQL Auth : HTTP 200 OK"},
        {"auth dropped", json::array({at("/service.php/Auth", {{"drop", true}})}), nullptr, false,
         "Authentification échouée : Connexion impossible à " + sim.url() + " : …",
         "GraphQL Auth : connexion impossible : …"},
        {"auth html", json::array({at("/service.php/Auth", {{"status", 500}, {"body", html}})}),
         nullptr, false,
         "Authentification échouée : Réponse invalide du serveur (HTTP 500 Internal Server Error) "
         ": vérifiez l'adresse de l'instance.",
         "GraphQL Auth : HTTP 500 Internal Server Error, réponse non-JSON : " +
             html.substr(0, 300)},
        {"auth page of accented letters",
         json::array({at("/service.php/Auth", {{"status", 500}, {"body", accented}})}), nullptr,
         false,
         "Authentification échouée : Réponse invalide du serveur (HTTP 500 Internal Server Error) "
         ": vérifiez l'adresse de l'instance.",
         // 300 characters of two bytes each, not 300 bytes.
         "GraphQL Auth : HTTP 500 Internal Server Error, réponse non-JSON : " +
             accented.substr(0, 600)},
        {"auth 500 with data",
         json::array({at("/service.php/Auth", {{"status", 500}, {"body", R"({"data":{}})"}})}),
         nullptr, false,
         "Authentification échouée : Erreur HTTP 500 Internal Server Error du serveur "
         "CollectiveAccess.",
         "GraphQL Auth : HTTP 500 Internal Server Error"},
        {"auth without data",
         json::array({at("/service.php/Auth", {{"status", 200}, {"body", R"({"ok":true})"}})}),
         nullptr, false, "Authentification échouée : Réponse GraphQL sans données.",
         "GraphQL Auth : HTTP 200 OK"},
        {"search", json::array({at("/service.php/Search", graphql_error)}), nullptr, false,
         "Recherche de l'objet « X-1 » échouée : boom", "GraphQL Search : erreurs : boom"},
        {"search meets a fatal server error",
         json::array({at(
             "/service.php/Search",
             {{"status", 200},
              {"body", R"({"ok":false,"errors":{"message":"Connection refused","code":0}})"}})}),
         nullptr, false, "Recherche de l'objet « X-1 » échouée : Connection refused",
         "GraphQL Search : erreurs : Connection refused"},
        {"object creation", json::array({at("/service.php/Edit", graphql_error)}), nullptr, false,
         "Création de l'objet « X-1 » échouée : boom", "GraphQL Edit : erreurs : boom"},
        {"object errors",
         json::array({at(
             "/service.php/Edit",
             {{"status", 200},
              {"body",
               R"({"data":{"add":{"id":null,"errors":[{"message":"A valid type must be specified"}]}}})"}})}),
         nullptr, false, "Création de l'objet « X-1 » : A valid type must be specified",
         "GraphQL Edit : HTTP 200 OK"},
        {"object without id",
         json::array(
             {at("/service.php/Edit",
                 {{"status", 200}, {"body", R"({"data":{"add":{"id":[],"errors":[]}}})"}})}),
         nullptr, false, "Création de l'objet « X-1 » : aucun identifiant retourné.",
         "GraphQL Edit : HTTP 200 OK"},
        {"login form dropped", json::array({at("/index.php/system/auth/login", {{"drop", true}})}),
         nullptr, true, "Accès au formulaire de login impossible : …",
         "GraphQL Search : HTTP 200 OK"},
        {"no csrf token",
         json::array({at("/index.php/system/auth/login",
                         {{"status", 200}, {"body", "<form><input name='x' value='y'></form>"}})}),
         nullptr, true, "Jeton CSRF introuvable sur la page de login de l'instance.",
         "tus : jeton CSRF introuvable sur la page de login"},
        {"web login dropped", json::array({at("/index.php/system/Auth/DoLogin", {{"drop", true}})}),
         nullptr, true, "Login web échoué : …", "tus : GET login -> HTTP 200 OK"},
        {"web login refused",
         json::array({at("/index.php/system/Auth/DoLogin",
                         {{"status", 200}, {"body", "<html>login</html>"}})}),
         nullptr, true,
         "Session d'upload refusée : le serveur renvoie une page web au lieu de JSON (login web "
         "rejeté ou uploader média indisponible). Détails dans app.log.",
         "tus : POST session -> HTTP 200 OK, corps : <!DOCTYPE…"},
        {"session dropped", json::array({at((uploader + "/session").c_str(), {{"drop", true}})}),
         nullptr, true, "Ouverture de la session d'upload impossible : …",
         "tus : POST DoLogin -> …"},
        {"uploader disabled",
         json::array(),
         {{"uploader_enabled", false}},
         true,
         "Le serveur renvoie une erreur fatale sur l'uploader média : media_uploader_enabled n'est "
         "pas pris en compte par l'instance (vérifiez le fichier app.conf modifié — "
         "app/conf/local/app.conf —, l'instance visée et videz le cache app/tmp).",
         "tus : POST session -> HTTP 200 OK, corps : …"},
        {"session without key",
         json::array(
             {at((uploader + "/session").c_str(), {{"status", 200}, {"body", R"({"ok":true})"}})}),
         nullptr, true, "Session d'upload refusée par le serveur (pas de clé retournée).",
         R"(tus : POST session -> HTTP 200 OK, corps : {"ok":true})"},
        {"session key with a line break",
         json::array({at((uploader + "/session").c_str(),
                         {{"status", 200}, {"body", R"({"ok":1,"key":"k\r\nX-Injected: 1"})"}})}),
         nullptr, true, "Session d'upload refusée par le serveur (clé de session invalide).",
         "tus : POST session -> HTTP 200 OK, corps : …"},
        {"session other text",
         json::array(
             {at((uploader + "/session").c_str(), {{"status", 403}, {"body", "Forbidden"}})}),
         nullptr, true,
         "Session d'upload refusée : vérifiez les identifiants et que l'uploader média est activé "
         "sur le serveur (media_uploader_enabled).",
         "tus : POST session -> HTTP 403 Forbidden, corps : Forbidden"},
        {"creation dropped", json::array({at((uploader + "/tus").c_str(), {{"drop", true}})}),
         nullptr, true, "Création de l'upload tus impossible : …", "tus : POST session -> …"},
        {"quota",
         json::array(),
         {{"upload_max_size", 2}},
         true,
         "Le serveur a refusé l'upload (HTTP 413 Payload Too Large). Vérifiez le quota et "
         "media_uploader_enabled.",
         "tus : POST create -> HTTP 413 Payload Too Large"},
        {"no location",
         json::array({at((uploader + "/tus").c_str(), {{"status", 201}, {"body", ""}})}), nullptr,
         true, "Réponse tus sans en-tête Location.", "tus : POST create -> HTTP 201 Created"},
        {"patch refused",
         json::array({{{"method", "PATCH"},
                       {"path_prefix", uploader + "/tus/"},
                       {"status", 500},
                       {"body", "x"}}}),
         nullptr, true, "Transfert du fichier refusé (HTTP 500 Internal Server Error).",
         "tus : PATCH -> HTTP 500 Internal Server Error"},
        {"patch dropped midway",
         json::array({{{"method", "PATCH"},
                       {"path_prefix", uploader + "/tus/"},
                       {"drop_after_bytes", 1000}}}),
         nullptr, true, "Transfert du fichier échoué : …", "tus : POST create -> HTTP 201 Created"},
        {"representation request", json::array({at("/service.php/Edit", graphql_error)}), nullptr,
         true, "Création de la représentation pour « X-1 » échouée : boom",
         "tus : terminé, media_ref = /…"},
        {"representation errors",
         json::array({at(
             "/service.php/Edit",
             {{"status", 200},
              {"body",
               R"({"data":{"add":{"id":[],"errors":[{"message":"No media was specified"},{"message":"x"}]}}})"}})}),
         nullptr, true, "Création de la représentation pour « X-1 » : No media was specified ; x",
         "GraphQL Edit : HTTP 200 OK"},
        {"representation without id",
         json::array(
             {at("/service.php/Edit",
                 {{"status", 200}, {"body", R"({"data":{"add":{"id":"12","errors":[]}}})"}})}),
         nullptr, true, "Création de la représentation pour « X-1 » : aucun identifiant retourné.",
         "GraphQL Edit : HTTP 200 OK"},
    };
    const std::string data(5000, 'd');
    testing::for_each_case(cases, [&](const FailureCase& c) {
        SCOPED_TRACE(c.name);
        sim.control("POST", "/__sim/reset");
        if (c.object_exists)
            sim.control("POST", "/__sim/store/objects", {{"idno", "X-1"}, {"type", "image"}});
        if (!c.config.is_null()) sim.config(c.config);
        if (!c.faults.empty()) sim.fault(c.faults);
        LogCapture log;
        const auto result = backend()->upload("X-1", "x.jpg", bytes_of(data));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(testing::matches_message(result.error(), c.error)) << result.error();
        const auto messages = log.messages();
        EXPECT_TRUE(testing::has_message(messages, c.log)) << "no log line like: " << c.log << "\n"
                                                           << log.text();
    });
}

TEST_F(GraphqlBackendTest, TransferEndsThatNeverFailTheUpload) {
    const std::string uploader = "/index.php/batch/MediaUploader";
    struct Case {
        std::string name;
        json fault;
        std::string log;  // prefix of the expected line
        bool fallback;
    };
    const Case cases[] = {
        {"completion dropped",
         {{"path", uploader + "/complete"}, {"drop", true}},
         "tus : POST complete -> ",
         false},
        {"completion refused",
         {{"path", uploader + "/complete"}, {"status", 500}, {"body", "x"}},
         "tus : POST complete -> 500 Internal Server Error",
         false},
        {"recent dropped",
         {{"path", uploader + "/recent"}, {"drop", true}},
         "tus : action recent injoignable (",
         true},
        {"recent without the file",
         {{"path", uploader + "/recent"}, {"status", 200}, {"body", R"({"ok":0,"recent":[]})"}},
         "tus : chemin absolu introuvable dans recent, repli sur ~login/fichier",
         true},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        sim.control("POST", "/__sim/reset");
        sim.fault(c.fault);
        LogCapture log;
        const auto result = backend()->upload("Y-2", "scan.pdf", bytes_of("%PDF"));
        ASSERT_TRUE(result.has_value()) << result.error();
        const std::string text = log.text();
        EXPECT_NE(text.find(c.log), std::string::npos) << text;
        const std::string media = sim.store()["representations"][0]["media"];
        if (c.fallback) {
            EXPECT_TRUE(
                std::regex_match(media, std::regex(R"(~webservices/\d+_[0-9a-f]{12}_scan\.pdf)")))
                << media;
            EXPECT_NE(text.find("tus : terminé, media_ref = ~webservices/"), std::string::npos);
        } else {
            EXPECT_TRUE(media.starts_with("/")) << media;
        }
    });
}

TEST_F(GraphqlBackendTest, RelativeLocationGoesToTheOriginOfTheBase) {
    sim.config({{"tus_location", "relative"}});
    auto result = backend("image", "/index.php")->upload("Z-3", "z.png", bytes_of("png"));
    ASSERT_TRUE(result.has_value()) << result.error();
    const json requests = sim.requests();
    const auto patch =
        std::ranges::find_if(requests, [](const json& r) { return r["method"] == "PATCH"; });
    ASSERT_NE(patch, requests.end());
    EXPECT_TRUE(
        (*patch)["path"].get<std::string>().starts_with("/index.php/batch/MediaUploader/tus/"));
}

TEST_F(GraphqlBackendTest, EmptyObjectTypeNamesNoType) {
    auto result = backend("  ")->upload("T-1", "t.png", bytes_of("png"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Création de l'objet « T-1 » : A valid type must be specified");
    const json requests = sim.requests();
    const std::string mutation = requests[2]["body_text"];
    EXPECT_NE(mutation.find(R"(add(table: \"ca_objects\", idno: \"T-1\")"), std::string::npos)
        << mutation;
    // Nothing was sent to the media uploader.
    for (const auto& request : requests) {
        EXPECT_FALSE(request["path"].get<std::string>().starts_with("/index.php"))
            << request["path"];
    }
}

TEST_F(GraphqlBackendTest, OnlyAnObjectOfTheExactNumberTakesTheFile) {
    // The server's search ignores case and accents and reads "%" as a wildcard.
    struct Case {
        std::string name;
        std::vector<std::string> held;  // the server's objects, in the order of their ids
        std::string idno;
        std::optional<std::size_t> attached_to;  // index in `held`; nullopt when refused
        std::string error;
    };
    const Case cases[] = {
        {"exact", {"A-1"}, "A-1", 0, ""},
        {"the exact one among near twins", {"vtr-c1", "VTR-C1"}, "VTR-C1", 1, ""},
        {"accents",
         {"Écu"},
         "ECU",
         std::nullopt,
         "Aucun objet ne porte exactement le numéro « ECU » sur le serveur, qui trouve à sa place "
         ": « Écu ». Renommez le fichier avec le numéro exact ; rien n'a été créé ni envoyé."},
        {"a wildcard",
         {"VTR-E1", "VTR-E2"},
         "VTR-E%",
         std::nullopt,
         "Aucun objet ne porte exactement le numéro « VTR-E% » sur le serveur, qui trouve à sa "
         "place : « VTR-E1 », « VTR-E2 ». Renommez le fichier avec le numéro exact ; rien n'a été "
         "créé ni envoyé."},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        sim.control("POST", "/__sim/reset");
        std::vector<std::int64_t> ids;
        for (const std::string& idno : c.held) {
            ids.push_back(sim.control("POST", "/__sim/store/objects",
                                      {{"idno", idno}, {"type", "image"}})["id"]);
        }
        const auto result = backend()->upload(c.idno, "f.jpg", bytes_of("jpeg"));
        const json store = sim.store();
        EXPECT_EQ(store["objects"].size(), c.held.size()) << "an object was created";
        if (c.attached_to) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_FALSE(result->object_created);
            EXPECT_EQ(result->object_id, ids[*c.attached_to]);
            EXPECT_EQ(store["representations"][0]["object_id"], ids[*c.attached_to]);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
            EXPECT_TRUE(store["representations"].empty());
            for (const std::string& line : sim.request_lines()) {
                EXPECT_FALSE(line.find("/index.php/") != std::string::npos) << line;
            }
        }
    });
}

TEST_F(GraphqlBackendTest, ANumberThatNamesEveryObjectSendsNothing) {
    sim.control("POST", "/__sim/store/objects", {{"idno", "A-1"}, {"type", "image"}});
    for (const char* every : {"*", "%"}) {
        const auto result = backend()->upload(every, "f.jpg", bytes_of("jpeg"));
        ASSERT_FALSE(result.has_value()) << every;
        EXPECT_EQ(result.error(), every_object_message(every));
    }
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(GraphqlBackendTest, AHitWithoutANumericIdIsNoObject) {
    sim.fault(
        {{"path", "/service.php/Search"},
         {"status", 200},
         {"body", R"({"ok":true,"data":{"find":{"count":1,"result":[{"id":"42","idno":"S-1"}]}}})"},
         {"times", 1}});
    const auto result = backend()->upload("S-1", "s.jpg", bytes_of("jpeg"));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->object_created);
    EXPECT_EQ(sim.store()["objects"].size(), 1u);
}

TEST_F(GraphqlBackendTest, TwoUploadsOfOneNameInOneSecondKeepTheirOwnBytes) {
    // The first upload waits for its media reference while the second one goes through, so that
    // both files are on the server before the first representation is made.
    sim.fault(
        {{"path", "/index.php/batch/MediaUploader/recent"}, {"delay_ms", 1500}, {"times", 1}});
    const std::string first_data = testing::random_bytes(200 * 1024, 1);
    const std::string second_data = testing::random_bytes(200 * 1024, 2);
    testing::wait_for_next_second();  // both stored names are made within one second
    Result<UploadResult> first, second;
    std::thread first_upload(
        [&] { first = backend()->upload("N-1", "scan.jpg", bytes_of(first_data)); });
    testing::wait_until([&] {
        return std::ranges::count(sim.request_lines(),
                                  std::string("POST /index.php/batch/MediaUploader/recent")) == 1;
    });
    second = backend()->upload("N-2", "scan.jpg", bytes_of(second_data));
    first_upload.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();

    const json representations = sim.store()["representations"];
    ASSERT_EQ(representations.size(), 2u);
    for (const json& representation : representations) {
        const bool is_first = representation["object_id"] == first->object_id;
        EXPECT_EQ(representation["media_sha256"],
                  testing::sha256_hex(is_first ? first_data : second_data))
            << "the representation of " << (is_first ? "N-1" : "N-2") << " holds other bytes";
    }
}

TEST_F(GraphqlBackendTest, ARepresentationLeftWithoutItsObjectIsAFailure) {
    const std::int64_t id =
        sim.control("POST", "/__sim/store/objects", {{"idno", "D-1"}, {"type", "image"}})["id"];
    // The object is deleted while the file is on its way.
    sim.fault(
        {{"path", "/index.php/batch/MediaUploader/recent"}, {"delay_ms", 1000}, {"times", 1}});
    std::thread remover([&] {
        testing::wait_until([&] {
            return std::ranges::count(sim.request_lines(),
                                      std::string("POST /index.php/batch/MediaUploader/recent")) ==
                   1;
        });
        sim.control("DELETE", "/__sim/store/objects/" + std::to_string(id));
    });
    const auto result = backend()->upload("D-1", "d.jpg", bytes_of("jpeg"));
    remover.join();
    ASSERT_FALSE(result.has_value());
    const json representations = sim.store()["representations"];
    ASSERT_EQ(representations.size(), 1u);
    EXPECT_EQ(result.error(),
              "Création de la représentation pour « D-1 » incomplète (représentation #" +
                  std::to_string(representations[0]["id"].get<std::int64_t>()) +
                  ") : Related record ca_objects " + std::to_string(id) + " does not exist");
}

TEST_F(GraphqlBackendTest, EmptyRepresentationTypeNamesNoType) {
    auto created = GraphqlV2Backend::create({sim.url(), "webservices", password, "image", " ", ""});
    ASSERT_TRUE(created.has_value());
    (void)(*created)->upload("R-1", "r.png", bytes_of("png"));
    const json requests = sim.requests();
    ASSERT_FALSE(requests.empty());
    const json last = json::parse(requests.back()["body_text"].get<std::string>());
    EXPECT_TRUE(last["query"].get<std::string>().starts_with(
        R"(mutation { add(table: "ca_object_representations", bundles: [{ name: "preferred_labels")"))
        << last["query"];
}

TEST_F(GraphqlBackendTest, AnEmptyTokenIsAToken) {
    sim.fault({{"path", "/service.php/Auth"},
               {"status", 200},
               {"body", R"({"ok":true,"data":{"login":{"jwt":"","refresh":null,"user":null}}})"},
               {"times", 1}});
    auto client = CaClient::create({sim.url(), "webservices", password, "", "", ""});
    ASSERT_TRUE(client.has_value());
    const auto login = client->login();
    ASSERT_TRUE(login.has_value()) << login.error();
    EXPECT_EQ(login->token, "");
    EXPECT_EQ(login->display_name, "webservices");
}

TEST(GraphqlTls, AnUntrustedCertificateIsRefused) {
    testing::TempDir dir;
    SimServer tls("graphql", testing::self_signed_tls_options(dir.path()));
    ASSERT_TRUE(tls.url().starts_with("https://"));
    auto backend =
        GraphqlV2Backend::create({tls.url(), "webservices", "webservices-pw", "", "", ""});
    ASSERT_TRUE(backend.has_value());
    const auto name = (*backend)->login();
    ASSERT_FALSE(name.has_value());
    EXPECT_TRUE(name.error().starts_with("Authentification échouée : Connexion impossible à " +
                                         tls.url() + " : "))
        << name.error();
    EXPECT_NE(name.error().find("certificate"), std::string::npos) << name.error();
}

}  // namespace
}  // namespace vantra::graphql
