#include "upload/file_upload.hpp"

#include <algorithm>
#include <thread>

#include "backend/failure_text.hpp"
#include "backend/server_names.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/key_lock.hpp"

namespace vantra {

namespace {

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The lock keys: one per number (no two uploads make an object for one number at once), one per
// content and number (no two uploads of the same file to one object at once).
std::string number_key(const Account& account, std::string_view idno) {
    return "number\n" + account.base_url + "\n" + std::string(idno);
}
std::string content_key(const Account& account, std::string_view idno, std::string_view sha256) {
    return "content\n" + account.base_url + "\n" + std::string(idno) + "\n" + std::string(sha256);
}

// Waits between two questions to the server about records it may still be making: a second at
// first (they are often there by then), twice as long each time, up to `longest`.
class Pacer {
  public:
    explicit Pacer(std::chrono::milliseconds longest) : longest_(longest) {}
    void wait() {
        std::this_thread::sleep_for(next_);
        next_ = std::min(next_ * 2, longest_);
    }

  private:
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds next_{std::min(std::chrono::milliseconds(1000), longest_)};
};

// The object of the number made first: the one every computer's upload settles on.
const ObjectRecord* oldest(const std::vector<ObjectRecord>& objects) {
    const auto found = std::ranges::min_element(objects, {}, &ObjectRecord::id);
    return found == objects.end() ? nullptr : &*found;
}

// The steps of one upload, in the order `run` takes them.
class FileUpload {
  public:
    FileUpload(Backend& backend, const UploadPlace& place, const AcceptedFile& file,
               const FileUploadOptions& options, const FileEvents& events)
        : backend_(backend), place_(place), file_(file), options_(options), events_(events) {}

    Result<UploadResult> run();

  private:
    Result<void> hash();
    Result<std::optional<UploadResult>> check_server();
    Result<std::optional<UploadResult>> wait_for_earlier_records(
        std::vector<ObjectRecord>& objects);
    std::optional<UploadResult> held_on_server(const std::vector<ObjectRecord>& objects) const;
    Result<void> record_intent();
    Result<StoredMedia> send();
    Result<void> make_records(const StoredMedia& media);
    Result<void> find_or_create_object(const StoredMedia& media);
    Result<bool> create_with_media(const StoredMedia& media, std::vector<ObjectRecord>& objects);
    // A write of the history that failed does not undo what the server holds: the file's outcome
    // stands (the server decides the next run), and the log says what was not noted.
    void note_history(const Result<void>& written, std::string_view what) const;
    Result<void> settle_on_oldest(std::vector<ObjectRecord>& objects);
    std::string several_objects(const std::vector<ObjectRecord>& objects,
                                std::int64_t chosen) const;
    Result<void> attach(const StoredMedia& media);
    Result<std::optional<RepresentationRecord>> held_by_object();
    Result<std::optional<std::int64_t>> wait_for_content(double deadline);
    Result<UploadResult> prove();
    Result<std::optional<UploadResult>> made_twice(const ObjectRecord& record);
    Result<UploadResult> failed(Failure failure);
    Failure object_removed(Failure failure) const;
    // Until when records asked for now may still be under way on the server.
    double deadline_after(std::chrono::seconds natural) const {
        return now_seconds() + static_cast<double>(options_.record_wait.value_or(natural).count());
    }
    UploadResult result(std::int64_t representation_id, bool already_sent) const;

    Backend& backend_;
    const UploadPlace& place_;
    const AcceptedFile& file_;
    const FileUploadOptions& options_;
    const FileEvents& events_;

    ContentDigests digests_;
    std::optional<HistoryEntry> earlier_;  // an upload of this content that never ended
    std::int64_t history_id_ = 0;
    TransferState transfer_;
    std::int64_t object_id_ = 0;
    bool object_created_ = false;
    // The object was made here with the file, in one request.
    bool made_with_media_ = false;
    std::int64_t representation_id_ = 0;
    std::string warning_;
};

Result<void> FileUpload::hash() {
    auto opened = open_accepted(file_);
    if (!opened) return fail(opened.error());
    FileSource source(std::move(*opened));
    auto digests = digests_of(source);
    if (!digests) return fail(digests.error().within("Lecture du fichier impossible"));
    digests_ = std::move(*digests);
    return {};
}

void FileUpload::note_history(const Result<void>& written, std::string_view what) const {
    if (written) return;
    applog("Historique : " + std::string(what) + " de " + file_.filename +
           " non noté : " + explain(written.error()));
}

UploadResult FileUpload::result(std::int64_t representation_id, bool already_sent) const {
    return UploadResult{.idno = file_.idno,
                        .object_id = object_id_,
                        .object_created = object_created_,
                        .representation_id = representation_id,
                        .editor_url = editor_url(place_.account.base_url, object_id_),
                        .version = backend_.version(),
                        .already_sent = already_sent,
                        .warning = warning_};
}

// The oldest object of the number that holds the content, as a file already sent.
std::optional<UploadResult> FileUpload::held_on_server(
    const std::vector<ObjectRecord>& objects) const {
    const ObjectRecord* holder = nullptr;
    for (const ObjectRecord& object : objects) {
        if (object.holds(digests_.md5) && (!holder || object.id < holder->id)) holder = &object;
    }
    if (!holder) return std::nullopt;
    const RepresentationRecord* held = holder->holding(digests_.md5);
    UploadResult found = result(held ? held->id : 0, true);
    found.object_id = holder->id;
    found.object_created = false;
    found.editor_url = editor_url(place_.account.base_url, holder->id);
    found.warning = several_objects(objects, holder->id);
    return found;
}

// An upload of this content that was cut while the server made its records (the program killed
// while the object or the representation was asked for) may still make them: until its deadline
// the server is asked again, for the object it was making, or for the content on it.
Result<std::optional<UploadResult>> FileUpload::wait_for_earlier_records(
    std::vector<ObjectRecord>& objects) {
    Pacer pacer(options_.check_interval);
    bool told = false;
    const auto still_awaited = [&] {
        if (!earlier_ || now_seconds() >= earlier_->attach_deadline) return false;
        if (earlier_->state == UploadState::creating) return objects.empty();
        return earlier_->state == UploadState::attaching && !held_on_server(objects);
    };
    while (still_awaited()) {
        applog("Envoi de " + file_.filename +
               " : le serveur fait peut-être encore les fiches "
               "d'un envoi interrompu, nouvelle vérification");
        if (!told && events_.notice) {
            const auto minutes =
                static_cast<long long>((earlier_->attach_deadline - now_seconds()) / 60.0) + 1;
            events_.notice(text::quoted(file_.filename) +
                           " : un envoi interrompu de ce fichier est peut-être encore traité par "
                           "le serveur ; vantra attend ses fiches (au plus " +
                           std::to_string(minutes) + " min) avant de l'envoyer de nouveau.");
            told = true;
        }
        pacer.wait();
        auto again = backend_.find_objects(file_.idno);
        if (!again) return fail(again.error());
        objects = std::move(*again);
    }
    return held_on_server(objects);
}

// What the server holds decides: a file already on its object is not sent again, whoever sent
// it; the history alone never makes a skip.
Result<std::optional<UploadResult>> FileUpload::check_server() {
    auto earlier = place_.history->unfinished(place_.account.base_url, file_.idno, digests_.sha256);
    if (!earlier) return fail(earlier.error());
    earlier_ = std::move(*earlier);
    auto objects = backend_.find_objects(file_.idno);
    if (!objects) return fail(objects.error());
    auto held = wait_for_earlier_records(*objects);
    if (!held) return fail(held.error());
    const bool earlier_attached = earlier_ && earlier_->state == UploadState::attaching;
    if (*held && (!options_.resend || earlier_attached)) {
        if (earlier_) {
            note_history(place_.history->finish(earlier_->id, UploadState::uploaded, &**held),
                         "fin de l'envoi interrompu");
        }
        return held;
    }
    if (events_.checked) events_.checked(objects->empty());
    return std::optional<UploadResult>{};
}

// The intent goes to the history before the first request that changes anything on the server:
// a transfer that was cut is taken up again, with the address it had.
Result<void> FileUpload::record_intent() {
    if (earlier_ && earlier_->state == UploadState::sending && earlier_->size == file_.size) {
        history_id_ = earlier_->id;
        transfer_ = earlier_->transfer;
        return {};
    }
    if (earlier_) {
        note_history(place_.history->finish(earlier_->id, UploadState::failed, nullptr,
                                            "Envoi interrompu, repris par un nouvel envoi."),
                     "fin de l'envoi interrompu");
    }
    auto id = place_.history->begin({.server = place_.account.base_url,
                                     .idno = file_.idno,
                                     .filename = file_.filename,
                                     .path = path_text(file_.path),
                                     .size = file_.size,
                                     .sha256 = digests_.sha256,
                                     .md5 = digests_.md5,
                                     .state = UploadState::sending});
    if (!id) return fail(id.error());
    history_id_ = *id;
    return {};
}

Result<StoredMedia> FileUpload::send() {
    auto opened = open_accepted(file_);
    if (!opened) return fail(opened.error());
    FileSource source(std::move(*opened));
    UploadProgress progress = events_.progress;
    progress.transfer_started = [&](const TransferState& transfer) {
        if (auto saved = place_.history->save_transfer(history_id_, transfer); !saved) {
            applog("Historique : reprise de " + file_.filename +
                   " non notée : " + explain(saved.error()));
        }
    };
    auto media = backend_.send_media(file_.filename, source, transfer_, progress);
    if (!media && media.error().kind != FailureKind::unreachable && !transfer_.empty()) {
        // Not a cut that a later run could resume: what was sent of it goes.
        backend_.release_media({.staged_path = transfer_.address});
        transfer_ = {};
    }
    return media;
}

// A server that makes a new object with its first file: the object and its file in one request.
// Answers false when the number has an object after all, which the file is then attached to.
Result<bool> FileUpload::create_with_media(const StoredMedia& media,
                                           std::vector<ObjectRecord>& objects) {
    // A server whose search may not see an object made moments ago: the history knows it.
    if (objects.empty()) {
        if (auto known = place_.history->last_object(place_.account.base_url, file_.idno);
            known && *known) {
            if (auto object = backend_.read_object(**known, file_.idno); object && *object) {
                objects.push_back(std::move(**object));
            }
        }
    }
    if (!objects.empty()) return false;
    const double deadline = deadline_after(attach_time_limit(file_.size));
    if (auto noted = place_.history->awaiting(history_id_, UploadState::attaching, deadline);
        !noted) {
        return fail(noted.error());
    }
    auto created = backend_.create_object({.idno = file_.idno,
                                           .media = &media,
                                           .filename = file_.filename,
                                           .time_limit = attach_time_limit(file_.size)});
    if (!created && created.error().kind == FailureKind::unreachable) {
        // No answer: the server may have made the object all the same, or be making it.
        if (auto made = wait_for_content(deadline); made && *made) created = **made;
    }
    if (!created) return fail(created.error());
    object_id_ = *created;
    object_created_ = true;
    made_with_media_ = true;
    if (auto saved = place_.history->save_object(history_id_, object_id_, true); !saved) {
        return fail(saved.error());
    }
    return true;
}

// Several objects of one number (made by hand, or by an older program): the file goes to one
// of them, and the outcome says so.
std::string FileUpload::several_objects(const std::vector<ObjectRecord>& objects,
                                        std::int64_t chosen) const {
    if (objects.size() < 2) return {};
    std::string ids;
    for (const ObjectRecord& object : objects)
        ids += (ids.empty() ? "#" : ", #") + std::to_string(object.id);
    return "Le serveur porte " + std::to_string(objects.size()) + " objets de numéro " +
           text::quoted(file_.idno) + " (" + ids + ") : le fichier a été attaché à #" +
           std::to_string(chosen) + ".";
}

// Another computer made an object of the number at the same moment: the older one is kept,
// and the one made here, still empty, removed.
Result<void> FileUpload::settle_on_oldest(std::vector<ObjectRecord>& objects) {
    const ObjectRecord* first = oldest(objects);
    if (!first || first->id >= object_id_) return {};
    const std::int64_t made = object_id_;
    object_id_ = first->id;
    object_created_ = false;
    if (auto removed = backend_.delete_object(made); removed) {
        applog("Objet " + text::quoted(file_.idno) + " #" + std::to_string(made) + " supprimé : #" +
               std::to_string(object_id_) + " a été créé au même moment, ailleurs");
        std::erase_if(objects, [&](const ObjectRecord& object) { return object.id == made; });
    } else {
        applog("Suppression de l'objet #" + std::to_string(made) +
               " impossible : " + explain(removed.error()));
    }
    return place_.history->save_object(history_id_, object_id_, false);
}

// Under the lock of the number: the object that the server holds, or a new one (with the file,
// where the server makes both at once). Another process's or thread's upload of the same number
// waits here, and then finds the object made.
Result<void> FileUpload::find_or_create_object(const StoredMedia& media) {
    auto lock = platform::KeyLock::take(place_.lock_file, number_key(place_.account, file_.idno));
    if (!lock) return fail(lock.error());
    auto objects = backend_.find_objects(file_.idno);
    if (!objects) return fail(objects.error());
    if (backend_.capabilities().media_with_new_object) {
        auto created = create_with_media(media, *objects);
        if (!created) return fail(created.error());
        if (*created) return {};
    }
    if (objects->empty()) {
        const double deadline = deadline_after(options_.creation_limit);
        if (auto noted = place_.history->awaiting(history_id_, UploadState::creating, deadline);
            !noted) {
            return noted;
        }
        auto created = backend_.create_object({.idno = file_.idno});
        if (!created) return fail(created.error());
        object_id_ = *created;
        object_created_ = true;
        if (auto saved = place_.history->save_object(history_id_, object_id_, true); !saved) {
            return saved;
        }
        // Made elsewhere at the same moment: the server now holds several objects of the number.
        if (auto after = backend_.find_objects(file_.idno); after) {
            objects = std::move(*after);
            if (auto settled = settle_on_oldest(*objects); !settled) return settled;
        }
    } else {
        object_id_ = oldest(*objects)->id;
    }
    warning_ = several_objects(*objects, object_id_);
    return {};
}

// The object's representations that hold this content.
Result<std::optional<RepresentationRecord>> FileUpload::held_by_object() {
    auto object = backend_.read_object(object_id_, file_.idno);
    if (!object) return fail(object.error());
    if (!*object || !(*object)->holds(digests_.md5)) return std::optional<RepresentationRecord>{};
    const RepresentationRecord* held = (*object)->holding(digests_.md5);
    return held ? *held : RepresentationRecord{.md5 = digests_.md5};
}

// Asks the server until `deadline` for an object of the number that holds this content: its id.
Result<std::optional<std::int64_t>> FileUpload::wait_for_content(double deadline) {
    Pacer pacer(options_.check_interval);
    for (;;) {
        auto objects = backend_.find_objects(file_.idno);
        if (objects) {
            if (auto held = held_on_server(*objects)) return std::optional(held->object_id);
        }
        if (now_seconds() >= deadline) return std::optional<std::int64_t>{};
        pacer.wait();
    }
}

Result<void> FileUpload::attach(const StoredMedia& media) {
    const auto limit = attach_time_limit(file_.size);
    const double deadline = deadline_after(limit);
    if (auto noted = place_.history->awaiting(history_id_, UploadState::attaching, deadline);
        !noted) {
        return noted;
    }
    const auto attached = backend_.attach({.idno = file_.idno,
                                           .object_id = object_id_,
                                           .media = &media,
                                           .filename = file_.filename,
                                           .time_limit = limit});
    if (attached) {
        representation_id_ = *attached;
        return {};
    }
    if (attached.error().kind == FailureKind::unreachable) {
        // No answer: the server may have made the records all the same, or be making them.
        Pacer pacer(options_.check_interval);
        for (;;) {
            auto held = held_by_object();
            if (held && *held) {
                representation_id_ = (*held)->id;
                return {};
            }
            if (now_seconds() >= deadline) break;
            pacer.wait();
        }
        return fail(attached.error());
    }
    Failure failure = attached.error();
    if (object_created_) {
        // The object was made for this file alone: it goes with the refusal.
        if (auto removed = backend_.delete_object(object_id_); removed) {
            failure = object_removed(std::move(failure));
        } else {
            applog("Suppression de l'objet #" + std::to_string(object_id_) +
                   " impossible : " + explain(removed.error()));
        }
    }
    return fail(std::move(failure));
}

// The refusal first, then what was undone: the reason is what a short line must show.
Failure FileUpload::object_removed(Failure failure) const {
    std::string text = explain(failure);
    if (!text.ends_with('.')) text += '.';
    return Failure{.kind = failure.kind,
                   .cause = failure.cause,
                   .message = text + " L'objet " + text::quoted(file_.idno) +
                              " créé pour ce fichier a été supprimé."};
}

Result<void> FileUpload::make_records(const StoredMedia& media) {
    if (auto found = find_or_create_object(media); !found) return found;
    if (made_with_media_) return {};
    return attach(media);
}

// The server shows the file on its object, with the content sent, or the upload failed.
Result<UploadResult> FileUpload::prove() {
    auto object = backend_.read_object(object_id_, file_.idno);
    if (!object) return fail(object.error());
    const std::string where =
        "l'objet " + text::quoted(file_.idno) + " (#" + std::to_string(object_id_) + ")";
    if (!*object) {
        return fail(FailureKind::not_found,
                    "Le serveur a accepté le fichier, mais " + where +
                        " n'existe plus (supprimé pendant l'envoi ?) : le fichier n'y est pas.");
    }
    // The content is on the object, in the representation made for it when the server says
    // which representation holds what.
    const ObjectRecord& record = **object;
    const RepresentationRecord* held = record.holding(digests_.md5);
    bool proven = false;
    if (representation_id_ == 0) {
        proven = held != nullptr;
    } else if (held) {
        proven = std::ranges::any_of(record.representations, [&](const RepresentationRecord& r) {
            return r.id == representation_id_ && r.md5 == digests_.md5;
        });
    } else {
        proven = record.holds(digests_.md5) && record.has_representation(representation_id_);
    }
    if (!proven) {
        Failure failure{.kind = FailureKind::refused_by_server,
                        .message = "Le serveur ne montre pas le fichier sur " + where +
                                   " après son envoi : il ne l'a pas attaché."};
        if (object_created_ && record.representations.empty()) {
            if (backend_.delete_object(object_id_)) failure = object_removed(std::move(failure));
        }
        return fail(std::move(failure));
    }
    if (!options_.resend) {
        auto twice = made_twice(record);
        if (!twice) return fail(twice.error());
        if (*twice) return std::move(**twice);
    }
    return result(representation_id_ != 0 ? representation_id_ : held->id, false);
}

// The same content sent from another computer at the same moment: the older record is kept,
// the newer one made here removed, and the file counts as sent before.
Result<std::optional<UploadResult>> FileUpload::made_twice(const ObjectRecord& record) {
    if (!made_with_media_) {
        if (representation_id_ == 0) return std::optional<UploadResult>{};
        const auto older = std::ranges::find_if(record.representations, [&](const auto& other) {
            return other.md5 == digests_.md5 && other.id < representation_id_;
        });
        if (older == record.representations.end()) return std::optional<UploadResult>{};
        if (auto removed = backend_.delete_representation(representation_id_); !removed) {
            applog("Suppression de la représentation #" + std::to_string(representation_id_) +
                   " impossible : " + explain(removed.error()));
            return std::optional<UploadResult>{};
        }
        applog("Représentation #" + std::to_string(representation_id_) + " de " + file_.filename +
               " supprimée : #" + std::to_string(older->id) +
               " porte le même fichier, envoyé au même moment");
        UploadResult sent = result(older->id, true);
        sent.object_created = false;
        return std::optional(std::move(sent));
    }
    // Where objects come with their file, the other computer's is a whole object.
    if (!object_created_) return std::optional<UploadResult>{};
    auto objects = backend_.find_objects(file_.idno);
    if (!objects) return std::optional<UploadResult>{};
    std::erase_if(*objects, [&](const ObjectRecord& object) { return object.id >= object_id_; });
    auto held = held_on_server(*objects);
    if (!held) return std::optional<UploadResult>{};
    if (auto removed = backend_.delete_object(object_id_); !removed) {
        applog("Suppression de l'objet #" + std::to_string(object_id_) +
               " impossible : " + explain(removed.error()));
        return std::optional<UploadResult>{};
    }
    applog("Objet " + text::quoted(file_.idno) + " #" + std::to_string(object_id_) +
           " supprimé : #" + std::to_string(held->object_id) +
           " porte le même fichier, envoyé au même moment");
    return std::optional(std::move(*held));
}

Result<UploadResult> FileUpload::failed(Failure failure) {
    // A cut leaves the intent as it is, for a later run to resume or to check on the server.
    if (history_id_ != 0 && failure.kind != FailureKind::unreachable) {
        note_history(
            place_.history->finish(history_id_, UploadState::failed, nullptr, explain(failure)),
            "échec de l'envoi");
    }
    return fail(std::move(failure));
}

Result<UploadResult> FileUpload::run() {
    if (auto hashed = hash(); !hashed) return fail(hashed.error());
    auto lock = platform::KeyLock::take(place_.lock_file,
                                        content_key(place_.account, file_.idno, digests_.sha256));
    if (!lock) return fail(lock.error());
    auto held = check_server();
    if (!held) return fail(held.error());
    if (*held) {
        // Noted as a skip, so that the history shows every file given to it.
        auto noted = place_.history->begin({.server = place_.account.base_url,
                                            .idno = file_.idno,
                                            .filename = file_.filename,
                                            .path = path_text(file_.path),
                                            .size = file_.size,
                                            .sha256 = digests_.sha256,
                                            .md5 = digests_.md5,
                                            .state = UploadState::skipped});
        if (noted) {
            note_history(place_.history->finish(*noted, UploadState::skipped, &**held),
                         "fichier déjà envoyé");
        } else {
            note_history(fail(noted.error()), "fichier déjà envoyé");
        }
        return std::move(**held);
    }
    if (auto recorded = record_intent(); !recorded) return fail(recorded.error());
    auto media = send();
    if (!media) return failed(media.error());
    if (auto made = make_records(*media); !made) {
        backend_.release_media(*media);
        return failed(made.error());
    }
    auto proven = prove();
    backend_.release_media(*media);
    if (!proven) return failed(proven.error());
    note_history(place_.history->finish(
                     history_id_,
                     proven->already_sent ? UploadState::skipped : UploadState::uploaded, &*proven),
                 "fin de l'envoi");
    return proven;
}

}  // namespace

std::chrono::seconds attach_time_limit(std::uint64_t size) {
    return std::chrono::seconds(300 + 6 * static_cast<std::int64_t>(size / (1024 * 1024)));
}

Result<UploadResult> upload_accepted_file(Backend& backend, const UploadPlace& place,
                                          const AcceptedFile& file,
                                          const FileUploadOptions& options,
                                          const FileEvents& events) {
    return FileUpload(backend, place, file, options, events).run();
}

}  // namespace vantra
