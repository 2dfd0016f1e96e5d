#pragma once

#include "backend/backend.hpp"
#include "graphql/ca_client.hpp"

namespace vantra::graphql {

// The GraphQL v2 web services, with the web media uploader for the files.
//
// graphql_v2_backend.cpp: construction and `login`; type_lists.cpp: `list_types`;
// record_creation.cpp: `upload`.
class GraphqlV2Backend final : public Backend {
  public:
    // `request_timeout`: the limit on each request to the server.
    static Result<std::unique_ptr<GraphqlV2Backend>> create(
        const Settings& settings, std::chrono::seconds request_timeout = std::chrono::seconds(300));

    CaVersion version() const override { return CaVersion::graphql_v2; }
    Result<std::string> login() override;
    Result<std::vector<TypeInfo>> list_types(std::string_view table) override;
    using Backend::upload;
    Result<UploadResult> upload(std::string_view idno, std::string_view filename,
                                ByteSource& content, const UploadProgress& progress) override;

  private:
    explicit GraphqlV2Backend(CaClient client) : client_(std::move(client)) {}
    CaClient client_;
};

}  // namespace vantra::graphql
