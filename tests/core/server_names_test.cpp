#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "backend/ca_version.hpp"
#include "backend/server_names.hpp"

namespace vantra {
namespace {

TEST(ServerNames, NormalizeBaseUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/ca/", "https://h/ca"},
        {"https://h/ca//", "https://h/ca"},
        {"https://h/ca/service.php/", "https://h/ca"},
        {"https://h/ca/index.php", "https://h/ca"},
        {"https://h/ca/index.php/", "https://h/ca"},
        {"https://h/ca/index.php/service.php", "https://h/ca"},
        {"https://h/ca/service.php/index.php", "https://h/ca/service.php"},
        {"https://h/service.php//", "https://h"},
        {"https://H/Ca ", "https://H/Ca "},
        {"https://h/x?a=1/", "https://h/x?a=1"},
        {"/service.php", ""},
    };
    for (const auto& [url, base] : cases) EXPECT_EQ(normalize_base_url(url), base) << url;
}

TEST(ServerNames, SanitizeKeepsTheCharacterCount) {
    EXPECT_EQ(sanitize_filename("Photo été 01.JPG"), "Photo__t__01.JPG");
    EXPECT_EQ(sanitize_filename("éàü"), "___");
    EXPECT_EQ(sanitize_filename("../etc/passwd"), ".._etc_passwd");
    EXPECT_EQ(sanitize_filename("a-b_c.d"), "a-b_c.d");
    EXPECT_EQ(sanitize_filename("\xF0\x9F\x98\x80x"), "_x");
}

TEST(ServerNames, StoredFileName) {
    EXPECT_EQ(stored_file_name("Photo été 01.JPG", 1718000000, "0123456789ab"),
              "1718000000_0123456789ab_Photo__t__01.JPG");
    // Two uploads of one name in the same second still get names of their own.
    const std::regex shape(R"(\d+_[0-9a-f]{12}_x\.png)");
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        const std::string name = stored_file_name("x.png");
        EXPECT_TRUE(std::regex_match(name, shape)) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 50u);
}

TEST(ServerNames, NumbersThatNameEveryObject) {
    for (const char* every : {"*", "%", "%%%"}) EXPECT_TRUE(reads_as_every_object(every)) << every;
    for (const char* one : {"", "**", "*1", "50%", "%a", "A-1"}) {
        EXPECT_FALSE(reads_as_every_object(one)) << one;
    }
    EXPECT_EQ(every_object_message("*"),
              "Le numéro d'inventaire « * » désignerait tous les objets du serveur : renommez le "
              "fichier ; rien n'a été envoyé.");
}

TEST(ServerNames, EditorUrlAndDialects) {
    EXPECT_EQ(editor_url("https://h/ca", 9),
              "https://h/ca/index.php/editor/objects/ObjectEditor/Edit/object_id/9");
    EXPECT_EQ(json_value(CaVersion::graphql_v2), "graphql_v2");
    EXPECT_EQ(json_value(CaVersion::json_v17), "json_v17");
    EXPECT_EQ(label(CaVersion::graphql_v2), "GraphQL v2");
    EXPECT_EQ(label(CaVersion::json_v17), "API JSON v1.7");
}

}  // namespace
}  // namespace vantra
