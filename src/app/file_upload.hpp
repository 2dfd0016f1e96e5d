#pragma once

#include <cstdint>
#include <string>

#include "app/upload_journal.hpp"
#include "backend/backend.hpp"
#include "common/result.hpp"

namespace vantra {

// A file the intake accepted, with the number of the object it goes to.
struct FileToSend {
    std::string path;        // as the system gives it (bytes)
    std::string filename;    // UTF-8, for the server
    std::uint64_t size = 0;  // at inspection
    std::string idno;
};

// Sends one file with a backend already made, for the server at `server` (its base address): the
// file is read from the disk as it goes, hashed on the way, and noted in `journal` (when given)
// once the server has it. A journal that cannot be written only reaches the log: the file is on
// the server all the same.
// `sent_sha256`, when given, receives the SHA-256 of the bytes that went.
Result<UploadResult> send_file(Backend& backend, const FileToSend& file, const std::string& server,
                               const UploadJournal* journal, const UploadProgress& progress = {},
                               std::string* sent_sha256 = nullptr);

}  // namespace vantra
