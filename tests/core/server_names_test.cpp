#include <gtest/gtest.h>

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
    EXPECT_EQ(stored_file_name("Photo été 01.JPG", 1718000000), "1718000000_Photo__t__01.JPG");
    EXPECT_EQ(stored_file_name("a.jpg", 0), "0_a.jpg");
    // Same second, same name: two calls agree unless the clock ticks between them.
    const std::string first = stored_file_name("x.png");
    const std::string second = stored_file_name("x.png");
    EXPECT_TRUE(first == second ||
                first.substr(0, first.find('_')) != second.substr(0, second.find('_')));
    EXPECT_TRUE(first.ends_with("_x.png"));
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
