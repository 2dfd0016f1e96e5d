#pragma once

#include <string>

#include "common/result.hpp"

namespace vantra {

// The French sentence of a failure, built once, where it meets the user (the command
// dispatcher, vantra-cli, the upload road's events and history): what the callers were doing,
// outermost first, then the failing step's own sentence (or the one its kind and cause call
// for), then what the system, a library or the server said, in parentheses:
//   "Connexion impossible à https://ca.example.org : nom de serveur introuvable
//    (Could not resolve host: ca.example.org)"
std::string explain(const Failure& failure);

// The name of a kind as the events and the batch lines give it ("unreachable"…).
const char* kind_name(FailureKind kind);

}  // namespace vantra
