// The JSON API v1.7 upload end to end: the simulated server for the API and a real sshd on the
// same loopback address for the staging, as on a real installation.

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <thread>

#include "common/base64.hpp"
#include "jsonapi/json_v17_backend.hpp"
#include "sim_server.hpp"
#include "sshd_server.hpp"
#include "test_support.hpp"

namespace vantra::jsonapi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::SimServer;
using testing::SshdServer;

using testing::bytes_of;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The simulated server of the instance whose SSH server is `sshd`.
class JsonV17UploadTest : public ::testing::Test {
  protected:
    void SetUp() override { home.write_known_hosts(sshd.known_hosts_line() + "\n"); }

    std::unique_ptr<JsonV17Backend> backend(const SimServer& server,
                                            const std::string& object_type = "image",
                                            const std::string& import_path = "") {
        auto created =
            JsonV17Backend::create({server.url(), SshdServer::user(), SshdServer::password(),
                                    object_type, "", import_path});
        EXPECT_TRUE(created.has_value());
        return std::move(*created);
    }

    // Nothing secret reached the log.
    static void expect_no_secret(const std::string& log) {
        EXPECT_EQ(log.find(SshdServer::password()), std::string::npos);
        EXPECT_EQ(log.find(base64_encode(SshdServer::user() + ":" + SshdServer::password())),
                  std::string::npos);
    }

    testing::TemporaryHome home;
    SshdServer sshd;
    SimServer sim{"json", testing::json_sim_options(sshd), sshd.address()};
};

TEST_F(JsonV17UploadTest, StagesCreatesAndRemoves) {
    struct Case {
        std::string idno;
        std::string import_path;
        bool through_alias;
    };
    const Case cases[] = {{"I-1", "", false}, {"I-2", " /srv/import/ ", true}};
    const std::string data = testing::random_bytes(700 * 1024 + 3, 11);
    const fs::path account = fs::canonical(sshd.home());
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.idno);
        sim.control("DELETE", "/__sim/requests");
        const std::string log_before = sshd.log();
        LogCapture log;

        const auto result = backend(sim, "image", c.import_path)
                                ->upload(c.idno, "Photo été 01.JPG", bytes_of(data));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->idno, c.idno);
        EXPECT_TRUE(result->object_created);
        EXPECT_EQ(result->representation_id, 0);
        EXPECT_EQ(result->version, CaVersion::json_v17);
        EXPECT_EQ(result->editor_url, sim.url() +
                                          "/index.php/editor/objects/ObjectEditor/Edit/object_id/" +
                                          std::to_string(result->object_id));

        // The server created the object with the staged file as its representation, byte for byte.
        const json store = sim.store();
        const json& object = store["objects"].back();
        EXPECT_EQ(object["id"], result->object_id);
        EXPECT_EQ(object["idno"], c.idno);
        EXPECT_EQ(object["type"], "image");
        const json& representation = store["representations"].back();
        EXPECT_EQ(representation["object_id"], result->object_id);
        EXPECT_EQ(representation["primary"], true);
        EXPECT_EQ(representation["type"], "front");
        EXPECT_EQ(representation["size"], data.size());
        EXPECT_EQ(representation["sha256"], testing::sha256_hex(data));
        const std::string media = representation["media"].get<std::string>();
        std::smatch name;
        const std::string pattern =
            c.through_alias ? "^/srv/import/(\\d+_[0-9a-f]{12}_Photo__t__01\\.JPG)$"
                            : "^" + account.string() + "/(\\d+_[0-9a-f]{12}_Photo__t__01\\.JPG)$";
        ASSERT_TRUE(std::regex_match(media, name, std::regex(pattern))) << media;
        const std::string staged = (account / name[1].str()).string();

        // Then the staged copy went: the account's directory is empty again.
        EXPECT_TRUE(fs::is_empty(sshd.home()));
        EXPECT_EQ(sim.request_lines(),
                  (std::vector<std::string>{"GET /service.php/item/ca_objects/id/" + c.idno,
                                            "PUT /service.php/item/ca_objects"}));
        EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                      "JSON v1 item/ca_objects/id/" + c.idno + " : HTTP 200 OK",
                                      "SFTP : déposé " + name[1].str() + " -> " + staged,
                                      "JSON v1 item/ca_objects : HTTP 200 OK"}));
        // One SSH connection for the staging and the removal.
        EXPECT_EQ(count_of(sshd.log().substr(log_before.size()), "Accepted password for"), 1u);
        expect_no_secret(log.text());
    });
}

TEST_F(JsonV17UploadTest, TwoUploadsOfOneNameInOneSecondKeepTheirOwnBytes) {
    // The first creation waits on the server while the second upload stages, creates and cleans
    // up: the staged files of both are on the server at the same time.
    sim.fault({{"method", "PUT"},
               {"path", "/service.php/item/ca_objects"},
               {"delay_ms", 1500},
               {"times", 1}});
    const std::string first_data = testing::random_bytes(100 * 1024, 1);
    const std::string second_data = testing::random_bytes(100 * 1024, 2);
    testing::wait_for_next_second();  // both stored names are made within one second
    Result<UploadResult> first, second;
    std::thread first_upload(
        [&] { first = backend(sim)->upload("N-1", "scan.jpg", bytes_of(first_data)); });
    testing::wait_until([&] {
        return std::ranges::count(sim.request_lines(),
                                  std::string("PUT /service.php/item/ca_objects")) == 1;
    });
    second = backend(sim)->upload("N-2", "scan.jpg", bytes_of(second_data));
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
    EXPECT_TRUE(fs::is_empty(sshd.home()));
}

TEST_F(JsonV17UploadTest, FailedCreationStillRemovesTheStagedFile) {
    struct Case {
        const char* name;
        std::string object_type;
        json fault;  // on the PUT
        std::string error;
    };
    const Case cases[] = {
        {"refused by the server", "no_such_type", nullptr,
         "Création de l'objet « I-3 » échouée : A valid type must be specified"},
        {"answer without number",
         "image",
         {{"status", 200}, {"body", R"({"ok":true})"}},
         "Création de l'objet « I-3 » : aucun identifiant retourné."},
        {"answer lost",
         "image",
         {{"drop", true}},
         "Création de l'objet « I-3 » échouée : Connexion impossible à " + sim.url() + " : "},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        if (!c.fault.is_null()) {
            json fault = c.fault;
            fault["method"] = "PUT";
            fault["path"] = "/service.php/item/ca_objects";
            sim.fault(fault);
        }
        LogCapture log;
        const auto result =
            backend(sim, c.object_type)->upload("I-3", "I-3.pdf", bytes_of("%PDF-1.4"));
        sim.control("DELETE", "/__sim/faults");
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        EXPECT_TRUE(fs::is_empty(sshd.home()));
        EXPECT_EQ(log.text().find("Nettoyage"), std::string::npos);
        EXPECT_NE(log.text().find("SFTP : déposé "), std::string::npos);
    });
    EXPECT_TRUE(sim.store()["representations"].empty());
}

TEST_F(JsonV17UploadTest, FailedRemovalLeavesTheResultAlone) {
    SshdServer strict({.sftp_flags = "-P remove"});
    home.write_known_hosts(strict.known_hosts_line() + "\n");
    SimServer server("json", testing::json_sim_options(strict), strict.address());
    LogCapture log;
    const auto result = backend(server)->upload("I-4", "I-4.png", bytes_of("png bytes"));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->object_created);
    EXPECT_EQ(server.store()["objects"].size(), 1u);

    const std::string staged = server.store()["representations"][0]["path"].get<std::string>();
    EXPECT_TRUE(fs::exists(staged));
    const std::vector<std::string> messages = log.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Nettoyage SFTP de " + staged + " : Suppression de « " + staged +
                                   " » sur le serveur impossible : SFTP server: Permission denied");
}

TEST_F(JsonV17UploadTest, AnExistingObjectIsRefusedBeforeAnythingIsStaged) {
    const json existing = sim.control("POST", "/__sim/store/objects", {{"idno", "I-5"}});
    const std::string id = std::to_string(existing["id"].get<int>());
    struct Case {
        const char* shape;
        json fault;  // an answer the simulator does not give by itself
    };
    const Case cases[] = {
        {"default", nullptr},
        {"integer_id", nullptr},
        {"edit", nullptr},
        {"default",
         {{"status", 200},
          {"body", R"({"ok":true,"intrinsic":{"object_id":")" + id + R"(","idno":"I-5"}})"}}},
    };
    const std::string log_before = sshd.log();
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.shape + std::string(c.fault.is_null() ? "" : " (intrinsic only)"));
        sim.config({{"json_item_shape", c.shape}});
        if (!c.fault.is_null()) {
            json fault = c.fault;
            fault["path"] = "/service.php/item/ca_objects/id/I-5";
            fault["times"] = 1;
            sim.fault(fault);
        }
        sim.control("DELETE", "/__sim/requests");
        const auto result = backend(sim)->upload("I-5", "I-5.jpg", bytes_of("jpeg"));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  "L'objet « I-5 » (#" + id +
                      ") existe déjà : l'ajout de média à un objet existant n'est pas "
                      "supporté par l'API CollectiveAccess v1.7.");
        EXPECT_EQ(sim.request_lines(),
                  std::vector<std::string>{"GET /service.php/item/ca_objects/id/I-5"});
    });
    // No SSH connection was made.
    EXPECT_EQ(sshd.log(), log_before);
    EXPECT_EQ(sim.store()["objects"].size(), 1u);
}

TEST_F(JsonV17UploadTest, StagingFailuresStopTheUpload) {
    // An unknown host key, then a host with no SSH server at all.
    home.write_known_hosts("");
    const std::string log_before = sshd.log();
    const auto unknown = backend(sim)->upload("I-6", "I-6.jpg", bytes_of("jpeg"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "Clé d'hôte SFTP inconnue pour " + sshd.address() +
                                   ":22 : ajoutez la clé du serveur au fichier known_hosts.");
    EXPECT_EQ(sshd.log().substr(log_before.size()).find("password for"), std::string::npos);

    // Once the key is known, the same upload goes through.
    home.write_known_hosts(sshd.known_hosts_line() + "\n");
    const auto known = backend(sim)->upload("I-6", "I-6.jpg", bytes_of("jpeg"));
    EXPECT_TRUE(known.has_value()) << known.error();

    const std::string elsewhere = testing::free_loopback_address(22);
    SimServer no_ssh("json", testing::json_sim_options(sshd), elsewhere);
    const auto refused = backend(no_ssh)->upload("I-7", "I-7.jpg", bytes_of("jpeg"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "Connexion SFTP à " + elsewhere + ":22 impossible : Connection refused");
    EXPECT_EQ(no_ssh.request_lines(),
              std::vector<std::string>{"GET /service.php/item/ca_objects/id/I-7"});

    // A lookup that fails stops before any staging.
    sim.fault({{"path", "/service.php/item/ca_objects/id/I-8"},
               {"status", 200},
               {"body", R"({"ok":false,"errors":["Access denied"]})"}});
    const auto denied = backend(sim)->upload("I-8", "I-8.jpg", bytes_of("jpeg"));
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), "Recherche de l'objet « I-8 » échouée : Access denied");
    EXPECT_TRUE(fs::is_empty(sshd.home()));
}

// Slow by nature: the limit on reaching the SSH server is 20 seconds.
TEST(JsonV17UploadTimeout, SilentSshServerIsGivenUpAfterTheLimit) {
    testing::TemporaryHome home;
    const std::string address = testing::free_loopback_address(22);
    testing::SilentListener silent(address, 22, true);
    SimServer sim("json", {}, address);
    auto backend =
        JsonV17Backend::create({sim.url(), "webservices", "webservices-pw", "image", "", ""});
    ASSERT_TRUE(backend.has_value());
    const auto result = (*backend)->upload("I-9", "I-9.jpg", bytes_of("jpeg"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Connexion SFTP à " + address + ":22 expirée.");
    EXPECT_EQ(sim.request_lines(),
              std::vector<std::string>{"GET /service.php/item/ca_objects/id/I-9"});
}

}  // namespace
}  // namespace vantra::jsonapi
