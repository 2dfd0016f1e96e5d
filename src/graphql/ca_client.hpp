#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/account.hpp"
#include "common/result.hpp"
#include "net/http_client.hpp"

namespace vantra::graphql {

// Escapes a value for a double-quoted GraphQL string: backslash, double quote, line feed and
// carriage return, in that order.
std::string esc(std::string_view value);

// The GraphQL services of one instance, with the login kept: the access token is taken at the
// first call that needs one and used until the server says it has expired (HTTP 401 with
// `expiredToken`); it is then renewed with the refresh token, or by a new login once that one has
// expired too. The token never reaches the log. Used by one thread at a time.
class CaClient {
  public:
    // Every request is given up after `request_timeout`, unless it says otherwise.
    static Result<CaClient> create(const Account& account, std::chrono::seconds request_timeout);

    const Account& account() const { return account_; }

    // Logs in anew (whatever token is kept) and answers the name to show for the user.
    Result<std::string> login();

    // POSTs `query` to {base}/service.php/{service} with the kept token (logging in first when
    // there is none); answers the "data" member. An expired token is renewed and the query sent
    // once more.
    Result<nlohmann::json> call(std::string_view service, std::string_view query,
                                std::optional<std::chrono::seconds> timeout = std::nullopt);

    // Logins made so far by this client (for measurements and tests).
    int logins() const { return logins_; }

  private:
    CaClient(Account account, net::HttpClient client)
        : account_(std::move(account)), http_(std::move(client)) {}

    // One POST of a query, with `token` when given; nothing is renewed here.
    Result<nlohmann::json> post(std::string_view service, std::string_view query,
                                const std::string* token,
                                std::optional<std::chrono::seconds> timeout);
    Result<void> renew_token();

    Account account_;
    net::HttpClient http_;
    std::string token_;    // never logged
    std::string refresh_;  // never logged
    std::string display_name_;
    int logins_ = 0;
};

}  // namespace vantra::graphql
