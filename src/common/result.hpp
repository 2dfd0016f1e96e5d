#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vantra {

// What callers branch on when an operation fails. The sentence that the user reads is built from
// the kind and the rest of the failure by `explain` (backend/failure_text.hpp), once, where the
// failure meets the user; nothing compares texts.
enum class FailureKind : std::uint8_t {
    unreachable,          // no exchange with the server: unknown name, connection refused or cut,
                          // no answer in time
    tls_refused,          // the server's certificate or the TLS handshake was refused
    redirect_refused,     // a redirect that is not followed (https to http, credentials elsewhere)
    credentials_refused,  // the server refused the login or the password
    privilege_missing,    // logged in, but the account may not do this
    session_expired,      // a token or a web session that the server no longer takes
    not_found,            // what was asked for is not on the server, or no longer
    refused_by_server,    // the server answered, and refused or failed the request
    invalid_answer,       // an answer that the program cannot read
    host_key_refused,     // SSH: the server's host key is unknown, changed or revoked
    limit_reached,        // a size, time or memory limit
    cancelled,            // the user stopped it
    local_file,           // the local file: missing, unreadable, no regular file, changed, format
    invalid_input,        // arguments, settings or an inventory number that cannot be used
    credential_store,     // the desktop's credential store cannot be reached or refused
    desktop,              // the desktop could not do it (no browser to open an address)
    internal,             // anything else: a fault of the program itself
};

// Finer than the kind, for the failures whose words come from a library: what happened, so that
// the sentence can say it in French while the library's own text stays a detail.
enum class Cause : std::uint8_t {
    none,
    host_unknown,        // the name does not resolve
    connection_refused,  // nothing listens there
    timed_out,           // no answer within the time limit
    stalled,             // no progress for the time in the detail ("20 s"): the server stopped
    step_too_long,       // one step lasted longer than the time in the detail ("60 s")
    connection_cut,      // the connection broke off during the exchange
    no_answer,           // the server closed the connection without answering
    tls_handshake,       // TLS could not be set up (not a TLS server, protocol mismatch)
    certificate,         // the certificate or the host name was refused
    redirect_elsewhere,  // a redirect to another origin, not followed with credentials
    redirect_to_http,    // a redirect from https to plain http, not followed
    out_of_memory,
    missing,            // a local file or folder that does not exist
    permission_denied,  // the system refused access to a local file
    is_link,            // a symbolic link where none is followed
    not_regular_file,   // a FIFO, a device or a folder where a file is expected
    too_large,          // over its size limit
    changed,            // the file changed while it was read or sent
    no_space,           // the disk (or the file size the system allows) is full
    host_key_unknown,   // SSH: no known_hosts entry for the server
    host_key_changed,   // SSH: known_hosts holds another key for the server
    host_key_revoked,   // SSH: the key is marked @revoked
    other_auth_method,  // SSH: the server wants another method besides the password
    no_sftp,            // SSH: the server offers no SFTP subsystem
    media_refused,      // the server does not take the file's format (its error ERROR_1600)
    no_session_bus,     // D-Bus: no session bus to reach the credential store on
    no_secret_service,  // D-Bus: the bus has no Secret Service
};

// One failure: its kind, and what the sentence is built from.
struct Failure {
    FailureKind kind = FailureKind::internal;
    Cause cause = Cause::none;
    // The sentence of the step that failed, when the step has its own words (French, a whole
    // sentence). Layers that know nothing of the user (net/, sftp/, platform/) leave it empty:
    // the sentence then comes from the kind and the cause.
    std::string message;
    // What the system, a library or the server said, as they said it: shown after the sentence,
    // never alone.
    std::string detail;
    // What the callers were doing, innermost first ("Recherche de l'objet « 12 » échouée"): each
    // caller that has something to add puts its words in front of the failure it passes on.
    std::vector<std::string> context;

    // The same failure, seen from a caller that was doing `what`.
    Failure within(std::string what) && {
        context.push_back(std::move(what));
        return std::move(*this);
    }
    Failure within(std::string what) const& {
        Failure copy = *this;
        copy.context.push_back(std::move(what));
        return copy;
    }
};

// Every operation that can fail yields its value or a Failure, which the caller must look at: a
// result dropped without a word fails the build (`[[nodiscard]]`, -Werror). Where a failure
// truly changes nothing, say so where it is dropped (log it, or `ignore_failure` with why).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Failure> {
  public:
    using std::expected<T, Failure>::expected;
    // The monadic operations of std::expected give back a std::expected.
    Result(std::expected<T, Failure> other) : std::expected<T, Failure>(std::move(other)) {}
};

// Drops a result on purpose; `why` says why its failure changes nothing, for the reader.
template <class T>
void ignore_failure(Result<T>&& result, const char* why) {
    static_cast<void>(result);
    static_cast<void>(why);
}

// Shorthands for returning a failure: `return fail(FailureKind::local_file, "Fichier vide.");`
inline std::unexpected<Failure> fail(Failure failure) {
    return std::unexpected(std::move(failure));
}
inline std::unexpected<Failure> fail(FailureKind kind, std::string message,
                                     std::string detail = {}) {
    return std::unexpected(
        Failure{.kind = kind, .message = std::move(message), .detail = std::move(detail)});
}
// A failure whose words come from a library: the kind and cause say what it means.
inline std::unexpected<Failure> fail_with_cause(FailureKind kind, Cause cause, std::string detail) {
    return std::unexpected(Failure{.kind = kind, .cause = cause, .detail = std::move(detail)});
}

// Passes a failure on from a caller that was doing `what`:
// `if (!found) return fail_within(found, "Recherche de l'objet « 12 » échouée");`
template <class T>
std::unexpected<Failure> fail_within(const Result<T>& failed, std::string what) {
    return std::unexpected(failed.error().within(std::move(what)));
}

}  // namespace vantra
