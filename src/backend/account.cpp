#include "backend/account.hpp"

#include "backend/server_names.hpp"
#include "common/text.hpp"
#include "net/urls.hpp"

namespace vantra {

namespace {

std::string trimmed(std::string_view value) {
    return std::string(text::trim(value));
}

}  // namespace

Result<Account> account_of(const Settings& settings) {
    if (settings.url.empty() || settings.login.empty() || settings.password.empty()) {
        return fail(FailureKind::invalid_input,
                    "Réglages incomplets : renseignez l'adresse, le login et le mot de passe via "
                    "l'icône réglages.");
    }
    if (!text::starts_with_http_scheme(settings.url)) {
        return fail(FailureKind::invalid_input,
                    "L'adresse de l'instance doit commencer par http:// ou https://");
    }
    if (net::url_has_credentials(settings.url)) {
        return fail(FailureKind::invalid_input, credentials_in_address_message);
    }
    auto host = net::url_host(settings.url);
    if (!host) {
        return fail(FailureKind::invalid_input,
                    "URL de l'instance invalide : hôte introuvable dans l'adresse.");
    }
    std::string import_path = trimmed(settings.import_path);
    while (!import_path.empty() && import_path.back() == '/') import_path.pop_back();
    return Account{.base_url = normalize_base_url(settings.url),
                   .host = std::move(*host),
                   .login = settings.login,
                   .password = settings.password,
                   .object_type = trimmed(settings.object_type),
                   .representation_type = trimmed(settings.representation_type),
                   .import_path = std::move(import_path)};
}

}  // namespace vantra
