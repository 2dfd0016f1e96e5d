#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backend/account.hpp"
#include "backend/backend.hpp"
#include "common/result.hpp"
#include "upload/history.hpp"
#include "upload/intake.hpp"

namespace vantra {

// Where the uploads of the road go and what they share: the account, the history of uploads, and
// the lock file that keeps two uploads of one number (or of one content) from crossing, in this
// process and in any other of the same user.
struct UploadPlace {
    Account account;
    History* history = nullptr;
    std::filesystem::path lock_file;
};

struct FileUploadOptions {
    // Send the content even when the server already holds it on the object.
    bool resend = false;
    // How often, at most, the server is asked whether records that were asked for are there yet.
    std::chrono::milliseconds check_interval{10'000};
    // How long a server may take to make an object after a request that got no answer: an
    // object's record alone takes it a moment.
    std::chrono::seconds creation_limit{60};
    // How long records asked for by a request that got no answer are waited for, in place of
    // the natural limits (the object's, or the attach's that grows with the file's size).
    std::optional<std::chrono::seconds> record_wait;
};

// What an upload tells while it goes, on its thread.
struct FileEvents {
    // The server was asked what it holds: whether the file goes to a new object.
    std::function<void(bool new_object)> checked;
    UploadProgress progress;
    // A remark for the user while the upload waits on the server, in French.
    std::function<void(const std::string&)> notice;
};

// How long a server may take to make the records of a file of `size` bytes: its derivatives of
// a large image take minutes (300 s, and 6 s more per MiB).
std::chrono::seconds attach_time_limit(std::uint64_t size);

// Puts one accepted file on the object of its number, exactly once, whatever happened before
// (the program killed, a cut, another computer's upload):
//   1. the content is hashed, and the upload of this content to this number is locked;
//   2. the server is asked what the object holds: a representation with the content's MD5 makes
//      the file `already_sent` (unless `resend`), whoever sent it; an earlier upload of it whose
//      records may still be under way is waited for;
//   3. the intent is recorded, then the bytes are sent (resuming a transfer that was cut);
//   4. under the lock of the number, the object is found or created, then the representation
//      made (a refusal removes the object this upload created);
//   5. the object is read back: the file counts as sent only when the server shows it there.
// Locks hold between the processes of one user only: when two computers make an object of one
// number, or put one content on it, at the same moment, the oldest record (the lowest id) is
// kept and the newer one, made by this upload, removed.
// The history holds the intent and the outcome; the outcome is also the answer.
Result<UploadResult> upload_accepted_file(Backend& backend, const UploadPlace& place,
                                          const AcceptedFile& file,
                                          const FileUploadOptions& options,
                                          const FileEvents& events);

}  // namespace vantra
