#include <libsecret/secret.h>

#include "platform/config_dir.hpp"
#include "platform/credential_store.hpp"

namespace vantra::platform {

namespace {

const SecretSchema* password_schema() {
    static const SecretSchema schema = {application_id,
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

std::string take_message(GError* error) {
    std::string message = error && error->message ? error->message : "erreur inconnue";
    if (error) g_error_free(error);
    return message;
}

class SecretServiceStore final : public CredentialStore {
  public:
    Result<std::optional<std::string>> read_password() override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(password_schema(), nullptr, &error,
                                                    "application", application_id, nullptr);
        if (error) return fail(take_message(error));
        if (!secret) return std::optional<std::string>{};
        std::string password(secret);
        secret_password_free(secret);  // wipes the copy held by libsecret
        return std::optional<std::string>(std::move(password));
    }

    Result<void> store_password(std::string_view password) override {
        const std::string value(password);
        GError* error = nullptr;
        const gboolean stored =
            secret_password_store_sync(password_schema(), SECRET_COLLECTION_DEFAULT,
                                       "CA Vantra — mot de passe CollectiveAccess", value.c_str(),
                                       nullptr, &error, "application", application_id, nullptr);
        if (error || !stored) return fail(take_message(error));
        return {};
    }

    Result<void> remove_password() override {
        GError* error = nullptr;
        secret_password_clear_sync(password_schema(), nullptr, &error, "application",
                                   application_id, nullptr);
        if (error) return fail(take_message(error));
        return {};
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_system_credential_store() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace vantra::platform
