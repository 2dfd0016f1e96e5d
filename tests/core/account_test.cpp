/*
 * Checks that account_of turns saved settings into an account, or into an invalid_input failure
 * with one exact French message, and how it tidies the fields it keeps. The cases fix the order of
 * the checks: a missing field is reported before a bad scheme, and the scheme before embedded
 * credentials or a missing host.
 */
#include <gtest/gtest.h>

#include "backend/account.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

TEST(Account, ChecksCompletenessThenSchemeThenAddress) {
    const std::string incomplete =
        "Réglages incomplets : renseignez l'adresse, le login et le mot de passe via l'icône "
        "réglages.";
    const std::string scheme = "L'adresse de l'instance doit commencer par http:// ou https://";
    const std::string credentials =
        "L'adresse de l'instance ne doit pas contenir d'identifiants (utilisateur@ ou "
        "utilisateur:mot de passe@) : renseignez-les dans les champs Login et Mot de passe.";
    const std::string no_host = "URL de l'instance invalide : hôte introuvable dans l'adresse.";
    struct Case {
        Settings settings;
        std::string expected;  // empty: valid
    };
    const Case cases[] = {
        {{"https://ca.example", "u", "p", "", "", ""}, ""},
        {{"http://CA.EXAMPLE", " ", "p", "", "", ""}, ""},
        {{"http://", "u", "p", "", "", ""}, no_host},
        {{"ftp://ca.example", "u", "p", "", "", ""}, scheme},
        {{"HTTP://ca.example", "u", "p", "", "", ""}, scheme},
        {{" http://ca.example", "u", "p", "", "", ""}, scheme},
        {{"not an address", "", "p", "", "", ""}, incomplete},
        {{"http://a", "u", "", "", "", ""}, incomplete},
        {{"", "u", "p", "", "", ""}, incomplete},
        {{"https://user:pw@ca.example", "u", "p", "", "", ""}, credentials},
        {{"https://user@ca.example/ca", "u", "p", "", "", ""}, credentials},
        {{"https://ca.example/ca?x=a@b", "u", "p", "", "", ""}, ""},
    };
    testing::for_each_case(cases, [](const Case& c) {
        const auto account = account_of(c.settings);
        if (c.expected.empty()) {
            EXPECT_TRUE(account.has_value()) << c.settings.url << ": " << account.error();
        } else {
            // ASSERT leaves this case's lambda at once, so error() is never read on an account
            // that unexpectedly holds a value.
            ASSERT_FALSE(account.has_value()) << c.settings.url;
            EXPECT_EQ(account.error().kind, FailureKind::invalid_input);
            EXPECT_EQ(testing::message_of(account.error()), c.expected) << c.settings.url;
        }
    });
}

// The path after the instance root, here "/service.php/", is dropped from base_url, while the host
// keeps its case. The types and the import path are trimmed of spaces, and the import path also
// loses its trailing slashes.
TEST(Account, IsTheSettingsReadyForUse) {
    const auto account = account_of({.url = "https://CA.example/ca/service.php/",
                                     .login = "webservices",
                                     .password = "pw",
                                     .object_type = " image ",
                                     .representation_type = "\tfront",
                                     .import_path = " /srv/import// "});
    ASSERT_TRUE(account.has_value()) << account.error();
    EXPECT_EQ(account->base_url, "https://CA.example/ca");
    EXPECT_EQ(account->host, "CA.example");
    EXPECT_EQ(account->object_type, "image");
    EXPECT_EQ(account->representation_type, "front");
    EXPECT_EQ(account->import_path, "/srv/import");
}

}  // namespace
}  // namespace vantra
