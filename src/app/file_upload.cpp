/*
 * Sends one accepted file to the server through a backend. The file is opened and its size
 * compared with the size recorded at inspection, then streamed through a hashing wrapper into the
 * upload, so the digest covers exactly the bytes that went. Once the server answers, the digest
 * goes to the caller and, when a journal is given, into an entry that joins the file's facts to
 * the server's answer.
 */
#include "app/file_upload.hpp"

#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace vantra {

Result<UploadResult> send_file(Backend& backend, const FileToSend& file, const std::string& server,
                               const UploadJournal* journal, const UploadProgress& progress,
                               std::string* sent_sha256) {
    auto source = FileSource::open(file.path);
    if (!source) return fail("Lecture du fichier impossible : " + source.error());
    // The size the intake checked is the one the server is told: a file that has changed since
    // would go out as something else than what the user dropped.
    if (source->size() != file.size) {
        return fail("Le fichier " + text::quoted(file.filename) +
                    " a changé depuis son inspection : déposez-le à nouveau.");
    }
    HashingSource content(*source);
    auto result = backend.upload(file.idno, file.filename, content, progress);
    if (!result) return result;
    // The digest is read only after upload returns, once every byte has passed through the
    // wrapper; a failed upload reports none.
    const std::string sha256 = content.hex();
    if (sent_sha256) *sent_sha256 = sha256;

    if (journal) {
        const JournalEntry entry{.time = journal_time_now(),
                                 .server = server,
                                 .idno = result->idno,
                                 .filename = file.filename,
                                 .size = file.size,
                                 .sha256 = sha256,
                                 .object_id = result->object_id,
                                 .object_created = result->object_created,
                                 .representation_id = result->representation_id,
                                 .editor_url = result->editor_url};
        // A failed append leaves the outcome unchanged: the upload already succeeded, so its
        // result is returned all the same.
        if (auto noted = journal->append(entry); !noted) {
            applog("Journal des envois : écriture impossible dans " + journal->file().string() +
                   " : " + noted.error());
        }
    }
    return result;
}

}  // namespace vantra
