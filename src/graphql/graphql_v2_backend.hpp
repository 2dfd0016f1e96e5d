#pragma once

#include <chrono>
#include <memory>

#include "backend/account.hpp"
#include "backend/backend.hpp"
#include "graphql/ca_client.hpp"
#include "graphql/media_uploader.hpp"

namespace vantra::graphql {

// The GraphQL v2 web services, with the web media uploader for the files. Keeps its login (the
// access token of the services, the web session of the uploader) from one operation to the next.
//
// graphql_v2_backend.cpp: construction, `login`, the media; type_lists.cpp: `list_types`;
// object_records.cpp: finding, reading, making and removing the records.
class GraphqlV2Backend final : public Backend {
  public:
    struct Options {
        std::chrono::seconds request_timeout{300};  // the limit on each request to the server
        RetryPolicy retry;
    };

    static Result<std::unique_ptr<GraphqlV2Backend>> create(const Account& account,
                                                            Options options);

    CaVersion version() const override { return CaVersion::graphql_v2; }
    // Objects are made first, files attached to them; files go through the web media uploader.
    Capabilities capabilities() const override { return {}; }
    Result<std::string> login() override;
    Result<std::vector<TypeInfo>> list_types(std::string_view table) override;

    Result<std::vector<ObjectRecord>> find_objects(std::string_view idno) override;
    Result<std::optional<ObjectRecord>> read_object(std::int64_t object_id,
                                                    std::string_view idno) override;

    Result<StoredMedia> send_media(std::string_view filename, ByteSource& content,
                                   TransferState& transfer,
                                   const UploadProgress& progress) override;
    void release_media(const StoredMedia&) override {}

    // An object without media: a mutation cannot name the object it makes in the same request.
    Result<std::int64_t> create_object(const NewObject& request) override;
    Result<std::int64_t> attach(const AttachRequest& request) override;
    Result<void> delete_object(std::int64_t object_id) override;
    Result<void> delete_representation(std::int64_t representation_id) override;

    // Logins made so far: to the services, and to the web uploader (for tests and measurements).
    int service_logins() const { return client_.logins(); }
    int web_logins() const { return uploader_.logins(); }

  private:
    GraphqlV2Backend(CaClient client, MediaUploader uploader)
        : client_(std::move(client)), uploader_(std::move(uploader)) {}
    // `name` is the record as a sentence names it ("l'objet #12"), `deleted` the word that tells
    // it is gone ("supprimé", "supprimée").
    Result<void> delete_record(std::string_view table, std::int64_t id, const std::string& name,
                               std::string_view deleted);

    CaClient client_;
    MediaUploader uploader_;
};

}  // namespace vantra::graphql
