#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "backend/account.hpp"
#include "backend/backend.hpp"
#include "common/result.hpp"

namespace vantra {

// Whether a probe answer's text is a GraphQL answer: a JSON object with "data" (any value), or
// with an "errors" array holding an object that has a "message".
bool is_graphql_answer(std::string_view text);

// Whether a probe answer's text is a JSON API answer: a JSON object whose "ok" is a boolean.
bool is_json_api_answer(std::string_view text);

// Probes the account's address, GraphQL first, then the JSON API, and answers the dialect that
// answered. An address that gives no answer at all keeps the kind of the last probe's failure
// (unreachable, tls_refused, redirect_refused); one that answers something else is not_found.
Result<CaVersion> detect_dialect(const Account& account);

// How the backends that detection builds behave.
struct BackendOptions {
    std::chrono::seconds request_timeout{300};
    // How many times a cut transfer is resumed, and the first wait (three times longer at each).
    int transfer_attempts = 3;
    std::chrono::milliseconds first_retry_delay{1000};
};

// Builds the backend of a known dialect; no request is sent.
Result<std::unique_ptr<Backend>> create_backend(CaVersion dialect, const Account& account,
                                                const BackendOptions& options = {});

// Detects the dialect and builds its backend. Nothing is remembered between calls.
Result<std::unique_ptr<Backend>> make_backend(const Account& account,
                                              const BackendOptions& options = {});

}  // namespace vantra
