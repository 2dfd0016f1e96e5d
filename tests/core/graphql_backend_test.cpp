// The GraphQL v2 dialect against the simulated server: the objects of a number with what they
// hold, the login kept and renewed only when the server says so, the media uploader's transfer
// in acknowledged parts that resumes after a cut, the records, and the type lists.

#include <gtest/gtest.h>

#include <regex>

#include "common/base64.hpp"
#include "graphql/graphql_v2_backend.hpp"
#include "graphql/media_rules.hpp"
#include "sim_server.hpp"
#include "test_support.hpp"

namespace vantra::graphql {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::SimServer;

// Tests drive GraphqlV2Backend against a SimServer running the "graphql" dialect, shaping the
// server through control, config and fault calls and checking both returned results and the
// requests the server recorded. The fixture builds a fresh backend on each call and can seed
// objects straight into the store. The free function send runs one upload and gathers what its
// callbacks report. The same password is given to the server at startup and to every account, so
// each login succeeds only if those characters reach the server unchanged.
const std::string password = "pw-\"q\\b\nl\rr";  // every character that esc() changes

// Each test gets its own simulated server; sim is declared last but is only used from method
// bodies, so it is ready before backend() or object_with() first run.
class GraphqlBackendTest : public ::testing::Test {
  protected:
    // Every call makes a new backend, so each one logs in again; tests that count logins keep a
    // single instance instead.
    std::unique_ptr<GraphqlV2Backend> backend(const std::string& object_type = "image",
                                              const std::string& url_suffix = "") {
        // Three attempts 10 ms apart keep retried failures fast; the representation type " front "
        // is padded, and the attach mutation below shows it sent as "front".
        auto created = GraphqlV2Backend::create(
            testing::account(sim.url() + url_suffix, "webservices", password, object_type,
                             " front "),
            {.retry = {.attempts = 3, .first_delay = std::chrono::milliseconds(10)}});
        EXPECT_TRUE(created.has_value());
        return std::move(*created);
    }

    // An object made directly in the store, with representations of the given contents.
    std::int64_t object_with(const std::string& idno, const std::vector<std::string>& contents) {
        // The store assigns the id and returns it in the control response; no GraphQL request is
        // made, so these calls never appear among the backend's requests.
        const auto id =
            sim.control("POST", "/__sim/store/objects", {{"idno", idno}, {"type", "image"}})
                .at("id")
                .get<std::int64_t>();
        // One representation per entry of contents, so an empty vector gives an object with none;
        // bytes go base64-encoded because the control body is JSON.
        for (const std::string& content : contents) {
            sim.control("POST", "/__sim/store/representations",
                        {{"object_id", id}, {"bytes_base64", base64_encode(content)}});
        }
        return id;
    }

    SimServer sim{"graphql", {"--password", password}};
};

// Sends `content` as the file `name` and answers where it is, recording the offsets that the
// server acknowledged.
struct Sent {
    // Starts as an internal failure so that a Sent always holds a result, even before send_media
    // has filled it.
    Result<StoredMedia> media = fail(FailureKind::internal, {});
    // The first argument of each bytes_sent call, in call order; the total passed as the second
    // argument is ignored.
    std::vector<std::uint64_t> acknowledged;
    // Every state reported by transfer_started; it stays empty when an existing upload is taken up
    // again rather than created.
    std::vector<TransferState> transfers;
};

// transfer is taken by reference and updated by the backend, so a caller can keep it and hand it
// to a later send to resume.
Sent send(GraphqlV2Backend& backend, const std::string& content, TransferState& transfer,
          const std::string& name = "scan.tif") {
    Sent sent;
    MemorySource source(testing::bytes_of(content));
    sent.media = backend.send_media(
        name, source, transfer,
        {.bytes_sent = [&](std::uint64_t done,
                           std::uint64_t) { sent.acknowledged.push_back(done); },
         .transfer_started = [&](const TransferState& t) { sent.transfers.push_back(t); }});
    return sent;
}

TEST_F(GraphqlBackendTest, FindsTheObjectsOfANumberWithWhatTheyHold) {
    const std::string recto = testing::media_bytes("jpeg", 500, 1);
    const std::string verso = testing::media_bytes("jpeg", 500, 2);
    // Two objects share the number 2019.1 and a third shares it before being deleted; 2019.10
    // checks that the match is exact and not a prefix.
    const auto first = object_with("2019.1", {recto, verso});
    const auto twin = object_with("2019.1", {});
    object_with("2019.10", {recto});
    const auto deleted = object_with("2019.1", {recto});
    sim.control("DELETE", "/__sim/store/objects/" + std::to_string(deleted));

    const auto found = backend()->find_objects("2019.1");
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->size(), 2u);  // the deleted one is not found
    // The results come back in creation order: first, then twin.
    EXPECT_EQ((*found)[0].id, first);
    EXPECT_EQ((*found)[1].id, twin);
    // holds is checked against the MD5 hex of the content, which the store lists among the
    // requested bundles.
    EXPECT_TRUE((*found)[0].holds(testing::md5_hex(verso)));
    EXPECT_FALSE((*found)[1].holds(testing::md5_hex(verso)));
    EXPECT_EQ((*found)[0].representations.size(), 2u);

    // The search text, word for word, with the bundles that list the representations.
    const json requests = sim.requests();
    // The search is the last request made, so back() is its body; the query text must match
    // character for character.
    EXPECT_EQ(json::parse(requests.back()["body_text"].get<std::string>())["query"],
              R"(query { find(table: "ca_objects", criteria: [{ name: "ca_objects.idno", )"
              R"(operator: EQ, value: "2019.1" }], bundles: )"
              R"(["ca_object_representations.representation_id", )"
              R"("ca_object_representations.md5", "ca_object_representations.original_filename"])"
              R"() { count, result { id, idno, bundles { code, values { value } } } } })");

    // Numbers the server takes for others, or for every object, are refused.
    object_with("Écu", {});
    // The store holds only "Écu"; a search for "ECU" that the server answers with it is refused as
    // invalid input, naming both numbers.
    const auto near = backend()->find_objects("ECU");
    ASSERT_FALSE(near.has_value());
    EXPECT_EQ(near.error().kind, FailureKind::invalid_input);
    EXPECT_EQ(testing::message_of(near.error()),
              "Aucun objet ne porte exactement le numéro « ECU » sur le serveur, qui trouve à sa "
              "place : « Écu ». Renommez le fichier avec le numéro exact ; rien n'a été créé ni "
              "envoyé.");
    // A pattern the server would match against every object is refused the same way, instead of
    // returning the whole table.
    const auto every = backend()->find_objects("%%");
    ASSERT_FALSE(every.has_value());
    EXPECT_EQ(every.error().kind, FailureKind::invalid_input);
    // A number with no object gives an empty list, not a failure.
    EXPECT_TRUE(backend()->find_objects("absent")->empty());
}

TEST_F(GraphqlBackendTest, PartsAcknowledgedOneByOneAndNoRedirectFollowedAfterTheLogin) {
    // 3 MiB plus 5 bytes gives four parts: three full ones of 1048576 bytes and a last one of 5,
    // ending at 3145733.
    const std::string content = testing::media_bytes("tiff", 3 * 1024 * 1024 + 5, 3);
    TransferState transfer;
    const auto made = backend();
    const Sent sent = send(*made, content, transfer);
    ASSERT_TRUE(sent.media.has_value()) << sent.media.error();
    // Parts of 1 MiB, each counted once the server acknowledged it.
    EXPECT_EQ(sent.acknowledged,
              (std::vector<std::uint64_t>{1048576, 2097152, 3145728, content.size()}));
    // One upload is created, and the state reported when it started equals the final one, so
    // nothing about it changed during the parts.
    ASSERT_EQ(sent.transfers.size(), 1u);
    EXPECT_EQ(sent.transfers[0], transfer);
    const json uploads = sim.control("GET", "/__sim/uploads");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["bytes_received"], content.size());
    EXPECT_TRUE(uploads[0]["complete"].get<bool>());

    const json requests = sim.requests();
    std::vector<std::string> lines = testing::request_lines(requests);
    // PATCH paths carry the upload's own address, which differs per run, so they are reduced to
    // the method before comparing.
    for (std::string& line : lines) {
        if (line.starts_with("PATCH ")) line = "PATCH";
    }
    // The login's redirect to the dashboard is not followed: the cookie is good at the 302.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "GET /index.php/system/auth/login", "POST /index.php/system/Auth/DoLogin",
                         "POST /index.php/batch/MediaUploader/session",
                         "POST /index.php/batch/MediaUploader/tus", "PATCH", "PATCH", "PATCH",
                         "PATCH", "POST /index.php/batch/MediaUploader/complete",
                         "POST /index.php/batch/MediaUploader/recent"}));
    // Requests 4 to 7 are the four PATCHes; each starts where the previous acknowledgement ended:
    // 0, 1048576, 2097152, 3145728.
    for (std::size_t i = 4; i < 8; ++i) {
        EXPECT_EQ(testing::request_header(requests[i], "Upload-Offset"),
                  std::to_string((i - 4) * 1048576));
    }
    // Request 3 is the POST that creates the upload; its session key and metadata must be the ones
    // kept in the transfer state.
    const std::string key = testing::request_header(requests[3], "x-session-key");
    EXPECT_EQ(transfer.session_key, key);
    EXPECT_EQ(testing::request_header(requests[3], "Upload-Metadata"),
              upload_metadata(transfer.stored_name, key));
    // The stored name is a number, twelve hex digits and the original file name, joined by
    // underscores.
    EXPECT_TRUE(std::regex_match(transfer.stored_name, std::regex(R"(\d+_[0-9a-f]{12}_scan\.tif)")))
        << transfer.stored_name;
    // The reference sits under the login's own folder, /~webservices/, followed by the stored
    // name.
    EXPECT_TRUE(sent.media->reference.ends_with("/~webservices/" + transfer.stored_name));
}

TEST_F(GraphqlBackendTest, ACutTransferResumesAndTheServerGetsEachByteOnce) {
    // 4 MiB splits into exactly four full parts, so the last acknowledged offset is 4194304.
    const std::string content = testing::media_bytes("tiff", 4 * 1024 * 1024, 4);
    // The third part is cut halfway; the transfer asks the server where it stands (HEAD) and
    // goes on from there, never from 0.
    sim.fault({{"method", "PATCH"},
               {"path_prefix", "/index.php/batch/MediaUploader/tus/"},
               {"delay_ms", 1},
               {"times", 2}});
    sim.fault({{"method", "PATCH"},
               {"path_prefix", "/index.php/batch/MediaUploader/tus/"},
               {"drop_after_bytes", 500000},
               {"times", 1}});
    TransferState transfer;
    const Sent sent = send(*backend(), content, transfer);
    ASSERT_TRUE(sent.media.has_value()) << sent.media.error();
    const json uploads = sim.control("GET", "/__sim/uploads");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["bytes_received"], content.size());
    EXPECT_FALSE(uploads[0]["ruined"].get<bool>());
    const json requests = sim.requests();
    // Exactly one HEAD means the cut was recovered with a single query for the offset and no
    // further ones.
    const auto heads = std::ranges::count_if(
        requests, [](const json& request) { return request["method"] == "HEAD"; });
    EXPECT_EQ(heads, 1);
    for (const json& request : requests) {
        if (request["method"] == "HEAD") {
            // The HEAD must carry the same session key as the upload, otherwise the server would
            // not reveal its offset.
            EXPECT_EQ(testing::request_header(request, "x-session-key"), transfer.session_key);
        }
    }
    // The offsets only grow, and the last one is the whole file.
    EXPECT_TRUE(std::ranges::is_sorted(sent.acknowledged));
    EXPECT_EQ(sent.acknowledged.back(), content.size());
    const std::string stored = sent.media->reference;
    // The stored file is read back byte for byte, which fails if a resumed part overlapped or
    // skipped data.
    EXPECT_TRUE(testing::read_file(stored) == content) << "the stored file differs";
}

TEST_F(GraphqlBackendTest, AnUploadOfAnEarlierRunResumesOrStartsAgainWhenItIsGone) {
    const std::string content = testing::media_bytes("tiff", 3 * 1024 * 1024, 5);
    // An earlier run stopped after its first part: its state is what the history kept.
    sim.fault({{"method", "PATCH"},
               {"path_prefix", "/index.php/batch/MediaUploader/tus/"},
               {"delay_ms", 1},
               {"times", 1}});
    sim.fault({{"method", "PATCH"},
               {"path_prefix", "/index.php/batch/MediaUploader/tus/"},
               {"drop", true}});
    TransferState kept;
    const Sent cut = send(*backend(), content, kept);
    ASSERT_FALSE(cut.media.has_value());
    // Once the retries are spent the failure is reported as unreachable, but the state saved so
    // far stays in kept.
    EXPECT_EQ(cut.media.error().kind, FailureKind::unreachable);
    ASSERT_FALSE(kept.empty());
    // Removing all faults lets the next runs reach the server normally.
    sim.control("DELETE", "/__sim/faults");

    // A new backend (a new run, a new web login) takes the same upload up again.
    TransferState resumed = kept;
    // A copy is sent so kept stays untouched for the expiry case below.
    const Sent next = send(*backend(), content, resumed);
    ASSERT_TRUE(next.media.has_value()) << next.media.error();
    EXPECT_EQ(resumed, kept);
    EXPECT_TRUE(next.transfers.empty());  // no new upload
    // Resuming from 1048576, the first new acknowledgement is the end of the second part, 2097152.
    EXPECT_EQ(next.acknowledged.front(), 2u * 1048576);
    json uploads = sim.control("GET", "/__sim/uploads");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["bytes_received"], content.size());

    // An upload the server no longer keeps (a day later) gives way to a new one.
    TransferState expired = kept;
    // 90000 seconds is 25 hours, past the time the server keeps an unfinished upload.
    sim.control("POST", "/__sim/clock", {{"advance_s", 90000}});
    const Sent again = send(*backend(), content, expired);
    ASSERT_TRUE(again.media.has_value()) << again.media.error();
    // A new upload gets a new address, and transfer_started reports it once.
    EXPECT_NE(expired.address, kept.address);
    EXPECT_EQ(again.transfers.size(), 1u);
}

TEST_F(GraphqlBackendTest, OneLoginKeptUntilTheServerSaysItHasExpired) {
    const auto made = backend();
    // Each round sends one file and runs one search, exercising both the upload and the service
    // login.
    const auto send_one = [&](unsigned seed) {
        TransferState transfer;
        const Sent sent = send(*made, testing::media_bytes("jpeg", 400, seed), transfer);
        EXPECT_TRUE(sent.media.has_value()) << sent.media.error();
        EXPECT_TRUE(made->find_objects("K-1").has_value());
    };
    for (unsigned seed = 1; seed <= 3; ++seed) send_one(seed);
    EXPECT_EQ(made->service_logins(), 1);
    EXPECT_EQ(made->web_logins(), 1);

    // Ten minutes later the access token has expired: it is renewed, the user not logged in again.
    sim.control("DELETE", "/__sim/requests");
    // 601 seconds is one past ten minutes, enough to expire the access token but not the refresh
    // token.
    sim.control("POST", "/__sim/clock", {{"advance_s", 601}});
    send_one(4);
    EXPECT_EQ(made->service_logins(), 1);
    EXPECT_EQ(made->web_logins(), 1);
    // Clearing the request log first makes this count only the refresh made for round four.
    const auto refreshed = std::ranges::count_if(sim.requests(), [](const json& request) {
        return request["path"] == "/service.php/Auth" &&
               request["body_text"].get<std::string>().find("refresh(") != std::string::npos;
    });
    EXPECT_EQ(refreshed, 1);

    // A day without a request: the refresh token and the web session have expired too.
    sim.control("POST", "/__sim/clock", {{"advance_s", 86401}});
    send_one(5);
    EXPECT_EQ(made->service_logins(), 2);
    EXPECT_EQ(made->web_logins(), 2);
}

TEST_F(GraphqlBackendTest, RecordsTheirTextsAndTheirRemoval) {
    const auto made = backend();
    TransferState transfer;
    const std::string content = testing::media_bytes("png", 600, 6);
    const Sent sent = send(*made, content, transfer, "Photo été 01.PNG");
    ASSERT_TRUE(sent.media.has_value()) << sent.media.error();
    // The number holds a quote, a backslash, a space and é in UTF-8, to check escaping in the
    // mutations.
    const std::string idno = "A\"1\\2 \xC3\xA9";
    const auto object = made->create_object({.idno = idno});
    ASSERT_TRUE(object.has_value()) << object.error();
    const auto representation = made->attach({.idno = idno,
                                              .object_id = *object,
                                              .media = &*sent.media,
                                              .filename = "Photo été 01.PNG"});
    ASSERT_TRUE(representation.has_value()) << representation.error();

    const json requests = sim.requests();
    // from_end 1 is the last request, the attach; 2 is the one before it, the object creation.
    const auto query_of = [&](std::size_t from_end) {
        return json::parse(
            requests[requests.size() - from_end]["body_text"].get<std::string>())["query"];
    };
    // The quote and backslash are escaped and é is passed as is; the number doubles as the
    // preferred label.
    EXPECT_EQ(query_of(2),
              R"(mutation { add(table: "ca_objects", type: "image", idno: "A\"1\\2 é", bundles: )"
              R"([{ name: "preferred_labels", value: "A\"1\\2 é" }]) { id, idno, errors { code, )"
              R"(message, bundle } } })");
    EXPECT_EQ(query_of(1),
              R"(mutation { add(table: "ca_object_representations", type: "front", bundles: [{ )"
              R"(name: "preferred_labels", value: "A\"1\\2 é" }, { name: "media", value: ")" +
                  sent.media->reference +
                  R"(" }, { name: "original_filename", value: "Photo été 01.PNG" }], )"
                  R"(relationships: [{ target: "ca_objects", targetId: )" +
                  std::to_string(*object) +
                  R"( }]) { id, idno, errors { code, message, bundle }, warnings { code, message, )"
                  R"(bundle } } })");
    // read_object answers a result holding an optional: the outer part fails on error, the inner
    // is empty when the object is gone.
    const auto read = made->read_object(*object, idno);
    ASSERT_TRUE(read.has_value() && read->has_value())
        << (read ? "" : testing::message_of(read.error()));
    EXPECT_TRUE((*read)->holds(testing::md5_hex(content)));
    EXPECT_TRUE((*read)->has_representation(*representation));

    // A second delete of the same object fails, while reading it again succeeds with nothing.
    ASSERT_TRUE(made->delete_object(*object).has_value());
    const auto gone = made->read_object(*object, idno);
    ASSERT_TRUE(gone.has_value()) << gone.error();
    EXPECT_FALSE(gone->has_value());
    EXPECT_FALSE(made->delete_object(*object).has_value());

    // A file the server's media processors do not take is refused at the attach.
    const std::string garbage = std::string("\xFF\xD8\xFF\xE0", 4) + testing::random_bytes(600, 8);
    TransferState other;
    const Sent refused_file = send(*made, garbage, other, "corrupt.jpg");
    ASSERT_TRUE(refused_file.media.has_value()) << refused_file.media.error();
    const auto second = made->create_object({.idno = "B-1"});
    ASSERT_TRUE(second.has_value());
    const auto refused = made->attach({.idno = "B-1",
                                       .object_id = *second,
                                       .media = &*refused_file.media,
                                       .filename = "corrupt.jpg"});
    ASSERT_FALSE(refused.has_value());
    // The server's error is classed as a media refusal and its own text is kept in parentheses in
    // the message.
    EXPECT_EQ(refused.error().kind, FailureKind::refused_by_server);
    EXPECT_EQ(refused.error().cause, Cause::media_refused);
    EXPECT_EQ(testing::message_of(refused.error()),
              "Création de la représentation pour « B-1 » échouée : le serveur n'accepte pas ce "
              "format de fichier (Unknown file type not accepted by media)");
}

TEST_F(GraphqlBackendTest, DisplayNameFallsBackToTheLogin) {
    // Each case pairs the user record the server returns with the expected display name: empty
    // names fall back to the login, null is skipped, and spaces are trimmed.
    const std::pair<json, std::string> cases[] = {
        {{{"id", 2}, {"fname", ""}, {"lname", ""}, {"email", "x@y"}}, "webservices"},
        {{{"id", 2}, {"fname", nullptr}, {"lname", "Dupont"}, {"email", "x@y"}}, "Dupont"},
        {{{"id", 2}, {"fname", " Jean "}, {"lname", ""}, {"email", "x@y"}}, "Jean"},
    };
    for (const auto& [user, shown] : cases) {
        sim.config({{"user", user}});
        // value_or shows a failed login as "<error>" so the mismatch names the case.
        EXPECT_EQ(backend()->login().value_or("<error>"), shown) << user.dump();
    }
    // An account without the GraphQL privilege gets a token, and nothing else.
    sim.config({{"graphql_privilege", false}});
    const auto refused = backend()->login();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FailureKind::privilege_missing);
}

TEST_F(GraphqlBackendTest, TypeLists) {
    auto objects = backend()->list_types("ca_objects");
    ASSERT_TRUE(objects.has_value()) << objects.error();
    ASSERT_FALSE(objects->empty());
    // The schema gives plural labels, so the first object type reads "Drawings".
    EXPECT_EQ(objects->front(), (TypeInfo{"drawing", "Drawings"}));

    // The representation types come from the list items: the schema answers 500 for them.
    LogCapture log;
    auto representations = backend()->list_types("ca_object_representations");
    ASSERT_TRUE(representations.has_value()) << representations.error();
    EXPECT_EQ(*representations, (std::vector<TypeInfo>{{"front", "front"}, {"back", "back"}}));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "GraphQL Auth : HTTP 200 OK", "GraphQL Schema : HTTP 500 Internal Server Error",
                  "GraphQL Schema : erreurs : Refusé par le serveur (Internal server error)",
                  "GraphQL Search : HTTP 200 OK"}));

    // An empty schema list for objects also falls back, to singular labels.
    sim.config({{"schema_types", {{"ca_objects", "empty"}}}});
    objects = backend()->list_types("ca_objects");
    ASSERT_TRUE(objects.has_value()) << objects.error();
    EXPECT_EQ(objects->front(), (TypeInfo{"drawing", "Drawing"}));

    // Both queries failing: only the list-item failure is told.
    sim.config({{"schema_types", {{"ca_objects", "error"}}}});
    // The schema errors and the search answers 500; only the search's message, with the server's
    // text, is reported.
    sim.fault({{"path", "/service.php/Search"},
               {"status", 500},
               {"body", R"({"ok":false,"errors":[{"message":"boom"}]})"}});
    EXPECT_EQ(testing::message_of(backend()->list_types("ca_objects").error()),
              "Récupération des items de la liste object_types échouée : refusé par le serveur "
              "(boom)");
    sim.control("DELETE", "/__sim/faults");
    // With an empty object_types list, the failure names the list instead of an HTTP error.
    sim.config({{"object_types", json::array()}});
    EXPECT_EQ(testing::message_of(backend()->list_types("ca_objects").error()),
              "Aucun type trouvé dans la liste « object_types » de l'instance.");
}

TEST(GraphqlTls, AnUntrustedCertificateIsRefused) {
    testing::TempDir dir;
    // The server presents a self-signed certificate, which the backend's default options do not
    // accept.
    SimServer tls("graphql", testing::self_signed_tls_options(dir.path()));
    auto made = GraphqlV2Backend::create(testing::account(tls.url()), {});
    ASSERT_TRUE(made.has_value());
    const auto refused = (*made)->login();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FailureKind::tls_refused);
    // No request is recorded, so the refusal happens before any HTTP exchange.
    EXPECT_TRUE(tls.requests().empty());
}

}  // namespace
}  // namespace vantra::graphql
