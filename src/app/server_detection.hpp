#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "backend/backend.hpp"
#include "backend/settings.hpp"
#include "common/result.hpp"

namespace vantra {

// Whether a probe answer's text is a GraphQL answer: a JSON object with "data" (any value), or
// with an "errors" array holding an object that has a "message".
bool is_graphql_answer(std::string_view text);

// Whether a probe answer's text is a JSON API answer: a JSON object whose "ok" is a boolean.
bool is_json_api_answer(std::string_view text);

// Probes the settings' address, GraphQL first, then the JSON API, and answers the dialect that
// answered. An address that gives no answer at all is told as unreachable, or as refusing its
// certificate.
Result<CaVersion> detect_dialect(const Settings& settings);

// Builds the backend of a known dialect; no request is sent.
Result<std::unique_ptr<Backend>> create_backend(
    CaVersion dialect, const Settings& settings,
    std::chrono::seconds request_timeout = std::chrono::seconds(300));

// Detects the dialect and builds its backend. Nothing is remembered between calls.
Result<std::unique_ptr<Backend>> make_backend(const Settings& settings);

}  // namespace vantra
