#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "common/result.hpp"

namespace vantra {

// One file that reached a server: what was sent, where, and what it became there.
struct JournalEntry {
    std::string time;    // local time of the upload, ISO 8601 with the offset from UTC
    std::string server;  // the instance's base address
    std::string idno;
    std::string filename;
    std::uint64_t size = 0;
    std::string sha256;  // of the content sent
    std::int64_t object_id = 0;
    bool object_created = false;
    std::int64_t representation_id = 0;
    std::string editor_url;

    bool operator==(const JournalEntry&) const = default;
};

nlohmann::ordered_json to_json(const JournalEntry& entry);
// An entry read back; nothing for a line that is not one whole entry.
std::optional<JournalEntry> journal_entry_from_json(const nlohmann::json& value);

// uploads.jsonl beside the settings: one line of JSON per file that reached a server, appended in
// one write, so that a line is always whole, even when the program is killed while it writes
// (and a torn line an older program left is skipped when read). It holds no secret.
class UploadJournal {
  public:
    explicit UploadJournal(std::filesystem::path file) : file_(std::move(file)) {}
    // The journal of the settings directory (created when missing).
    static Result<UploadJournal> of(const AppContext& context);

    const std::filesystem::path& file() const { return file_; }

    // The error is the system's text.
    Result<void> append(const JournalEntry& entry) const;

    // Every whole entry, oldest first; a journal that cannot be read has none.
    std::vector<JournalEntry> entries() const;

  private:
    std::filesystem::path file_;
};

// The current local time as the journal writes it: "2026-12-17T10:15:30.123+01:00".
std::string journal_time_now();

}  // namespace vantra
