#include <gio/gio.h>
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

// The store's failure: GLib's words as the detail, and what they mean as the cause.
std::unexpected<Failure> store_failure(GError* error) {
    Cause cause = Cause::none;
    std::string detail = "libsecret";
    if (error) {
        if (error->domain == G_IO_ERROR) cause = Cause::no_session_bus;  // no bus to talk on
        if (error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                              error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            cause = Cause::no_secret_service;
        }
        if (error->message) detail = error->message;
        g_error_free(error);
    }
    return fail_with_cause(FailureKind::credential_store, cause, std::move(detail));
}

class SecretServiceStore final : public CredentialStore {
  public:
    Result<std::optional<std::string>> read_password() override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(password_schema(), nullptr, &error,
                                                    "application", application_id, nullptr);
        if (error) return store_failure(error);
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
        if (error || !stored) return store_failure(error);
        return {};
    }

    Result<void> remove_password() override {
        GError* error = nullptr;
        secret_password_clear_sync(password_schema(), nullptr, &error, "application",
                                   application_id, nullptr);
        if (error) return store_failure(error);
        return {};
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_system_credential_store() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace vantra::platform
