/*
 * Checks the URL helpers against fixed pairs of input and expected output: form encoding of
 * ordered key–value pairs, percent-encoding of one path segment, resolving a reference against a
 * base, converting both ways between local paths and file URLs, and reading origin, host and user
 * information. The cases are independent and share no state.
 */
#include <gtest/gtest.h>

#include "net/urls.hpp"

namespace vantra::net {
namespace {

TEST(Urls, FormEncodesMembersInOrder) {
    // Spaces become '+', while '+', '&', '=' and '/' are escaped and é goes out as its UTF-8 bytes
    // %C3%A9. An empty value still keeps its '=', and the pairs keep their given order.
    EXPECT_EQ(
        form_urlencode({{"username", "j.dupont"}, {"password", "a b&c=d/é+"}, {"redirect", ""}}),
        "username=j.dupont&password=a+b%26c%3Dd%2F%C3%A9%2B&redirect=");
}

TEST(Urls, EncodesPathSegments) {
    // Letters, digits, '.', '-', '_' and '~' stay as they are, even "..". Anything else, NUL and
    // byte FF included, becomes an upper-case %XX escape, and a space is %20 here, never '+'.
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

TEST(Urls, ResolvesAReferenceAsABrowserDoes) {
    // In the last case, a reference starting with '@' is a relative path and not user information:
    // it joins the base's folder /a/, and the host stays 127.0.0.1.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"https://h/ca/index.php/tus", "/x", "https://h/x"},
        {"https://h/ca/index.php/tus", "x/1", "https://h/ca/index.php/x/1"},
        {"https://h/ca/index.php/tus", "../y", "https://h/ca/y"},
        {"https://h/ca/index.php/tus", "//other:8/z", "https://other:8/z"},
        {"https://h/ca/index.php/tus", "http://abs/", "http://abs/"},
        {"http://127.0.0.1:8080/a/b", "@127.0.0.52:8080/x",
         "http://127.0.0.1:8080/a/@127.0.0.52:8080/x"},
    };
    for (const auto& [base, reference, expected] : cases) {
        // value_or("-") turns a failed resolution into a readable mismatch against the expected
        // URL.
        EXPECT_EQ(resolve_url(base, reference).value_or("-"), expected) << base << " " << reference;
    }
    EXPECT_FALSE(resolve_url("not a url", "/x").has_value());
}

TEST(Urls, FileUrlsBothWays) {
    // Each pair is checked both ways, so file_url_path must undo file_url exactly. Byte E9 of a
    // name that is not UTF-8 comes back as that one byte, and a literal '%' in a name is itself
    // escaped, as %25.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/anna/caf\xE9 recto.jpg", "file:///home/anna/caf%E9%20recto.jpg"},
        {"/a/b-c_d.e~f", "file:///a/b-c_d.e~f"},
        {"/x/%41", "file:///x/%2541"},
    };
    for (const auto& [path, url] : cases) {
        EXPECT_EQ(file_url(path), url);
        EXPECT_EQ(file_url_path(url), path);
    }
    EXPECT_EQ(file_url_path("file://localhost/a"), "/a");
    // These are refused: a host other than localhost, a broken escape, a file URL without '//',
    // and a query.
    for (const char* bad : {"file://host/x.jpg", "file:///x%2.jpg", "file:x.jpg", "file:///a?b"}) {
        EXPECT_FALSE(file_url_path(bad).has_value()) << bad;
    }
}

TEST(Urls, OriginsAndUserInformation) {
    // The scheme and host are lower-cased and the default port 443 is written out. An ftp URL
    // gives no origin.
    EXPECT_EQ(url_origin("HTTPS://CA.Example/x"), "https://ca.example:443");
    EXPECT_EQ(url_origin("http://h:8080"), "http://h:8080");
    EXPECT_FALSE(url_origin("ftp://h/").has_value());
    EXPECT_TRUE(url_has_credentials("https://u:p@h/"));
    EXPECT_TRUE(url_has_credentials("https://u@h/"));
    // An '@' that appears only in the query is not user information.
    EXPECT_FALSE(url_has_credentials("https://h/?a=b@c"));
    // An IPv6 host loses its brackets, and a path alone has no host.
    EXPECT_EQ(url_host("http://[::1]:8080/ca"), "::1");
    EXPECT_FALSE(url_host("/ca/service.php").has_value());
}

}  // namespace
}  // namespace vantra::net
