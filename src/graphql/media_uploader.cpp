// The web media uploader: the web login, the upload session, the tus upload in parts (resumed
// after a cut), its completion, and the stored file's path from the recent uploads.

#include "graphql/media_uploader.hpp"

#include <algorithm>
#include <thread>

#include "backend/failure_text.hpp"
#include "backend/server_names.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "graphql/media_rules.hpp"
#include "net/status_text.hpp"
#include "net/urls.hpp"

namespace vantra::graphql {

namespace {

net::Header ajax() {
    return {"X-Requested-With", "XMLHttpRequest"};
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The uploader answers a request without a valid web session with its login page: a redirect
// there, or the page itself.
bool is_login_page(const net::Response& response) {
    if (response.status >= 300 && response.status <= 399) {
        return response.header("Location").value_or("").find("/auth/login") !=
               std::string_view::npos;
    }
    return response.final_url.find("/system/auth/login") != std::string::npos;
}

// A number of a tus header, such as Upload-Offset.
std::optional<std::uint64_t> header_number(const net::Response& response, std::string_view name) {
    const auto value = response.header(name);
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return number;
}

// At most `length` bytes of another source from where it stands: one part of a file.
class PartSource final : public ByteSource {
  public:
    PartSource(ByteSource& inner, std::uint64_t length) : inner_(inner), length_(length) {}

    std::uint64_t size() const override { return length_; }
    Result<std::size_t> read(std::span<std::byte> buffer) override {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - read_));
        if (wanted == 0) return std::size_t{0};
        auto count = inner_.read(buffer.first(wanted));
        if (count) read_ += *count;
        return count;
    }
    Result<void> seek(std::uint64_t) override {
        return fail(FailureKind::internal, "Une partie d'un envoi ne se relit pas.");
    }

  private:
    ByteSource& inner_;
    std::uint64_t length_;
    std::uint64_t read_ = 0;
};

// Whether a failed exchange is one that a resume may get past: a cut, or a web session that
// expired while a part was on its way.
bool is_cut(const Failure& failure) {
    return failure.kind == FailureKind::unreachable || failure.kind == FailureKind::session_expired;
}

}  // namespace

Result<MediaUploader> MediaUploader::create(const Account& account,
                                            std::chrono::seconds request_timeout,
                                            RetryPolicy retry) {
    auto client = net::HttpClient::create({.timeout = request_timeout, .cookie_store = true});
    if (!client) return fail(client.error());
    return MediaUploader(account, std::move(*client), retry);
}

MediaUploader::MediaUploader(Account account, net::HttpClient client, RetryPolicy retry)
    : account_(std::move(account)),
      client_(std::move(client)),
      retry_(retry),
      uploader_(account_.base_url + "/index.php/batch/MediaUploader") {}

// The login form, its CSRF token, then the web login itself. The session cookie is valid at the
// redirect that answers a good login: the page it leads to is not fetched.
Result<void> MediaUploader::log_in() {
    ++logins_;
    logged_in_ = false;
    const auto form = client_.send({.method = "GET",
                                    .url = account_.base_url + "/index.php/system/auth/login",
                                    .carries_credentials = true});
    if (!form) return fail_within(form, "Accès au formulaire de login impossible");
    applog("tus : GET login -> HTTP " + net::status_text(form->status));
    const auto csrf = extract_csrf_token(form->text());
    if (!csrf) {
        applog("tus : jeton CSRF introuvable sur la page de login");
        return fail(FailureKind::invalid_answer,
                    "Jeton CSRF introuvable sur la page de login de l'instance.");
    }
    const auto answer =
        client_.send({.method = "POST",
                      .url = account_.base_url + "/index.php/system/Auth/DoLogin",
                      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                      .body = net::form_urlencode({{"username", account_.login},
                                                   {"password", account_.password},
                                                   {"csrfToken", *csrf},
                                                   {"_formName", "login"},
                                                   {"redirect", ""}}),
                      .carries_credentials = true,
                      .follow_redirects = false});
    if (!answer) return fail_within(answer, "Login web échoué");
    applog("tus : POST DoLogin -> HTTP " + net::status_text(answer->status));
    // A refused login answers the login page again, without a redirect. A good one redirects
    // to the instance's own pages: a redirect that leaves the instance (or its https) is not a
    // login, and is not followed.
    if (answer->status < 300 || answer->status > 399) {
        return fail(FailureKind::credentials_refused,
                    "Login web refusé par l'instance : vérifiez le login et le mot de passe.");
    }
    const auto target =
        net::resolve_url(answer->final_url.empty() ? account_.base_url : answer->final_url,
                         answer->header("Location").value_or(""));
    const auto origin = target ? net::url_origin(*target) : std::nullopt;
    if (!origin || origin != net::url_origin(account_.base_url)) {
        const bool to_http =
            account_.base_url.starts_with("https://") && target && target->starts_with("http://");
        return std::unexpected(
            Failure{.kind = FailureKind::redirect_refused,
                    .cause = to_http ? Cause::redirect_to_http : Cause::redirect_elsewhere,
                    .detail = to_http ? std::string() : origin.value_or(target.value_or(""))}
                .within("Login web échoué"));
    }
    logged_in_ = true;
    return {};
}

Result<net::Response> MediaUploader::exchange(net::Request request) {
    // Every request of the uploader carries the web session or the session key.
    request.carries_credentials = true;
    request.follow_redirects = false;
    for (int attempt = 0;; ++attempt) {
        if (!logged_in_) {
            if (auto done = log_in(); !done) return fail(done.error());
        }
        auto answer = client_.send(request);
        if (!answer || !is_login_page(*answer)) return answer;
        logged_in_ = false;
        applog("tus : session web expirée, nouvelle connexion");
        // A part of a file went with the refused request: the transfer asks the server where it
        // stands before it goes on.
        if (std::holds_alternative<std::reference_wrapper<ByteSource>>(request.body)) {
            return fail(FailureKind::session_expired, {}, "MediaUploader");
        }
        if (attempt > 0) {
            return fail(FailureKind::credentials_refused,
                        "Session web refusée par l'uploader média de l'instance.");
        }
    }
}

Result<std::string> MediaUploader::open_session(std::uint64_t size) {
    const auto answer = exchange({.method = "POST",
                                  .url = uploader_ + "/session?n=1&size=" + std::to_string(size),
                                  .headers = {ajax()}});
    if (!answer) return fail_within(answer, "Ouverture de la session d'upload impossible");
    const std::string body = answer->text();
    const auto key = session_key_of(body);
    applog("tus : POST session -> HTTP " + net::status_text(answer->status) +
           ", corps : " + masked_snippet(body, key ? *key : std::nullopt));
    if (!key || !*key) return fail(FailureKind::refused_by_server, session_refusal_message(body));
    if (!is_usable_session_key(**key)) {
        return fail(FailureKind::invalid_answer,
                    "Session d'upload refusée par le serveur (clé de session invalide).");
    }
    return std::move(**key);
}

Result<void> MediaUploader::create_upload(std::string_view filename, std::uint64_t size,
                                          TransferState& transfer, const UploadProgress& progress) {
    auto key = open_session(size);
    if (!key) return fail(key.error());
    const std::string stored = stored_file_name(filename);
    const std::string creation = uploader_ + "/tus";
    const auto answer = exchange({.method = "POST",
                                  .url = creation,
                                  .headers = {ajax(),
                                              {"Tus-Resumable", "1.0.0"},
                                              {"Upload-Length", std::to_string(size)},
                                              {"Upload-Metadata", upload_metadata(stored, *key)},
                                              {"x-session-key", *key}}});
    if (!answer) return fail_within(answer, "Création de l'upload tus impossible");
    const std::string status = net::status_text(answer->status);
    applog("tus : POST create -> HTTP " + status);
    if (!is_success(answer->status)) {
        return fail(FailureKind::refused_by_server,
                    "Le serveur a refusé l'upload (HTTP " + status +
                        "). Vérifiez le quota et media_uploader_enabled.");
    }
    const auto location = answer->header("Location");
    if (!location) return fail(FailureKind::invalid_answer, "Réponse tus sans en-tête Location.");
    auto address = upload_address(account_.base_url, creation, *location);
    if (!address) return fail(address.error());
    transfer = {
        .address = std::move(*address), .session_key = std::move(*key), .stored_name = stored};
    if (progress.transfer_started) progress.transfer_started(transfer);
    return {};
}

Result<std::optional<std::uint64_t>> MediaUploader::offset_on_server(const TransferState& transfer,
                                                                     std::uint64_t size) {
    const auto answer = exchange(
        {.method = "HEAD",
         .url = transfer.address,
         .headers = {ajax(), {"Tus-Resumable", "1.0.0"}, {"x-session-key", transfer.session_key}}});
    if (!answer) return fail(answer.error());
    applog("tus : HEAD -> HTTP " + net::status_text(answer->status));
    const auto offset = header_number(*answer, "Upload-Offset");
    const auto length = header_number(*answer, "Upload-Length");
    // Gone (404, 410), not the upload of this file, or ruined by appended bytes: start anew.
    if (!is_success(answer->status) || !offset || length != size || *offset > size) {
        return std::optional<std::uint64_t>{};
    }
    return std::optional<std::uint64_t>(*offset);
}

// The parts from `offset` on, each acknowledged (204 with the new Upload-Offset) before the next.
Result<void> MediaUploader::send_parts(ByteSource& content, TransferState& transfer,
                                       std::uint64_t offset, const UploadProgress& progress) {
    const std::uint64_t size = content.size();
    const std::uint64_t part = chunk_size_for(size);
    if (auto moved = content.seek(offset); !moved) return moved;
    while (offset < size) {
        const std::uint64_t length = std::min(part, size - offset);
        PartSource piece(content, length);
        const auto answer =
            exchange({.method = "PATCH",
                      .url = transfer.address,
                      .headers = {ajax(),
                                  {"Tus-Resumable", "1.0.0"},
                                  {"Upload-Offset", std::to_string(offset)},
                                  {"Content-Type", "application/offset+octet-stream"},
                                  {"x-session-key", transfer.session_key}},
                      .body = std::ref(static_cast<ByteSource&>(piece))});
        if (!answer) return fail_within(answer, "Transfert du fichier échoué");
        const std::string status = net::status_text(answer->status);
        const auto acknowledged = header_number(*answer, "Upload-Offset");
        if (!is_success(answer->status) || acknowledged != offset + length) {
            applog("tus : PATCH à " + std::to_string(offset) + " -> HTTP " + status);
            return fail(
                answer->status == 413 ? FailureKind::limit_reached : FailureKind::refused_by_server,
                "Transfert du fichier refusé (HTTP " + status + ").");
        }
        offset += length;
        if (progress.bytes_sent) progress.bytes_sent(offset, size);
    }
    applog("tus : " + std::to_string(size) + " octets reçus par le serveur");
    return {};
}

// Completion never fails a transfer whose bytes are all there: its outcome is only logged.
// The stored file's path comes from the recent uploads.
Result<std::string> MediaUploader::finish(const TransferState& transfer) {
    const auto completed = exchange({.method = "POST",
                                     .url = uploader_ + "/complete?key=" + transfer.session_key,
                                     .headers = {ajax()}});
    applog("tus : POST complete -> " +
           (completed ? net::status_text(completed->status) : explain(completed.error())));
    const auto recent =
        exchange({.method = "POST", .url = uploader_ + "/recent", .headers = {ajax()}});
    if (!recent) return fail_within(recent, "Liste des envois récents de l'uploader injoignable");
    if (auto found = media_reference_from_recent(recent->text(), transfer.session_key,
                                                 transfer.stored_name)) {
        return std::move(*found);
    }
    applog("tus : fichier absent des envois récents de l'uploader");
    return fail(FailureKind::refused_by_server,
                "Le fichier envoyé n'apparaît pas dans les envois récents de l'uploader média : "
                "rien n'a été attaché, envoyez-le à nouveau.");
}

Result<StoredMedia> MediaUploader::send(std::string_view filename, ByteSource& content,
                                        TransferState& transfer, const UploadProgress& progress) {
    const std::uint64_t size = content.size();
    auto delay = retry_.first_delay;
    for (int attempt = 0;; ++attempt) {
        // Where the server stands: a known upload resumes from its offset (never from 0 once it
        // has received bytes), a gone or ruined one gives way to a new upload.
        std::optional<std::uint64_t> offset;
        Result<void> sent;
        if (!transfer.empty()) {
            auto on_server = offset_on_server(transfer, size);
            if (!on_server)
                sent = fail(on_server.error());
            else if (*on_server)
                offset = **on_server;
            if (sent && !offset)
                applog("tus : l'envoi interrompu n'est plus sur le serveur, nouvel envoi");
        }
        if (sent && !offset) {
            sent = create_upload(filename, size, transfer, progress);
            offset = 0;
        }
        if (sent) {
            if (*offset > 0) applog("tus : reprise à l'octet " + std::to_string(*offset));
            sent = send_parts(content, transfer, *offset, progress);
        }
        if (sent) break;
        if (!is_cut(sent.error()) || transfer.empty() || attempt + 1 >= retry_.attempts) {
            return fail(sent.error());
        }
        applog("tus : transfert interrompu, nouvel essai dans " + std::to_string(delay.count()) +
               " ms");
        std::this_thread::sleep_for(delay);
        delay *= 3;
    }
    if (progress.processing) progress.processing();
    auto reference = finish(transfer);
    if (!reference) return fail(reference.error());
    applog("tus : terminé, media_ref = " + *reference);
    return StoredMedia{.reference = std::move(*reference)};
}

}  // namespace vantra::graphql
