// The pure rules of the GraphQL dialect: escaping, answer judgement, type walks, media transfer
// helpers. The requests themselves are tested against the simulated server.

#include <gtest/gtest.h>

#include "graphql/answer_rules.hpp"
#include "graphql/ca_client.hpp"
#include "graphql/media_rules.hpp"
#include "test_support.hpp"

namespace vantra::graphql {
namespace {

using nlohmann::json;

// Checks, row by row, the rules between the server and the rest of the program: escaping text for
// a query, judging a GraphQL answer together with its HTTP status, reading object records, types,
// record errors and new ids out of answer data, and the tus helpers for CSRF tokens, metadata,
// part sizes, upload addresses, session keys, refusal messages and masked snippets. Each test
// builds literal inputs and compares the helper's result with an expected value. Most put the rows
// in a table and stream the input on failure so that a broken row names itself. No test shares
// state with another.
TEST(GraphqlRules, EscKeepsOtherControlCharacters) {
    // Backslashes are doubled, and each double quote gets a backslash before it.
    EXPECT_EQ(esc(R"(a\b"c)"), R"(a\\b\"c)");
    // Line feed and carriage return become the two-character escapes \n and \r.
    EXPECT_EQ(esc("l1\nl2\r"), "l1\\nl2\\r");
    EXPECT_EQ(esc("\\n"), "\\\\n");  // a backslash before n is not taken for a line feed
    // Tab and the byte 0x01 come out as they went in: these rows show no escaping for them.
    EXPECT_EQ(esc("tab\there\x01"), "tab\there\x01");
}

// The rows show the rules. Messages of an errors array are joined with " ; ", and entries without
// a message add nothing. An empty errors array counts as no error. Status 500 turns even an answer
// with data into a refusal. A body that is not an object, or has no data, is an invalid answer.
// expiredToken yields session_expired only with status 401.
TEST(GraphqlRules, JudgementOfAnswers) {
    struct Case {
        const char* answer;
        long status;
        const char* outcome;  // "data:<json>", or "<kind>:<detail>" of the failure
    };
    const Case cases[] = {
        {R"({"data":{"a":1}})", 200, R"(data:{"a":1})"},
        {R"({"data":null})", 200, "data:null"},
        {R"({"errors":[{"message":"Unauthorized"}]})", 401, "refused_by_server:Unauthorized"},
        {R"({"errors":[{"message":"a"},{"code":1},{"message":"b"}],"data":{}})", 200,
         "refused_by_server:a ; b"},
        {R"({"errors":[{"code":1}],"data":{}})", 200, "refused_by_server:"},
        {R"({"errors":[],"data":{"x":true}})", 200, R"(data:{"x":true})"},
        {R"({"ok":true})", 204, "invalid_answer:"},
        {R"({"data":{}})", 500, "refused_by_server:"},
        {R"([1,2])", 200, "invalid_answer:"},
        {R"({"errors":"text"})", 400, "refused_by_server:"},
        // A fatal error of the server: one object.
        {R"({"ok":false,"errors":{"message":"Connection refused","code":0}})", 200,
         "refused_by_server:Connection refused"},
        // An access token past its time: the only answer that a new login mends.
        {R"({"ok":false,"errors":[{"message":"Internal server error","expiredToken":true}]})", 401,
         "session_expired:Internal server error"},
        {R"({"ok":false,"errors":[{"message":"Internal server error","expiredToken":true}]})", 500,
         "refused_by_server:Internal server error"},
        {R"({"ok":false,"errors":[{"message":"Internal server error"}]})", 401,
         "refused_by_server:Internal server error"},
    };
    // The lambda runs once per row of cases.
    testing::for_each_case(cases, [](const Case& c) {
        const auto judged = judge_graphql_answer(json::parse(c.answer), c.status);
        // judged converts to true when it holds data, otherwise error() carries kind and detail;
        // dump() gives compact JSON such as {"a":1}, which is why the rows are written without
        // spaces.
        const std::string outcome =
            judged ? "data:" + judged->dump()
                   : std::string(kind_name(judged.error().kind)) + ":" + judged.error().detail;
        // The answer and status are streamed so that a failing row can be found in the table.
        EXPECT_EQ(outcome, c.outcome) << c.answer << " " << c.status;
    });
}

// object_records keeps only entries whose id is a JSON integer of 1 or more: of the six results
// here, ids 0 and -7 and the string "6" are dropped, leaving ids 3, 4 and 5. Representations pair
// the id, md5 and original_filename lists position by position, with MD5s lower-cased ("AA11"
// becomes "aa11").
TEST(GraphqlRules, ObjectsWithTheirRepresentations) {
    // As a server answers a find with the representation bundles: empty values are left out of
    // each list, so that MD5s line up with the ids only when every representation has media.
    const auto bundle = [](const char* code, std::vector<const char*> values) {
        json list = json::array();
        for (const char* value : values) list.push_back({{"value", value}});
        return json{{"code", code}, {"values", list}};
    };
    const json data = {
        {"find",
         {{"result",
           {{{"id", 3},
             {"idno", "A-1"},
             {"bundles",
              {bundle("ca_object_representations.representation_id", {"1001", "1002"}),
               bundle("ca_object_representations.md5", {"AA11", "bb22"}),
               bundle("ca_object_representations.original_filename", {"a.jpg", "b.jpg"})}}},
            {{"id", 4},
             {"idno", "A-1"},
             {"bundles",
              {bundle("ca_object_representations.representation_id", {"1003", "1004"}),
               bundle("ca_object_representations.md5", {"cc33"})}}},
            {{"id", 5}, {"idno", "A-1"}},
            {{"id", 0}, {"idno", "zero"}},
            {{"id", -7}, {"idno", "negative"}},
            {{"id", "6"}, {"idno", "string id"}}}}}}};
    const auto records = object_records(data);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].representations, (std::vector<RepresentationRecord>{
                                              {1001, "aa11", "a.jpg"}, {1002, "bb22", "b.jpg"}}));
    // holding finds the representation by its MD5 and returns a pointer to it; here it is the
    // second pair, id 1002.
    EXPECT_EQ(records[0].holding("bb22")->id, 1002);
    // The lists do not line up: the MD5 is the object's, no representation's in particular.
    EXPECT_TRUE(records[1].holds("cc33"));
    // Record 4 has two ids and one MD5, so holds still answers yes, but holding has no
    // representation to point to and gives nullptr.
    EXPECT_EQ(records[1].holding("cc33"), nullptr);
    // The representation ids are kept even though the MD5 list is shorter.
    EXPECT_TRUE(records[1].has_representation(1004));
    EXPECT_TRUE(records[2].representations.empty());
    // An empty MD5 is not held by a record with no representations.
    EXPECT_FALSE(records[2].holds(""));
}

// types_from_schema walks types.types and keeps the entries whose code is a non-empty string, in
// order and with duplicates. The empty code and the numeric code 5 are dropped, and a missing name
// becomes "". Both "image" entries stay. A null types gives an empty list, as does an empty array.
TEST(GraphqlRules, TypesFromTheSchema) {
    const auto data = json::parse(R"({"types":{"types":[
        {"code":"image","name":"Images"},{"code":"","name":"Empty"},{"code":"noname"},
        {"code":5,"name":"Number"},{"code":"image","name":"Again"}]}})");
    EXPECT_EQ(types_from_schema(data),
              (std::vector<TypeInfo>{{"image", "Images"}, {"noname", ""}, {"image", "Again"}}));
    EXPECT_TRUE(types_from_schema(json::parse(R"({"types":{"types":[]}})")).empty());
    EXPECT_TRUE(types_from_schema(json::parse(R"({"types":null})")).empty());
}

// types_from_list_items keeps the items whose first bundle value equals the asked list code and
// whose idno is not empty. The label is the second bundle value, or the idno when that value is
// empty or missing ("nolabel", "onebundle"). Items whose bundles are not an array, or are empty,
// are dropped. Duplicates stay in order. The item with idno "Root node for object_types" is left
// out.
TEST(GraphqlRules, TypesFromListItems) {
    // Builds one list item from its idno and bundles.
    const auto item = [](json idno, json bundles) {
        return json{{"idno", idno}, {"bundles", bundles}};
    };
    // Each bundle carries a single value: the item's first bundle names its list and the second
    // gives its label.
    const auto bundle = [](const char* value) {
        return json{{"name", "x"}, {"values", {{{"value", value}}}}};
    };
    const json data = {
        {"find",
         {{"result",
           json::array({
               item("Root node for object_types", {bundle("object_types"), bundle("Root")}),
               item("image", {bundle("object_types"), bundle("Image")}),
               item("front", {bundle("object_representation_types"), bundle("front")}),
               item("nolabel", {bundle("object_types"), bundle("")}),
               item("onebundle", {bundle("object_types")}),
               item("", {bundle("object_types"), bundle("Empty idno")}),
               item("nobundles", "not an array"),
               item("image", {bundle("object_types"), bundle("Image twice")}),
               item("wronglist", json::array()),
           })}}}};
    EXPECT_EQ(types_from_list_items(data, "object_types"),
              (std::vector<TypeInfo>{{"image", "Image"},
                                     {"nolabel", "nolabel"},
                                     {"onebundle", "onebundle"},
                                     {"image", "Image twice"}}));
    // The same data read for another list yields only its one item, labelled by its own value
    // "front".
    EXPECT_EQ(types_from_list_items(data, "object_representation_types"),
              (std::vector<TypeInfo>{{"front", "front"}}));
}

// record_errors reads data[key].errors. A non-empty array gives a refused_by_server failure whose
// detail is the message found; the entry with only a code adds none.
TEST(GraphqlRules, RecordErrorsAndIdentifiers) {
    const auto errors = json::parse(
        R"({"add":{"id":null,"errors":[{"message":"A valid type must be specified"},{"code":"x"}]}})");
    const auto refused = record_errors(errors, "add");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind, FailureKind::refused_by_server);
    EXPECT_EQ(refused->detail, "A valid type must be specified");
    // An empty errors array gives no failure at all.
    EXPECT_FALSE(record_errors(json::parse(R"({"add":{"errors":[]}})"), "add"));
    // The media processors' refusal of a file is told apart.
    const auto media = record_errors(
        json::parse(
            R"({"add":{"id":[],"errors":[{"code":"ERROR_1600","message":"Unknown file type not accepted by media"}]}})"),
        "add");
    ASSERT_TRUE(media.has_value());
    // The code ERROR_1600 sets cause media_refused, and message_of puts the server's text in
    // parentheses after a French sentence.
    EXPECT_EQ(media->cause, Cause::media_refused);
    EXPECT_EQ(
        testing::message_of(*media),
        "Le serveur n'accepte pas ce format de fichier (Unknown file type not accepted by media)");

    // first_id returns data[key].id when it is a JSON integer of 1 or more, or the first element
    // of an array holding one: 57 from [57] and 9 from 9. Strings, fractions, empty arrays, zero
    // and negatives all give nullopt. So does 18446744073709551615, which exceeds the largest
    // std::int64_t, and so does a null record.
    const std::pair<const char*, std::optional<std::int64_t>> ids[] = {
        {R"({"add":{"id":[57]}})", 57},
        {R"({"add":{"id":9}})", 9},
        {R"({"add":{"id":[]}})", std::nullopt},
        {R"({"add":{"id":["57"]}})", std::nullopt},
        {R"({"add":{"id":"57"}})", std::nullopt},
        {R"({"add":{"id":5.5}})", std::nullopt},
        // Only an id of 1 or more names a record.
        {R"({"add":{"id":[0]}})", std::nullopt},
        {R"({"add":{"id":-7}})", std::nullopt},
        {R"({"add":{"id":18446744073709551615}})", std::nullopt},
        {R"({"add":null})", std::nullopt},
    };
    // The answer is streamed so that a failing row is named.
    for (const auto& [answer, id] : ids)
        EXPECT_EQ(first_id(json::parse(answer), "add"), id) << answer;
}

// extract_csrf_token takes the first value attribute after the csrfToken name, even in a later tag
// as the seventh row shows, and ignores one that comes before. The value must be quoted with ' or
// ". Entities such as &quot; are kept as written, and an empty value is a token. An unquoted or
// unterminated value gives nullopt.
TEST(TusRules, CsrfToken) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"(<input type='hidden' name='csrfToken' value='abc'/>)", "abc"},
        {R"(<input name="csrfToken" value="d&quot;e">)", "d&quot;e"},
        {R"(<input name="csrfToken" value="">)", ""},
        {R"(<input name="csrfToken" value=abc>)", std::nullopt},
        {R"(<input name="csrfToken">)", std::nullopt},
        {R"(<input name="csrfToken" value="unterminated)", std::nullopt},
        {R"(value="before" <input name="csrfToken"> <b value='later'>)", "later"},
        {"nothing here", std::nullopt},
    };
    for (const auto& [html, token] : cases) EXPECT_EQ(extract_csrf_token(html), token) << html;
}

// upload_metadata produces comma-separated pairs of a key and a base64 value, here filename and
// sessionKey, in the form of a tus Upload-Metadata header.
TEST(TusRules, MetadataAndParts) {
    EXPECT_EQ(upload_metadata("1718000000_Photo.jpg", "k"),
              "filename LjE3MTgwMDAwMDBfUGhvdG8uanBnLnBhcnQ=,sessionKey aw==");
    // Parts of at least 1 MiB and at most 16 MiB, about a sixteenth of the file.
    constexpr std::uint64_t mib = 1024 * 1024;
    // The 100 MiB row shows the rounding: a sixteenth is 6.25 MiB and the part is 7 MiB, a whole
    // number of MiB rounded up. One byte and 5 MiB fall to the 1 MiB floor, and 1 and 2 GiB to the
    // 16 MiB ceiling.
    const std::pair<std::uint64_t, std::uint64_t> parts[] = {{1, mib},
                                                             {5 * mib, mib},
                                                             {32 * mib, 2 * mib},
                                                             {100 * mib, 7 * mib},
                                                             {1024 * mib, 16 * mib},
                                                             {2048 * mib, 16 * mib}};
    for (const auto& [size, part] : parts) EXPECT_EQ(chunk_size_for(size), part) << size;
}

// upload_address resolves the Location header against the creation address, then accepts the
// result only on the base's scheme, host and port. The host compare ignores case, and port 443
// matches an https base written without one, as the H:443 row shows. A location with non-ASCII or
// control bytes counts as missing. An absolute path replaces the whole base path, so /deep/path
// gives way to /x.
TEST(TusRules, UploadAddress) {
    const std::string no_location = "Réponse tus sans en-tête Location.";
    // Builds the refusal message as upload_address words it: with the resolved address or, for an
    // undecodable host, the header's own text.
    const auto refused = [](const char* address, const char* base) {
        return std::string("Adresse d'upload refusée : ") + address +
               " n'est pas sur le serveur de l'instance (" + base + ").";
    };
    // Resolving the relative "tus/1" against this path replaces its last segment "tus", giving
    // .../MediaUploader/tus/1; ".evil.net/x" resolves the same way, to
    // .../MediaUploader/.evil.net/x.
    const std::string creation = "/index.php/batch/MediaUploader/tus";
    struct Case {
        const char* base;
        const char* location;
        std::string expected;  // the address, or the message of its refusal
    };
    const Case cases[] = {
        {"https://h:8443/ca", "/ca/index.php/batch/MediaUploader/tus/abc",
         "https://h:8443/ca/index.php/batch/MediaUploader/tus/abc"},
        {"https://h/deep/path", "/x", "https://h/x"},
        {"https://h", "/x", "https://h/x"},
        {"https://h/ca", "https://H:443/tus/1", "https://H:443/tus/1"},
        // Relative to the creation's address, as a browser reads it.
        {"https://h/ca", "tus/1", "https://h/ca/index.php/batch/MediaUploader/tus/1"},
        {"https://h/ca", "/tus/\xC3\xA9", no_location},
        {"https://h/ca", "/tus/\x01", no_location},
        // The file and the session go to the instance's own origin only.
        {"https://h/ca", "http://h/tus/1", refused("http://h/tus/1", "https://h/ca")},
        {"https://h/ca", "https://other/tus/1", refused("https://other/tus/1", "https://h/ca")},
        {"https://h/ca", "https://h:8443/tus/1", refused("https://h:8443/tus/1", "https://h/ca")},
        {"https://h/ca", "//other.example/tus/1",
         refused("https://other.example/tus/1", "https://h/ca")},
        // A host whose decoded bytes are not UTF-8 is named as the header wrote it.
        {"https://h/ca", "//oth%e1r.example/tus/1",
         refused("//oth%e1r.example/tus/1", "https://h/ca")},
        // Text that, glued to the origin, would name another host or port stays a path here.
        {"https://ca.example.org", ".evil.net/x",
         "https://ca.example.org/index.php/batch/MediaUploader/.evil.net/x"},
        {"http://127.0.0.1:8080", "@127.0.0.52:8080/x",
         "http://127.0.0.1:8080/index.php/batch/MediaUploader/@127.0.0.52:8080/x"},
        {"http://127.0.0.1:8080", ":8081/x",
         "http://127.0.0.1:8080/index.php/batch/MediaUploader/:8081/x"},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        // The base is passed twice: alone as the origin to check against, and inside the creation
        // address that relative locations resolve against.
        const auto address = upload_address(c.base, std::string(c.base) + creation, c.location);
        // Success yields the address and failure its message_of text, so one expected column
        // covers both.
        EXPECT_EQ(address.has_value() ? *address : testing::message_of(address.error()), c.expected)
            << c.base << " " << c.location;
    });
}

// Keys of printable ASCII, including / + = ~ ! and #, are accepted.
TEST(TusRules, SessionKeysThatCanTravel) {
    for (const char* key : {"0f9c-1a", "a/b+c=", "~!#"})
        EXPECT_TRUE(is_usable_session_key(key)) << key;
    for (const char* key : {"a b", "a\r\nX-Injected: 1", "é", "", "\t"}) {
        // The expected value is key.empty(): false for the space, CR LF, non-ASCII é and tab, and
        // true for the empty key, which the function accepts.
        EXPECT_EQ(is_usable_session_key(key), std::string_view(key).empty()) << key;
    }
}

// session_key_of gives a nested optional. The outer one is empty when the body is not JSON. The
// inner one is empty when the JSON has no string key, as with {"key":5}.
TEST(TusRules, SessionAnswers) {
    EXPECT_EQ(session_key_of(R"({"ok":1,"key":"k-1"})"), std::optional<std::string>("k-1"));
    // The value of JSON without a usable key: an outer optional holding an empty inner one.
    const std::optional<std::optional<std::string>> json_without_key{std::optional<std::string>()};
    EXPECT_EQ(session_key_of(R"({"ok":true})"), json_without_key);
    EXPECT_EQ(session_key_of(R"({"key":5})"), json_without_key);
    EXPECT_FALSE(session_key_of("<html>").has_value());

    const std::string fatal = "Le serveur renvoie une erreur fatale";
    const std::string page = "Session d'upload refusée : le serveur renvoie une page web";
    const std::string other = "Session d'upload refusée : vérifiez les identifiants";
    // Reading the rows: an HTML body naming the disabled uploader or a CollectiveAccess error, or
    // any body containing lowercase "erreur fatale", gets the fatal message. Any other HTML page
    // gets the page message. Anything else, the empty body included, asks to check the
    // credentials.
    const std::pair<const char*, const std::string*> cases[] = {
        {"<html>Media uploader is not enabled</html>", &fatal},
        {"<!DOCTYPE html><p>CollectiveAccess error</p>", &fatal},
        {"Erreur Fatale", &other},  // case-sensitive
        {"xx erreur fatale", &fatal},
        {"<!DOCTYPE html><form>login</form>", &page},
        {"<html>", &page},
        {"Forbidden", &other},
        {"", &other},
    };
    for (const auto& [body, prefix] : cases) {
        // Only the prefix is compared, so the rest of each message is free.
        EXPECT_TRUE(session_refusal_message(body).starts_with(*prefix)) << body;
    }
}

// masked_snippet turns line feeds into spaces, cuts the body to 300 characters and replaces the
// session key with ***. It does so also where the cut leaves only the key's start, or where the
// key is written with JSON escapes.
TEST(TusRules, SnippetMasksTheSessionKey) {
    EXPECT_EQ(masked_snippet("{\"ok\":1,\n\"key\":\"abcdef-123\"}", std::string("abcdef-123")),
              "{\"ok\":1, \"key\":\"***\"}");
    // A key cut by the 300-character limit is masked too.
    EXPECT_EQ(masked_snippet(std::string(294, 'x') + "abcdef-123", std::string("abcdef-123")),
              std::string(294, 'x') + "***");
    // Written with JSON escapes, the key is masked all the same.
    EXPECT_EQ(masked_snippet(R"({"key":"ab\"cd\/ef"})", std::string("ab\"cd/ef")),
              R"({"key":"***"})");
    EXPECT_EQ(masked_snippet(R"({"key":"\u0061bcdef"})", std::string("abcdef")),
              R"({"key":"***"})");
    EXPECT_EQ(masked_snippet(std::string(290, 'x') + R"("\u0061bcdef)", std::string("abcdef-123")),
              std::string(290, 'x') + "\"***");
    // Without a key, a short body comes back unchanged.
    EXPECT_EQ(masked_snippet("<html>", std::nullopt), "<html>");
    // Without a key, 400 characters still come back cut to 300.
    EXPECT_EQ(masked_snippet(std::string(400, 'e'), std::nullopt).size(), 300u);
}

// media_reference_from_recent parses the body and takes the first entry of recent whose
// session_key matches. It looks up the stored name in that entry's files and returns the file's
// filename string. The other session's "1_a.jpg" is never consulted.
TEST(TusRules, MediaReferenceFromRecent) {
    const std::string recent = R"({"ok":0,"recent":[
        {"session_key":"other","files":{"1_a.jpg":{"filename":"/wrong/1_a.jpg"}}},
        {"session_key":"k","files":{"1_b.jpg":{"filename":"/up/1_b.jpg"}}},
        {"session_key":"k","files":{"1_a.jpg":{"filename":"/later/1_a.jpg"}}}]})";
    EXPECT_EQ(media_reference_from_recent(recent, "k", "1_b.jpg"), "/up/1_b.jpg");
    // Only the first session with the key is searched.
    EXPECT_EQ(media_reference_from_recent(recent, "k", "1_a.jpg"), std::nullopt);
    EXPECT_EQ(media_reference_from_recent(recent, "none", "1_b.jpg"), std::nullopt);
    // A recent that is not an array gives nothing.
    EXPECT_EQ(media_reference_from_recent(R"({"recent":{}})", "k", "x"), std::nullopt);
    // An unparsable body gives nothing rather than an error.
    EXPECT_EQ(media_reference_from_recent("not json", "k", "x"), std::nullopt);
    // A filename that is not a string gives nothing.
    EXPECT_EQ(media_reference_from_recent(
                  R"({"recent":[{"session_key":"k","files":{"x":{"filename":7}}}]})", "k", "x"),
              std::nullopt);
}

}  // namespace
}  // namespace vantra::graphql
