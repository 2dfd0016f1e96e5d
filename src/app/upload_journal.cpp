#include "app/upload_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <sstream>

#include "common/file_io.hpp"
#include "common/json_access.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

namespace vantra {

namespace {

// No journal of uploads gets near this size in years of use; a larger one is not read.
constexpr std::size_t journal_size_limit = 512 * 1024 * 1024;

}  // namespace

nlohmann::ordered_json to_json(const JournalEntry& entry) {
    return {{"time", entry.time},
            {"server", entry.server},
            {"idno", entry.idno},
            {"filename", entry.filename},
            {"size", entry.size},
            {"sha256", entry.sha256},
            {"object_id", entry.object_id},
            {"object_created", entry.object_created},
            {"representation_id", entry.representation_id},
            {"editor_url", entry.editor_url}};
}

std::optional<JournalEntry> journal_entry_from_json(const nlohmann::json& value) {
    using json_access::member;
    JournalEntry entry;
    const auto text = [&](const char* key, std::string& into) {
        const auto* found = member(value, key);
        if (!found || !found->is_string()) return false;
        into = found->get<std::string>();
        return true;
    };
    const auto number = [&](const char* key, std::int64_t& into) {
        const auto* found = member(value, key);
        const auto read = found ? json_access::as_int64(*found) : std::nullopt;
        if (!read) return false;
        into = *read;
        return true;
    };
    std::int64_t size = 0;
    const auto* created = member(value, "object_created");
    if (!text("time", entry.time) || !text("server", entry.server) || !text("idno", entry.idno) ||
        !text("filename", entry.filename) || !number("size", size) || size < 0 ||
        !text("sha256", entry.sha256) || !number("object_id", entry.object_id) || !created ||
        !created->is_boolean() || !number("representation_id", entry.representation_id) ||
        !text("editor_url", entry.editor_url)) {
        return std::nullopt;
    }
    entry.size = static_cast<std::uint64_t>(size);
    entry.object_created = created->get<bool>();
    return entry;
}

Result<UploadJournal> UploadJournal::of(const AppContext& context) {
    auto dir = context.config_dir();
    if (!dir) return fail(dir.error());
    std::error_code error;
    std::filesystem::create_directories(*dir, error);
    if (error) return fail(error.message());
    return UploadJournal(*dir / "uploads.jsonl");
}

Result<void> UploadJournal::append(const JournalEntry& entry) const {
    std::string line =
        to_json(entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
        "\n";
    UniqueFd file(::open(file_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!file) return fail(os_error_text(errno));
    // A torn last line that an older program left stays alone on its line, unread; this one is
    // not glued to it.
    struct stat status {};
    char last = '\n';
    if (::fstat(file.get(), &status) == 0 && status.st_size > 0 &&
        ::pread(file.get(), &last, 1, status.st_size - 1) == 1 && last != '\n') {
        line.insert(line.begin(), '\n');
    }
    // One write: with O_APPEND the line lands whole at the end, never inside another one.
    for (;;) {
        const ssize_t written = ::write(file.get(), line.data(), line.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(os_error_text(errno));
        if (static_cast<std::size_t>(written) != line.size()) {
            return fail("écriture incomplète");
        }
        return {};
    }
}

std::vector<JournalEntry> UploadJournal::entries() const {
    std::vector<JournalEntry> entries;
    const auto content = read_regular_file(file_.string(), journal_size_limit);
    if (!content) return entries;
    std::string_view rest = *content;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // A last line without its line feed was cut short by a killed program: not an entry.
        if (end == std::string_view::npos) break;
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        const auto value = json_access::parse(line);
        if (!value) continue;
        if (auto entry = journal_entry_from_json(*value)) entries.push_back(std::move(*entry));
    }
    return entries;
}

std::string journal_time_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);  // +0100
    const std::string offset(zone);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(milliseconds));
    return std::string(date) + fraction + offset.substr(0, 3) + ":" + offset.substr(3, 2);
}

}  // namespace vantra
