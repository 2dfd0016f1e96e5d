/*
 * Keeps the upload history in a SQLite database, history.sqlite, in the folder given to open. open
 * creates the file owner-only, opens it, applies the schema, and once imports the older JSON-lines
 * journal. One upload is one row: begin inserts it and returns its id; save_transfer, save_object
 * and awaiting update that id while the upload goes on; finish writes its end state. unfinished,
 * sent_after, last_object, entries and each only read. Every History method shown takes mutex_
 * before touching the connection, which is opened without SQLite's own locking, so that one lock
 * orders all use of it.
 */
#include "upload/history.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <ctime>

#include "backend/failure_text.hpp"
#include "common/enum_names.hpp"
#include "common/file_io.hpp"
#include "common/json_access.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"

namespace vantra {

namespace {

// WAL lets readers in another process go on while one writes. Every statement is IF NOT EXISTS, so
// the script runs at each open and leaves an existing database and its rows as they are. The
// indexes follow the queries below: server and idno, path, started.
constexpr const char* schema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS uploads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    started TEXT NOT NULL,
    ended TEXT NOT NULL DEFAULT '',
    server TEXT NOT NULL,
    idno TEXT NOT NULL,
    filename TEXT NOT NULL,
    path TEXT NOT NULL DEFAULT '',
    size INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    md5 TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL,
    transfer_address TEXT NOT NULL DEFAULT '',
    transfer_key TEXT NOT NULL DEFAULT '',
    stored_name TEXT NOT NULL DEFAULT '',
    object_id INTEGER NOT NULL DEFAULT 0,
    object_created INTEGER NOT NULL DEFAULT 0,
    representation_id INTEGER NOT NULL DEFAULT 0,
    editor_url TEXT NOT NULL DEFAULT '',
    attach_deadline REAL NOT NULL DEFAULT 0,
    error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS uploads_by_number ON uploads(server, idno);
CREATE INDEX IF NOT EXISTS uploads_by_content ON uploads(sha256);
CREATE INDEX IF NOT EXISTS uploads_by_time ON uploads(started);
CREATE INDEX IF NOT EXISTS uploads_by_path ON uploads(path);
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// The order here is the one entry_of reads by index, 0 to 19: a column added or moved must be
// moved there too.
constexpr const char* columns =
    "id, started, ended, server, idno, filename, path, size, sha256, md5, state, "
    "transfer_address, transfer_key, stored_name, object_id, object_created, representation_id, "
    "editor_url, attach_deadline, error";

// Another process may hold the database for the length of one transaction.
constexpr int busy_timeout_ms = 10'000;

// No line of the old journal is anywhere near this long.
constexpr std::size_t journal_line_limit = 64 * 1024;

// sqlite3_errmsg gives the connection's last error. With no connection at all, the detail is the
// word "sqlite3".
std::unexpected<Failure> database_failure(sqlite3* db) {
    return fail(FailureKind::local_file, "Historique des envois inaccessible.",
                db ? sqlite3_errmsg(db) : "sqlite3");
}

// One prepared statement, finalised when it goes.
class Statement {
  public:
    // A statement that does not prepare leaves statement_ null, and ok() says so; callers check it
    // before trusting a step.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            statement_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the view may end right after bind.
    Statement& bind(int index, std::string_view value) {
        // An empty view may have no data at all: it is the empty text, never NULL.
        sqlite3_bind_text(statement_, index, value.data() ? value.data() : "",
                          static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    Statement& bind(int index, double value) {
        sqlite3_bind_double(statement_, index, value);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE, or an error code.
    int step() { return sqlite3_step(statement_); }
    // Ready to run again with new values.
    void reset() {
        // Reset alone keeps the old values bound; clearing them too means a parameter not bound
        // again is NULL, not the previous row's value.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

    std::string text(int column) const {
        // A NULL column gives the empty string. Its length is asked after the text, so it is the
        // length of that same UTF-8 text.
        const auto* bytes = sqlite3_column_text(statement_, column);
        return bytes
                   ? std::string(reinterpret_cast<const char*>(bytes),
                                 static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                   : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    double real(int column) const { return sqlite3_column_double(statement_, column); }

  private:
    sqlite3_stmt* statement_ = nullptr;
};

// A name that is none of state_name's gives nullopt.
std::optional<UploadState> state_of(std::string_view name) {
    return value_named<UploadState, state_name>(name);
}

// An unknown state text in the row is read as failed; object_created is true for any non-zero
// integer.
HistoryEntry entry_of(const Statement& row) {
    return HistoryEntry{.id = row.integer(0),
                        .started = row.text(1),
                        .ended = row.text(2),
                        .server = row.text(3),
                        .idno = row.text(4),
                        .filename = row.text(5),
                        .path = row.text(6),
                        .size = static_cast<std::uint64_t>(row.integer(7)),
                        .sha256 = row.text(8),
                        .md5 = row.text(9),
                        .state = state_of(row.text(10)).value_or(UploadState::failed),
                        .transfer = {.address = row.text(11),
                                     .session_key = row.text(12),
                                     .stored_name = row.text(13)},
                        .object_id = row.integer(14),
                        .object_created = row.integer(15) != 0,
                        .representation_id = row.integer(16),
                        .editor_url = row.text(17),
                        .attach_deadline = row.real(18),
                        .error = row.text(19)};
}

// The WHERE clause of a query, its values bound from `first` on.
std::string where_of(const HistoryQuery& query) {
    // "WHERE 1" lets every condition start with AND. The parameter numbers are fixed whatever is
    // present, so bind_query binds the same numbers, and ?5 is left to entries for its limit. With
    // an idno and `before` set: " WHERE 1 AND idno = ?1 AND id < ?4", numbers 2 and 3 never
    // appear.
    std::string where = " WHERE 1";
    if (!query.idno.empty()) where += " AND idno = ?1";
    if (!query.since.empty()) where += " AND started >= ?2";
    if (!query.until.empty()) where += " AND started < ?3";
    if (query.before) where += " AND id < ?4";
    return where;
}

// Must test exactly what where_of tests, so that each number in the SQL is bound and no other.
void bind_query(Statement& statement, const HistoryQuery& query) {
    if (!query.idno.empty()) statement.bind(1, query.idno);
    if (!query.since.empty()) statement.bind(2, query.since);
    if (!query.until.empty()) statement.bind(3, query.until);
    if (query.before) statement.bind(4, *query.before);
}

// An entry of the older journal (one JSON object a line), as the history keeps it.
std::optional<HistoryEntry> journal_entry(std::string_view line) {
    // A line that is not a JSON object, lacks time, server, idno, filename, sha256, size or
    // object_id, or has a negative size gives nullopt and is skipped by the import.
    const auto value = json_access::parse(line);
    if (!value || !value->is_object()) return std::nullopt;
    const auto text = [&](const char* key) {
        return json_access::string_at(*value, std::string("/") + key);
    };
    const auto number = [&](const char* key) {
        const auto* found = json_access::member(*value, key);
        return found ? json_access::as_int64(*found) : std::nullopt;
    };
    const auto time = text("time"), server = text("server"), idno = text("idno"),
               filename = text("filename"), sha256 = text("sha256");
    const auto size = number("size"), object = number("object_id");
    if (!time || !server || !idno || !filename || !sha256 || !size || *size < 0 || !object) {
        return std::nullopt;
    }
    const auto* created = json_access::member(*value, "object_created");
    // The journal has one time per line, so it is both the start and the end, and every line it
    // kept counts as uploaded; object_created is true only for a JSON true.
    return HistoryEntry{.started = *time,
                        .ended = *time,
                        .server = *server,
                        .idno = *idno,
                        .filename = *filename,
                        .size = static_cast<std::uint64_t>(*size),
                        .sha256 = *sha256,
                        .state = UploadState::uploaded,
                        .object_id = *object,
                        .object_created = created && created->is_boolean() && created->get<bool>(),
                        .representation_id = number("representation_id").value_or(0),
                        .editor_url = text("editor_url").value_or("")};
}

}  // namespace

// These texts are what the state column holds and what the queries below compare with ('sending',
// 'uploaded', ...), so a name changed here no longer matches older rows or that SQL.
std::string_view state_name(UploadState state) {
    switch (state) {
        case UploadState::sending:
            return "sending";
        case UploadState::creating:
            return "creating";
        case UploadState::attaching:
            return "attaching";
        case UploadState::uploaded:
            return "uploaded";
        case UploadState::skipped:
            return "skipped";
        case UploadState::failed:
            return "failed";
    }
    // Reached only for a value outside the enumeration: the empty name.
    return {};
}

// The start goes out under "time" and the state under "status"; the transfer fields and
// attach_deadline are not written, and "error" only when there is one.
nlohmann::ordered_json to_json(const HistoryEntry& entry) {
    nlohmann::ordered_json value = {{"id", entry.id},
                                    {"time", entry.started},
                                    {"ended", entry.ended},
                                    {"server", entry.server},
                                    {"idno", entry.idno},
                                    {"filename", entry.filename},
                                    {"path", entry.path},
                                    {"size", entry.size},
                                    {"sha256", entry.sha256},
                                    {"md5", entry.md5},
                                    {"status", state_name(entry.state)},
                                    {"object_id", entry.object_id},
                                    {"object_created", entry.object_created},
                                    {"representation_id", entry.representation_id},
                                    {"editor_url", entry.editor_url}};
    if (!entry.error.empty()) value["error"] = entry.error;
    return value;
}

Result<std::unique_ptr<History>> History::open(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "history.sqlite";
    // Created owner-only, never through a link, before SQLite opens it.
    {
        // O_NOFOLLOW refuses a link at the file's own name, and 0600 applies only when the file is
        // created here. fstat then refuses anything but a regular file. The descriptor closes at
        // the end of the block; SQLite opens the path itself, also with NOFOLLOW.
        UniqueFd created(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        struct stat status {};
        if (!created || ::fstat(created.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return fail(FailureKind::local_file, "Historique des envois inaccessible.",
                        file.string());
        }
    }
    sqlite3* db = nullptr;
    // NOMUTEX: SQLite does not serialise this connection itself; the History methods do it with
    // mutex_.
    if (sqlite3_open_v2(file.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        // A failed open may still give a handle: its message is read first, then it is closed.
        auto failure = database_failure(db);
        sqlite3_close(db);
        return failure;
    }
    // From here History owns db, so each early return below closes it through the destructor.
    std::unique_ptr<History> history(new History(file, db));
    // Set before the schema runs, so that the schema's statements wait up to ten seconds for
    // another process's transaction rather than fail at once.
    sqlite3_busy_timeout(db, busy_timeout_ms);
    if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
        return database_failure(db);
    const std::filesystem::path journal = folder / "uploads.jsonl";
    // The error_code overload reports a failed check as absent, without throwing. A failed import
    // is only logged: open still returns the history.
    if (std::error_code error; std::filesystem::exists(journal, error)) {
        if (auto imported = history->import_journal(journal); !imported) {
            applog("Historique : lecture de uploads.jsonl impossible : " +
                   explain(imported.error()));
        }
    }
    return history;
}

History::~History() {
    sqlite3_close(db_);
}

// Once: the journal's lines become uploads of the history, in one transaction, read a line at a
// time (a journal of years is never held whole).
Result<void> History::import_journal(const std::filesystem::path& journal) {
    // The meta key is checked first and written in the same transaction as the rows, so either
    // every imported row and the key are committed, or the rollback drops both and a later open
    // tries again.
    std::lock_guard lock(mutex_);
    Statement done(db_, "SELECT 1 FROM meta WHERE key = 'journal_imported'");
    if (!done.ok()) return database_failure(db_);
    if (done.step() == SQLITE_ROW) return {};
    auto file = LocalFile::open(journal.string(), Links::refuse);
    if (!file) return fail(file.error());
    // IMMEDIATE takes the write lock at the start, waiting up to the busy timeout, rather than
    // failing partway through the inserts.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return database_failure(db_);
    }
    Statement insert(db_,
                     "INSERT INTO uploads (started, ended, server, idno, filename, size, sha256, "
                     "state, object_id, object_created, representation_id, editor_url) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'uploaded', ?8, ?9, ?10, ?11)");
    std::string pending;
    std::array<std::byte, 64 * 1024> buffer;
    std::size_t imported = 0;
    // An unreadable line, or one whose insert does not finish, is skipped; only finished inserts
    // are counted.
    const auto take_line = [&](std::string_view line) {
        const auto entry = journal_entry(line);
        if (!entry) return;
        insert.bind(1, entry->started).bind(2, entry->ended).bind(3, entry->server);
        insert.bind(4, entry->idno).bind(5, entry->filename);
        insert.bind(6, static_cast<std::int64_t>(entry->size)).bind(7, entry->sha256);
        insert.bind(8, entry->object_id).bind(9, std::int64_t{entry->object_created});
        insert.bind(10, entry->representation_id).bind(11, entry->editor_url);
        if (insert.step() == SQLITE_DONE) ++imported;
        insert.reset();
    };
    for (;;) {
        // A read error ends the loop as the end of the file does; the rows taken so far stay in
        // the transaction.
        const auto count = file->read(buffer);
        if (!count || *count == 0) break;
        pending.append(reinterpret_cast<const char*>(buffer.data()), *count);
        // Each complete line is taken; what follows the last newline stays pending for the next
        // read. Reading "a\nb" takes "a" and keeps "b", which is taken once a later read brings
        // its newline.
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            take_line(std::string_view(pending).substr(start, end - start));
        }
        pending.erase(0, start);
        // A torn last line is no entry; an endless one is dropped.
        if (pending.size() > journal_line_limit) pending.clear();
    }
    // The key's value is the time of the import.
    Statement mark(db_, "INSERT INTO meta (key, value) VALUES ('journal_imported', ?1)");
    mark.bind(1, history_time_now());
    if (mark.step() != SQLITE_DONE ||
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return database_failure(db_);
    }
    applog("Historique : " + std::to_string(imported) + " envois repris de uploads.jsonl");
    return {};
}

// The row starts with an empty end, no object and no error; its start is now unless the entry
// gives one.
Result<std::int64_t> History::begin(const HistoryEntry& entry) {
    std::lock_guard lock(mutex_);
    Statement insert(
        db_,
        "INSERT INTO uploads (started, server, idno, filename, path, size, sha256, md5, "
        "state, transfer_address, transfer_key, stored_name) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!insert.ok()) return database_failure(db_);
    insert.bind(1, entry.started.empty() ? history_time_now() : entry.started);
    insert.bind(2, entry.server).bind(3, entry.idno).bind(4, entry.filename).bind(5, entry.path);
    insert.bind(6, static_cast<std::int64_t>(entry.size)).bind(7, entry.sha256).bind(8, entry.md5);
    insert.bind(9, state_name(entry.state));
    insert.bind(10, entry.transfer.address).bind(11, entry.transfer.session_key);
    insert.bind(12, entry.transfer.stored_name);
    if (insert.step() != SQLITE_DONE) return database_failure(db_);
    // Read under the same lock as the insert, so no other insert on this connection comes between
    // them; this id is the one the update methods take.
    return sqlite3_last_insert_rowid(db_);
}

// The newest row (highest id) for the same server, number and content that is still sending,
// creating or attaching, with its saved transfer fields; none gives an empty optional, and a
// database error is a failure.
Result<std::optional<HistoryEntry>> History::unfinished(std::string_view server,
                                                        std::string_view idno,
                                                        std::string_view sha256) {
    std::lock_guard lock(mutex_);
    const std::string sql =
        std::string("SELECT ") + columns +
        " FROM uploads WHERE server = ?1 AND idno = ?2 AND sha256 = ?3 AND "
        "state IN ('sending', 'creating', 'attaching') ORDER BY id DESC LIMIT 1";
    Statement select(db_, sql.c_str());
    if (!select.ok()) return database_failure(db_);
    select.bind(1, server).bind(2, idno).bind(3, sha256);
    const int step = select.step();
    if (step == SQLITE_ROW) return std::optional<HistoryEntry>(entry_of(select));
    if (step != SQLITE_DONE) return database_failure(db_);
    return std::optional<HistoryEntry>{};
}

namespace {

// A statement that did not prepare is reported, never stepped. An UPDATE that matches no row still
// ends with SQLITE_DONE, so an unknown id is not a failure.
Result<void> run_update(sqlite3* db, Statement& update) {
    if (!update.ok() || update.step() != SQLITE_DONE) return database_failure(db);
    return {};
}

}  // namespace

Result<void> History::save_transfer(std::int64_t id, const TransferState& transfer) {
    std::lock_guard lock(mutex_);
    Statement update(
        db_,
        "UPDATE uploads SET transfer_address = ?1, transfer_key = ?2, stored_name = ?3 "
        "WHERE id = ?4");
    update.bind(1, transfer.address).bind(2, transfer.session_key).bind(3, transfer.stored_name);
    update.bind(4, id);
    return run_update(db_, update);
}

Result<void> History::save_object(std::int64_t id, std::int64_t object_id, bool created) {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE uploads SET object_id = ?1, object_created = ?2 WHERE id = ?3");
    update.bind(1, object_id).bind(2, std::int64_t{created}).bind(3, id);
    return run_update(db_, update);
}

// Records the state and its deadline for a row still in progress; the row keeps no end time.
Result<void> History::awaiting(std::int64_t id, UploadState state, double deadline) {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE uploads SET state = ?1, attach_deadline = ?2 WHERE id = ?3");
    update.bind(1, state_name(state)).bind(2, deadline).bind(3, id);
    return run_update(db_, update);
}

// With no result, the object id and representation id are 0, object_created false and editor_url
// empty. The transfer address and key are emptied, the stored name kept.
Result<void> History::finish(std::int64_t id, UploadState state, const UploadResult* result,
                             std::string_view error) {
    std::lock_guard lock(mutex_);
    Statement update(db_,
                     "UPDATE uploads SET state = ?1, ended = ?2, object_id = ?3, "
                     "object_created = ?4, representation_id = ?5, editor_url = ?6, error = ?7, "
                     "transfer_address = '', transfer_key = '' WHERE id = ?8");
    update.bind(1, state_name(state)).bind(2, history_time_now());
    update.bind(3, result ? result->object_id : std::int64_t{0});
    update.bind(4, std::int64_t{result && result->object_created});
    update.bind(5, result ? result->representation_id : std::int64_t{0});
    update.bind(6, result ? std::string_view(result->editor_url) : std::string_view());
    update.bind(7, error).bind(8, id);
    return run_update(db_, update);
}

// Whether this server has a row for this path and size, uploaded or skipped, that started strictly
// after `since`, in seconds since the Unix epoch.
Result<bool> History::sent_after(std::string_view server, std::string_view path, std::uint64_t size,
                                 double since) {
    std::lock_guard lock(mutex_);
    // `started` holds its offset from UTC: julianday() reads it as the moment it names.
    Statement select(db_,
                     "SELECT 1 FROM uploads WHERE path = ?1 AND server = ?2 AND size = ?3 AND "
                     "state IN ('uploaded', 'skipped') AND "
                     "(julianday(started) - 2440587.5) * 86400.0 > ?4 LIMIT 1");
    if (!select.ok()) return database_failure(db_);
    select.bind(1, path).bind(2, server).bind(3, static_cast<std::int64_t>(size)).bind(4, since);
    const int step = select.step();
    if (step != SQLITE_ROW && step != SQLITE_DONE) return database_failure(db_);
    return step == SQLITE_ROW;
}

// The object of the newest row for this server and number that has one; rows still without an
// object (0) are passed over.
Result<std::optional<std::int64_t>> History::last_object(std::string_view server,
                                                         std::string_view idno) {
    std::lock_guard lock(mutex_);
    Statement select(db_,
                     "SELECT object_id FROM uploads WHERE server = ?1 AND idno = ?2 AND "
                     "object_id > 0 ORDER BY id DESC LIMIT 1");
    if (!select.ok()) return database_failure(db_);
    select.bind(1, server).bind(2, idno);
    const int step = select.step();
    if (step == SQLITE_ROW) return std::optional<std::int64_t>(select.integer(0));
    if (step != SQLITE_DONE) return database_failure(db_);
    return std::optional<std::int64_t>{};
}

// Newest first. One row more than the limit is asked for: it is never kept, it only sets `more`.
// With a limit of 20 and 21 rows found, the page holds 20 and `more` is true; with a limit of 0
// the page is empty and `more` says whether any row matched.
Result<History::Page> History::entries(const HistoryQuery& query) {
    std::lock_guard lock(mutex_);
    const std::string sql = std::string("SELECT ") + columns + " FROM uploads" + where_of(query) +
                            " ORDER BY id DESC LIMIT ?5";
    Statement select(db_, sql.c_str());
    if (!select.ok()) return database_failure(db_);
    bind_query(select, query);
    select.bind(5, static_cast<std::int64_t>(query.limit + 1));
    Page page;
    for (int step; (step = select.step()) != SQLITE_DONE;) {
        if (step != SQLITE_ROW) return database_failure(db_);
        if (page.entries.size() == query.limit) {
            page.more = true;
            break;
        }
        page.entries.push_back(entry_of(select));
    }
    return page;
}

// Oldest first, one row at a time, so the whole history is never held; the lock stays held while
// `visit` runs.
Result<void> History::each(const HistoryQuery& query,
                           const std::function<void(const HistoryEntry&)>& visit) {
    std::lock_guard lock(mutex_);
    const std::string sql =
        std::string("SELECT ") + columns + " FROM uploads" + where_of(query) + " ORDER BY id";
    Statement select(db_, sql.c_str());
    if (!select.ok()) return database_failure(db_);
    bind_query(select, query);
    for (int step; (step = select.step()) != SQLITE_DONE;) {
        if (step != SQLITE_ROW) return database_failure(db_);
        visit(entry_of(select));
    }
    return {};
}

// Local time to the millisecond, with its offset written as +hh:mm, the form julianday reads. At
// 14:05:09 and 42 ms with %z "+0100": "...T14:05:09.042+01:00".
std::string history_time_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The milliseconds past the whole second, 0 to 999, as time_t drops them.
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
    // %z gives "+hhmm"; the first three characters, a colon, then the two minutes make "+hh:mm".
    return std::string(date) + fraction + offset.substr(0, 3) + ":" + offset.substr(3, 2);
}

}  // namespace vantra
