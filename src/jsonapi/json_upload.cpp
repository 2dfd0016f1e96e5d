// The media and the records of the JSON API v1.7 backend: the file staged by SFTP (resumed after
// a cut), the object created with it, the staged copy removed, an object removed.

#include <thread>

#include "backend/failure_text.hpp"
#include "backend/server_names.hpp"
#include "common/json_access.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "jsonapi/json_v17_backend.hpp"

namespace vantra::jsonapi {

// The kept connection is reused while it is open; otherwise it is dropped before reconnecting, so
// a failed connect leaves sftp_ empty and the next call tries again.
Result<sftp::SftpConnection*> JsonV17Backend::sftp_connection() {
    if (sftp_ && sftp_->is_open()) return &*sftp_;
    sftp_.reset();
    auto connection = sftp::connect_and_auth(sftp_target());
    if (!connection) {
        return fail_within(connection, "Connexion SFTP à " + account_.host + ":22 impossible");
    }
    sftp_.emplace(std::move(*connection));
    return &*sftp_;
}

// One attempt at staging the file: from the size of the copy already there when `transfer`
// names one, from 0 otherwise. Answers the staged file's absolute path.
Result<std::string> JsonV17Backend::stage(std::string_view filename, ByteSource& content,
                                          TransferState& transfer, const UploadProgress& progress) {
    auto connection = sftp_connection();
    if (!connection) return fail(connection.error());
    std::uint64_t offset = 0;
    if (!transfer.empty()) {
        // The copy named by transfer is resumed only when its size is at most the content's size.
        // Example: 4 MB already staged of a 10 MB file resumes at byte 4 MB, while a 12 MB copy,
        // or a size that cannot be read, starts over under a new name.
        auto size = (*connection)->file_size(transfer.address);
        if (size && *size <= content.size()) {
            offset = *size;
        } else {
            // Gone, or not a copy of this file: staged anew under a new name.
            if (size) (void)(*connection)->remove(transfer.address);
            transfer = {};
        }
    }
    if (transfer.empty()) {
        // The address and the stored name start out equal; transfer_started hears of the new state
        // before any byte is written.
        const std::string name = stored_file_name(filename);
        transfer = {.address = name, .stored_name = name};
        if (progress.transfer_started) progress.transfer_started(transfer);
    }
    if (offset > 0)
        applog("SFTP : reprise de " + transfer.address + " à l'octet " + std::to_string(offset));
    const std::uint64_t total = content.size();
    // Writing starts at the offset, and each report passes the bytes done against the whole size
    // when the caller set bytes_sent.
    auto staged =
        (*connection)->write_file(transfer.address, content, offset, [&](std::uint64_t done) {
            if (progress.bytes_sent) progress.bytes_sent(done, total);
        });
    if (!staged) {
        return fail_within(
            staged, "Dépôt du fichier " + text::quoted(transfer.address) + " par SFTP échoué");
    }
    return staged;
}

Result<StoredMedia> JsonV17Backend::send_media(std::string_view filename, ByteSource& content,
                                               TransferState& transfer,
                                               const UploadProgress& progress) {
    // The delay triples after each cut. With the defaults (3 attempts, 1000 ms), a file is staged
    // at most three times, with waits of 1 s and then 3 s. A limit of 0 or 1 still allows the
    // first attempt.
    auto delay = options_.first_retry_delay;
    for (int attempt = 0;; ++attempt) {
        auto staged = stage(filename, content, transfer, progress);
        if (staged) {
            applog("SFTP : déposé " + transfer.address + " -> " + *staged);
            if (progress.processing) progress.processing();
            // With no import path the server reads the staged absolute path; otherwise it reads
            // the import path joined to the staged name.
            const std::string reference = account_.import_path.empty()
                                              ? *staged
                                              : account_.import_path + "/" + transfer.address;
            return StoredMedia{.reference = reference, .staged_path = std::move(*staged)};
        }
        // Only a cut connection is worth resuming; the copy stays for that.
        if (staged.error().kind != FailureKind::unreachable ||
            attempt + 1 >= options_.transfer_attempts) {
            return fail(staged.error());
        }
        applog("SFTP : transfert interrompu, nouvel essai dans " + std::to_string(delay.count()) +
               " ms");
        // Dropping the connection makes the next stage reconnect, while transfer is kept so that
        // staging resumes from the copy's size.
        sftp_.reset();
        std::this_thread::sleep_for(delay);
        delay *= 3;
    }
}

void JsonV17Backend::release_media(const StoredMedia& media) {
    // The staged copy goes whatever the creation gave; a connection that the server dropped
    // meanwhile gives way to a new one. A failure here only reaches the log.
    if (media.staged_path.empty()) return;
    auto connection = sftp_connection();
    Result<void> removed = connection ? (*connection)->remove(media.staged_path)
                                      : Result<void>(fail(connection.error()));
    // A second try is made only when the connection turns out closed after the failure; a removal
    // that failed on an open connection is not retried.
    if (!removed && connection && !(*connection)->is_open()) {
        sftp_.reset();
        if (auto again = sftp_connection()) removed = (*again)->remove(media.staged_path);
    }
    if (!removed) {
        applog("Nettoyage SFTP de " + media.staged_path + " : " + explain(removed.error()));
    }
}

// Always refused: on this API a file reaches an object only through create_object's PUT.
Result<std::int64_t> JsonV17Backend::attach(const AttachRequest& request) {
    return fail(FailureKind::refused_by_server,
                "L'objet " + text::quoted(request.idno) + " (#" +
                    std::to_string(request.object_id) +
                    ") existe déjà : l'ajout de média à un objet existant n'est pas supporté par "
                    "l'API CollectiveAccess v1.7.");
}

Result<std::int64_t> JsonV17Backend::create_object(const NewObject& request) {
    using Json = nlohmann::ordered_json;
    Json intrinsic = Json::object();
    intrinsic["idno"] = request.idno;
    // type_id is sent only when the account names an object type; otherwise the member is left
    // out.
    if (!account_.object_type.empty()) intrinsic["type_id"] = account_.object_type;

    Json label = Json::object();
    // The preferred label's name is the inventory number itself.
    label["name"] = request.idno;

    Json related = Json::object();
    related["ca_objects"] = Json::array();

    Json body = Json::object();
    body["intrinsic_fields"] = std::move(intrinsic);
    body["preferred_labels"] = Json::array({std::move(label)});
    if (request.media) {
        Json representation = Json::object();
        representation["media"] = request.media->reference;
        representation["primary"] = true;
        // The representation type falls back to "front" when the account names none.
        representation["type"] =
            account_.representation_type.empty() ? "front" : account_.representation_type;
        // The server reads the representations only beside a non-empty "related" member.
        body["related"] = std::move(related);
        body["representations"] = Json::array({std::move(representation)});
    }

    const std::string failed = "Création de l'objet " + text::quoted(request.idno) + " échouée";
    // this-> is needed because the parameter named request hides the member function.
    const auto answer = this->request("PUT", "item/ca_objects", &body, request.time_limit);
    if (!answer) return fail_within(answer, failed);
    // Only an integer object_id of 1 or more is accepted; digits in a string, or a missing id,
    // give invalid_answer.
    const auto number = object_number(json_access::member(*answer, "object_id"), false);
    if (!number) {
        return fail(
            FailureKind::invalid_answer,
            "Création de l'objet " + text::quoted(request.idno) + " : aucun identifiant retourné.");
    }
    return *number;
}

Result<void> JsonV17Backend::delete_representation(std::int64_t representation_id) {
    // Sent through request, so an explicit "ok": false fails as refused_by_server; only a success
    // is logged.
    const auto answer =
        request("DELETE", "item/ca_object_representations/id/" + std::to_string(representation_id));
    if (!answer) {
        return fail_within(answer, "Suppression de la représentation #" +
                                       std::to_string(representation_id) + " échouée");
    }
    applog("JSON v1 : représentation #" + std::to_string(representation_id) + " supprimée");
    return {};
}

Result<void> JsonV17Backend::delete_object(std::int64_t object_id) {
    // Deleting the object follows the same route: a refusal fails with context, and a success is
    // logged.
    const auto answer = request("DELETE", "item/ca_objects/id/" + std::to_string(object_id));
    if (!answer) {
        return fail_within(answer,
                           "Suppression de l'objet #" + std::to_string(object_id) + " échouée");
    }
    applog("JSON v1 : objet #" + std::to_string(object_id) + " supprimé");
    return {};
}

}  // namespace vantra::jsonapi
