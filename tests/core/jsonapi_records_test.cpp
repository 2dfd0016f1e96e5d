// The JSON API v1.7 records: type lists, the object lookup with every shape its answer comes
// in, and the creating request written byte for byte.

#include <gtest/gtest.h>

#include "jsonapi/json_v17_backend.hpp"
#include "sim_server.hpp"
#include "test_support.hpp"

namespace vantra::jsonapi {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::SimServer;

// Every test gets a new fixture object from gtest, so each test starts with its own simulated
// server in its JSON mode and an empty request log.
class JsonV17RecordsTest : public ::testing::Test {
  protected:
    // Builds a new backend against the simulated server on each call, with fixed accepted
    // credentials; the object type defaults to "image" and an empty representation type leaves the
    // backend's own default.
    std::unique_ptr<JsonV17Backend> backend(const std::string& object_type = "image",
                                            const std::string& representation_type = "") {
        auto created =
            JsonV17Backend::create(testing::account(sim.url(), "webservices", "webservices-pw",
                                                    object_type, representation_type),
                                   {});
        // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
        // void, so a failed creation is recorded here instead of ending the test.
        EXPECT_TRUE(created.has_value());
        return std::move(*created);
    }

    // The id of the first object that the lookup finds, or nothing.
    Result<std::optional<std::int64_t>> first_found(const std::string& idno) {
        // A new backend per lookup, so nothing kept by an earlier backend can shape this answer.
        const auto found = backend()->find_objects(idno);
        // The failure is passed on unchanged so tests can check its kind, its detail and its
        // message.
        if (!found) return fail(found.error());
        // An empty list becomes a present but empty optional, which keeps "no such object" apart
        // from a failed lookup.
        if (found->empty()) return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>(found->front().id);
    }

    // The next answer to `method path`, as the server's body text.
    void answer_next(const std::string& method, const std::string& path, const std::string& body) {
        // The simulator answers only the next matching request with status 200 and this body
        // ("times" 1); any later request gets its normal behaviour.
        sim.fault(
            {{"method", method}, {"path", path}, {"status", 200}, {"body", body}, {"times", 1}});
    }

    SimServer sim{"json"};
};

TEST_F(JsonV17RecordsTest, TypeListsFromTheSimulatedServer) {
    sim.config({{"representation_types",
                 {{{"code", "front"}, {"name", "fronts"}, {"singular", "front"}},
                  {{"code", "Back"}, {"name", "Versos"}, {"singular", "Verso"}}}}});
    auto objects = backend()->list_types("ca_objects");
    ASSERT_TRUE(objects.has_value());
    std::vector<std::string> codes;
    for (const TypeInfo& type : *objects) codes.push_back(type.code);
    EXPECT_EQ(codes, (std::vector<std::string>{"audio", "document", "drawing", "image",
                                               "moving_image", "physical_object"}));
    // Each entry pairs the code with its display label, here "Drawing" for "drawing".
    EXPECT_EQ((*objects)[2], (TypeInfo{"drawing", "Drawing"}));

    // Upper-case letters come before lower-case ones in byte order.
    const auto representations = backend()->list_types("ca_object_representations");
    ASSERT_TRUE(representations.has_value());
    EXPECT_EQ(*representations, (std::vector<TypeInfo>{{"Back", "Verso"}, {"front", "front"}}));
    EXPECT_EQ(sim.requests()[1]["path"], "/service.php/model/ca_object_representations");
}

TEST_F(JsonV17RecordsTest, TypeListRules) {
    struct Case {
        const char* name;
        std::string answer;
        std::vector<TypeInfo> types;
    };
    // Results follow member keys, not codes: in the second case code "c2" would sort before "k1",
    // yet the list stays k1, k2, k3, k4. A missing, empty or non-string idno falls back to the
    // key, and a missing, empty or null label falls back to the code. The "ok" member is never a
    // type, whether true or "yes".
    const Case cases[] = {
        {"keys in byte order",
         R"({"ok":true,"2":{"type_info":{"idno":"two","display_label":"Two"}},)"
         R"("10":{"type_info":{"idno":"ten","display_label":"Ten"}},)"
         R"("1":{"type_info":{"idno":"one","display_label":"One"}}})",
         {{"one", "One"}, {"ten", "Ten"}, {"two", "Two"}}},
        {"missing or empty texts fall back",
         R"({"ok":true,"k1":{"type_info":{"idno":"","display_label":"Label"}},)"
         R"("k2":{"type_info":{"idno":"c2","display_label":""}},)"
         R"("k3":{"type_info":{"idno":7,"display_label":null}},)"
         R"("k4":{"type_info":{}}})",
         {{"k1", "Label"}, {"c2", "c2"}, {"k3", "k3"}, {"k4", "k4"}}},
        {"members without type_info are left out",
         R"({"ok":true,"a":{"other":1},"b":"text","c":{"type_info":{"idno":"c"}}})",
         {{"c", "c"}}},
        {"an empty key without idno is no type", R"({"":{"type_info":{}},"ok":"yes"})", {}},
        {"not an object", R"([{"type_info":{"idno":"x"}}])", {}},
    };
    // SCOPED_TRACE adds the case's name to every failure reported inside the lambda.
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        // The canned answer replaces what the simulator would give for this one listing.
        answer_next("GET", "/service.php/model/ca_objects", c.answer);
        LogCapture log;
        const auto types = backend()->list_types("ca_objects");
        ASSERT_TRUE(types.has_value());
        EXPECT_EQ(*types, c.types);
        // None of these shapes, not even a non-object answer, logs a warning beyond the HTTP
        // exchange line.
        EXPECT_EQ(log.messages().size(), 1u);  // the exchange's own line only
    });

    // A failed request gives an empty list and a line of its own.
    answer_next("GET", "/service.php/model/ca_objects",
                R"({"ok":false,"errors":["Invalid table"]})");
    LogCapture log;
    // A refusal still comes back as a success holding an empty list; the server's error text only
    // appears in the second log line, in parentheses.
    const auto failed = backend()->list_types("ca_objects");
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(failed->empty());
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "JSON v1 model/ca_objects : HTTP 200 OK",
                  "list_types ca_objects (v1.7) : Refusé par le serveur (Invalid table)"}));

    // Refused credentials are a failure, not an empty list of types.
    auto refused = JsonV17Backend::create(testing::account(sim.url(), "webservices", "wrong"), {});
    ASSERT_TRUE(refused.has_value());
    // Made directly because backend() always passes the accepted password.
    const auto denied = (*refused)->list_types("ca_objects");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().kind, FailureKind::credentials_refused);
}

TEST_F(JsonV17RecordsTest, LookupReadsEveryShapeOfTheAnswer) {
    using Found = std::optional<std::int64_t>;
    struct Case {
        std::string answer;
        Found found;
    };
    // Places are tried in the order object_id, intrinsic_fields.object_id, object_id.value,
    // intrinsic.object_id. Tracing the all-string case: "9" is refused in the first two places,
    // object_id is no object so the third has nothing, and intrinsic's "11" gives 11. A decimal
    // string passes only if it has no sign, space or other character and fits in a signed 64-bit
    // integer: "9223372036854775807" is its maximum, one more is refused.
    const Case cases[] = {
        // The four places, each alone.
        {R"({"ok":true,"object_id":9})", 9},
        {R"({"ok":true,"intrinsic_fields":{"object_id":9}})", 9},
        {R"({"ok":true,"object_id":{"value":9}})", 9},
        {R"({"ok":true,"intrinsic":{"object_id":9}})", 9},
        // In their order.
        {R"({"ok":true,"object_id":5,"intrinsic_fields":{"object_id":6},"intrinsic":{"object_id":7}})",
         5},
        {R"({"ok":true,"intrinsic_fields":{"object_id":6},"object_id":{"value":7}})", 6},
        {R"({"ok":true,"object_id":{"value":7},"intrinsic":{"object_id":8}})", 7},
        // Strings and fractions are no number in the first two places...
        {R"({"ok":true,"object_id":"9"})", std::nullopt},
        {R"({"ok":true,"object_id":9.5})", std::nullopt},
        {R"({"ok":true,"intrinsic_fields":{"object_id":"9"}})", std::nullopt},
        {R"({"ok":true,"intrinsic_fields":{"object_id":9.0}})", std::nullopt},
        {R"({"ok":true,"object_id":"9","intrinsic_fields":{"object_id":"9"},"intrinsic":{"object_id":"11"}})",
         11},
        // ...while the last two also take a string of decimal digits.
        {R"({"ok":true,"object_id":{"value":"12"}})", 12},
        {R"({"ok":true,"intrinsic":{"object_id":"0012"}})", 12},
        {R"({"ok":true,"object_id":{"value":"9223372036854775807"}})", 9223372036854775807},
        {R"({"ok":true,"object_id":{"value":"9223372036854775808"}})", std::nullopt},
        {R"({"ok":true,"object_id":{"value":9223372036854775808}})", std::nullopt},
        // Only an id of 1 or more names a record.
        {R"({"ok":true,"object_id":{"value":-3}})", std::nullopt},
        {R"({"ok":true,"object_id":0})", std::nullopt},
        {R"({"ok":true,"object_id":{"value":"0"}})", std::nullopt},
        {R"({"ok":true,"object_id":{"value":"-3"}})", std::nullopt},
        {R"({"ok":true,"object_id":{"value":"+3"}})", std::nullopt},
        {R"({"ok":true,"object_id":{"value":" 3"}})", std::nullopt},
        {R"({"ok":true,"object_id":{"value":"3a"}})", std::nullopt},
        {R"({"ok":true,"object_id":{"value":""}})", std::nullopt},
        {R"({"ok":true,"object_id":{"value":3.5}})", std::nullopt},
        {R"({"ok":true,"object_id":{"value":"x"},"intrinsic":{"object_id":"8"}})", 8},
        {R"({"ok":true,"object_id":{"value":null},"intrinsic":null})", std::nullopt},
        {R"({"ok":true})", std::nullopt},
        {R"([9])", std::nullopt},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.answer);
        // item_object is called on the parsed answer alone, without the server, so this table
        // checks only how the answer is read.
        const auto object = item_object(json::parse(c.answer));
        // An answer with no usable id gives no record at all, compared here as nullopt.
        EXPECT_EQ(object ? std::optional(object->id) : std::nullopt, c.found);
    });

    // The inventory number is read from idno.value, then intrinsic.idno, then
    // intrinsic_fields.idno, then a bare idno string; the first row's "x" loses to idno.value. A
    // non-string such as 5 leaves the number empty.
    const std::pair<const char*, std::string> numbers[] = {
        {R"({"object_id":1,"idno":{"value":"2019.5"},"intrinsic":{"idno":"x"}})", "2019.5"},
        {R"({"object_id":1,"intrinsic":{"idno":"2019.5"},"intrinsic_fields":{"idno":"x"}})",
         "2019.5"},
        {R"({"object_id":1,"intrinsic_fields":{"idno":"2019.5"},"idno":"x"})", "2019.5"},
        {R"({"object_id":1,"idno":"2019.5"})", "2019.5"},
        {R"({"object_id":1,"idno":{"value":5}})", ""},
        {R"({"object_id":1})", ""},
    };
    for (const auto& [answer, idno] : numbers)
        EXPECT_EQ(item_object(json::parse(answer)).value_or(ObjectRecord{}).idno, idno) << answer;

    // The representations, keyed by id with every value a string as a real server gives them,
    // or as a list; those without a usable id are left out.
    const auto held = item_object(json::parse(R"({"object_id":{"value":"9"},"representations":{
        "1002":{"representation_id":"1002","md5":"BB22","original_filename":"","mimetype":"image/png"},
        "1001":{"representation_id":"1001","md5":"aa11","original_filename":"a.jpg"},
        "x":{"md5":"cc"},
        "0":{"representation_id":"0","md5":"dd"}}})"));
    ASSERT_TRUE(held.has_value());
    // Ids given as strings are read, the list comes back sorted by id (1001 before 1002, though
    // 1002 comes first in the answer) and MD5s are lower-cased ("BB22" becomes "bb22"). Member "x"
    // has no representation_id and "0" has id 0, so both are dropped. An empty filename stays
    // empty and the mimetype is not kept.
    EXPECT_EQ(held->representations,
              (std::vector<RepresentationRecord>{{1001, "aa11", "a.jpg"}, {1002, "bb22", ""}}));
    // holding looks up a representation by its lower-case MD5.
    EXPECT_EQ(held->holding("bb22")->id, 1002);
    const auto listed = item_object(
        json::parse(R"({"object_id":9,"representations":[{"representation_id":5,"md5":"ee"}]})"));
    ASSERT_TRUE(listed.has_value());
    // In the list form the id may be a plain number, and a missing filename gives an empty one.
    EXPECT_EQ(listed->representations, (std::vector<RepresentationRecord>{{5, "ee", ""}}));

    // Through the lookup: only a record that carries the number byte for byte, with an object
    // number, is found; a missing record named in any letter case is none.
    const std::pair<const char*, std::optional<std::int64_t>> lookups[] = {
        {R"({"ok":true,"object_id":{"value":"9"},"idno":{"value":"I-1"}})", 9},
        {R"({"ok":"false","object_id":3,"idno":"I-1"})", 3},
        {R"({"object_id":3,"idno":"I-1"})", 3},
        {R"({"ok":true,"idno":{"value":"I-1"}})", std::nullopt},
        {R"({"ok":true,"object_id":9})", std::nullopt},
        {R"({"ok":true})", std::nullopt},
        {R"([9])", std::nullopt},
        {R"({"ok":false,"errors":["idno does not exist"]})", std::nullopt},
        {R"({"ok":false,"errors":["Record DOES NOT EXIST"]})", std::nullopt},
        {R"({"ok":false,"errors":["Invalid ID"]})", std::nullopt},
        {R"({"ok":false,"errors":["Unknown IDNO"]})", std::nullopt},
    };
    testing::for_each_case(lookups, [&](const auto& row) {
        const auto& [answer, found] = row;
        SCOPED_TRACE(answer);
        // The lookup asks GET item/ca_objects/id/ with the number in the path; every row below
        // answers that one request.
        answer_next("GET", "/service.php/item/ca_objects/id/I-1", answer);
        const auto result = first_found("I-1");
        // On failure the error is printed to show which row went wrong.
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, found);
    });

    // The detail joins the listed errors with " ; ", stays empty when none are given, and takes
    // "message" when errors is one object.
    const std::pair<std::string, std::string> failures[] = {
        {R"({"ok":false,"errors":["Access denied","x"]})", "Access denied ; x"},
        {R"({"ok":false})", ""},
        // A fatal error of the server comes as one object.
        {R"({"ok":false,"errors":{"message":"Connection refused","code":0}})",
         "Connection refused"},
    };
    testing::for_each_case(failures, [&](const auto& row) {
        const auto& [answer, detail] = row;
        answer_next("GET", "/service.php/item/ca_objects/id/I-1", answer);
        const auto found = first_found("I-1");
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().kind, FailureKind::refused_by_server);
        EXPECT_EQ(found.error().detail, detail);
        // The message opens with the number looked up and the refusal, whatever the detail is.
        EXPECT_TRUE(
            testing::message_of(found.error())
                .starts_with("Recherche de l'objet « I-1 » échouée : refusé par le serveur"))
            << found.error();
    });
    answer_next("GET", "/service.php/item/ca_objects/id/I-1", "<html>oops</html>");
    // A body that is not JSON is no refusal: the message reports an invalid answer with the HTTP
    // status line and points to the instance address.
    EXPECT_EQ(testing::message_of(first_found("I-1").error()),
              "Recherche de l'objet « I-1 » échouée : Réponse invalide du serveur (HTTP 200 OK) : "
              "vérifiez l'adresse de l'instance.");
}

TEST_F(JsonV17RecordsTest, LookupAgainstTheSimulatedServer) {
    // A server that matches ignoring case and accents, reads numeric-looking values as a primary
    // key, answers nothing for values outside a small character set, and searches a loose index.
    sim.config({{"next_object_id", 12}});
    // Adds a record straight to the simulator's store, without the API, and returns the id it was
    // given.
    const auto add = [&](const std::string& idno) {
        return sim.control("POST", "/__sim/store/objects", {{"idno", idno}, {"type", "image"}})
            .at("id")
            .get<std::int64_t>();
    };
    const std::int64_t twelve = add("2019.1234");  // object #12
    const std::int64_t ecu = add("Écu");
    const std::int64_t upper = add("VTR-C1");
    const std::int64_t spaced = add("A B");
    const std::int64_t dotted = add("été 2/3");
    const std::int64_t dot = add(".");
    (void)twelve;

    // Expected when the item lookup returns a record whose number is not byte for byte the one
    // asked for; nothing is created.
    const std::string near_ecu =
        "Aucun objet ne porte exactement le numéro « ECU » sur le serveur, qui trouve à sa place : "
        "« Écu ». Renommez le fichier avec le numéro exact ; rien n'a été créé ni envoyé.";
    const std::string near_vtr =
        "Aucun objet ne porte exactement le numéro « vtr-c1 » sur le serveur, qui trouve à sa "
        "place : « VTR-C1 ». Renommez le fichier avec le numéro exact ; rien n'a été créé ni "
        "envoyé.";
    // The characters listed in this message are the ones the last six cases are refused for.
    const std::string unsearchable =
        " contient un caractère que l'API CollectiveAccess v1.7 ne sait pas rechercher exactement "
        "(* ? \" ' < > \\) : renommez le fichier ; rien n'a été envoyé.";
    struct Case {
        std::string idno;
        std::optional<std::int64_t> found;  // when the lookup succeeds
        std::string error;                  // otherwise
        std::string first_request;          // the path of the first request ("" for none)
    };
    // Traced: "vtr-c1" goes to item lookup, which returns VTR-C1 because the server ignores case;
    // its bytes differ, so the lookup fails naming that record. "12" would make item lookup return
    // object 12 (number "2019.1234"), so the search is used instead; it has no exact hit. "1234"
    // may match 2019.1234 in the loose index, but not exactly, so nothing is found. "ECU" is ASCII
    // and goes to item lookup, which finds "Écu" by ignoring accents. "Écu" itself is sent to the
    // search.
    const Case cases[] = {
        // Read as an inventory number, found exactly.
        {"VTR-C1", upper, "", "/service.php/item/ca_objects/id/VTR-C1"},
        // The same number in another case is another number, and a near twin.
        {"vtr-c1", std::nullopt, near_vtr, "/service.php/item/ca_objects/id/vtr-c1"},
        // Numeric-looking: the item lookup would answer object #12 whatever its number.
        {"12", std::nullopt, "", "/service.php/find/ca_objects"},
        {"12 A", std::nullopt, "", "/service.php/find/ca_objects"},
        {"1234", std::nullopt, "", "/service.php/find/ca_objects"},
        // Outside the lookup's characters: the search finds the exact number or nothing.
        {"Écu", ecu, "", "/service.php/find/ca_objects"},
        {"ECU", std::nullopt, near_ecu, "/service.php/item/ca_objects/id/ECU"},
        {"A B", spaced, "", "/service.php/find/ca_objects"},
        {"été 2/3", dotted, "", "/service.php/find/ca_objects"},
        {".", dot, "", "/service.php/find/ca_objects"},
        {"..", std::nullopt, "", "/service.php/find/ca_objects"},
        {"absent", std::nullopt, "", "/service.php/item/ca_objects/id/absent"},
        // What no request can look up exactly is refused before anything is sent.
        {"*", std::nullopt, "Le numéro d'inventaire « * »" + unsearchable, ""},
        {"A?B", std::nullopt, "Le numéro d'inventaire « A?B »" + unsearchable, ""},
        {"x\"y", std::nullopt, "Le numéro d'inventaire « x\"y »" + unsearchable, ""},
        {"l'an", std::nullopt, "Le numéro d'inventaire « l'an »" + unsearchable, ""},
        {"<b>", std::nullopt, "Le numéro d'inventaire « <b> »" + unsearchable, ""},
        {"c\\d", std::nullopt, "Le numéro d'inventaire « c\\d »" + unsearchable, ""},
    };
    // Clearing the request log first makes requests[0] the first request of this case.
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.idno);
        sim.control("DELETE", "/__sim/requests");
        const auto found = first_found(c.idno);
        if (c.error.empty()) {
            ASSERT_TRUE(found.has_value()) << found.error();
            EXPECT_EQ(*found, c.found);
        } else {
            ASSERT_FALSE(found.has_value());
            // A near twin and an unsearchable number both fail as invalid input, not as a server
            // refusal.
            EXPECT_EQ(found.error().kind, FailureKind::invalid_input);
            EXPECT_EQ(testing::message_of(found.error()), c.error);
        }
        const json requests = sim.requests();
        if (c.first_request.empty()) {
            // A refused number sends no request at all.
            EXPECT_TRUE(requests.empty()) << requests.dump();
        } else {
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(requests[0]["path"], c.first_request);
        }
    });

    // The search asks for the exact field, uncached, with the number of every hit.
    sim.control("DELETE", "/__sim/requests");
    ASSERT_TRUE(first_found("Écu").has_value());
    const json search = sim.requests()[0];
    EXPECT_EQ(search["method"], "POST");
    // The query is q=ca_objects.idno:"Écu", percent-encoded with É as its UTF-8 bytes, plus
    // noCache=1.
    EXPECT_EQ(search["query"], "q=ca_objects.idno%3A%22%C3%89cu%22&noCache=1");
    // The body asks only for the ca_objects.idno bundle, which gives each hit's number so it can
    // be compared exactly.
    EXPECT_EQ(search["body_text"], R"({"bundles":{"ca_objects.idno":{}}})");
}

TEST_F(JsonV17RecordsTest, CreatingRequestByteForByte) {
    struct Case {
        std::string object_type;
        std::string representation_type;
        std::string idno;
        std::string media;
        std::string body;
    };
    // First case: the object type goes in intrinsic_fields as type_id and an empty representation
    // type gives "front". Second case: an empty object type leaves type_id out, " back " is
    // trimmed to "back", and the quotes of the number are escaped in both idno and label. The
    // number is always also the preferred label, and related objects are an empty list.
    const Case cases[] = {
        {"image", "", "I-1", "/srv/import/1700000000_I-1.jpg",
         R"({"intrinsic_fields":{"idno":"I-1","type_id":"image"},"preferred_labels":[{"name":"I-1"}],)"
         R"("related":{"ca_objects":[]},"representations":[{"media":"/srv/import/1700000000_I-1.jpg",)"
         R"("primary":true,"type":"front"}]})"},
        {"", " back ", "été \"2\"", "/home/u/1_x.png",
         R"({"intrinsic_fields":{"idno":"été \"2\""},"preferred_labels":[{"name":"été \"2\""}],)"
         R"("related":{"ca_objects":[]},"representations":[{"media":"/home/u/1_x.png",)"
         R"("primary":true,"type":"back"}]})"},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.idno);
        sim.control("DELETE", "/__sim/requests");
        // The canned success names object 10, which create_object must return.
        answer_next("PUT", "/service.php/item/ca_objects", R"({"ok":true,"object_id":10})");
        // The media reference goes into the request as given, with no check that the file exists.
        const StoredMedia media{.reference = c.media};
        const auto created = backend(c.object_type, c.representation_type)
                                 ->create_object({.idno = c.idno, .media = &media});
        ASSERT_TRUE(created.has_value()) << created.error();
        EXPECT_EQ(*created, 10);
        const json requests = sim.requests();
        // Creation sends exactly one request, with no lookup before it.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["method"], "PUT");
        EXPECT_EQ(requests[0]["path"], "/service.php/item/ca_objects");
        EXPECT_EQ(requests[0]["body_text"], c.body);
    });

    // Creation accepts only a positive JSON integer as object_id: unlike the lookup, it refuses
    // "10" and {"value":10}.
    const std::string no_id = "Création de l'objet « I-1 » : aucun identifiant retourné.";
    const std::pair<std::string, std::string> failures[] = {
        {R"({"ok":true,"object_id":"10"})", no_id},
        {R"({"ok":true,"object_id":{"value":10}})", no_id},
        {R"({"ok":true,"object_id":0})", no_id},
        {R"({"ok":true,"object_id":-9})", no_id},
        {R"({"ok":true})", no_id},
        {R"({"ok":false,"errors":["A valid type must be specified"]})",
         "Création de l'objet « I-1 » échouée : refusé par le serveur (A valid type must be "
         "specified)"},
        {"not json",
         "Création de l'objet « I-1 » échouée : Réponse invalide du serveur (HTTP 200 OK) : "
         "vérifiez l'adresse de l'instance."},
    };
    // One media value serves every failure row because no request gets far enough to use it.
    const StoredMedia media{.reference = "/x"};
    testing::for_each_case(failures, [&](const auto& row) {
        const auto& [answer, error] = row;
        answer_next("PUT", "/service.php/item/ca_objects", answer);
        const auto created = backend()->create_object({.idno = "I-1", .media = &media});
        ASSERT_FALSE(created.has_value()) << answer;
        EXPECT_EQ(testing::message_of(created.error()), error);
    });
}

}  // namespace
}  // namespace vantra::jsonapi
