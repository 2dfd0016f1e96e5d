// The history of uploads: intents and outcomes in an SQLite database, read in pages, shared by
// several processes, and the journal of an older version read into it once; and the sources that
// read a file as it is sent.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <thread>

#include "common/byte_source.hpp"
#include "common/digest.hpp"
#include "test_support.hpp"
#include "upload/history.hpp"

namespace vantra {
namespace {

namespace fs = std::filesystem;

// Exercises the upload History on a temporary directory, and the byte sources that feed a
// transfer. An entry's life runs begin, then save_transfer and awaiting while it is sent, then
// finish with an UploadResult. unfinished finds the entries still open for a server, idno and
// SHA-256, and entries and each read them back newest or oldest first, with filters. Other tests
// cover the one-time import of uploads.jsonl, two forked processes writing to one database,
// refusal of a history path that is a directory or a symbolic link, and a FileSource that fails
// when its file changes size.
HistoryEntry intent(const std::string& idno, const std::string& sha256 = std::string(64, 'a')) {
    return {.server = "https://ca.example/ca",
            .idno = idno,
            .filename = idno + " recto.jpg",
            .path = "/scans/" + idno + " recto.jpg",
            .size = 1234,
            .sha256 = sha256,
            .md5 = std::string(32, 'b'),
            .state = UploadState::sending};
}

// Every result carries idno "A-1" and an editor address ending in the object id, such as
// object_id/9 for reached(9, 1001).
UploadResult reached(std::int64_t object, std::int64_t representation) {
    return {.idno = "A-1",
            .object_id = object,
            .object_created = true,
            .representation_id = representation,
            .editor_url =
                "https://ca.example/ca/index.php/editor/objects/ObjectEditor/Edit/"
                "object_id/" +
                std::to_string(object)};
}

TEST(History, IntentsThenOutcomes) {
    testing::TempDir dir;
    auto history = History::open(dir.path());
    ASSERT_TRUE(history.has_value()) << history.error();
    struct stat status {};
    // Opening creates history.sqlite in the given directory.
    ASSERT_EQ(::stat((dir / "history.sqlite").c_str(), &status), 0);
    // The permission bits must be 0600: read and write for the owner only.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // begin stores the intent and returns its row id.
    const auto id = (*history)->begin(intent("A-1"));
    ASSERT_TRUE(id.has_value()) << id.error();
    const TransferState transfer{
        .address = "http://h/tus/1", .session_key = "k", .stored_name = "s"};
    ASSERT_TRUE((*history)->save_transfer(*id, transfer).has_value());
    // awaiting moves the entry to attaching and stores the deadline 1234.5 with it.
    ASSERT_TRUE((*history)->awaiting(*id, UploadState::attaching, 1234.5).has_value());

    // Not ended: what a run again finds to take up.
    const auto open = (*history)->unfinished("https://ca.example/ca", "A-1", std::string(64, 'a'));
    // unfinished returns a Result holding an optional entry, hence the two checks.
    ASSERT_TRUE(open.has_value() && open->has_value());
    EXPECT_EQ((*open)->state, UploadState::attaching);
    EXPECT_EQ((*open)->transfer, transfer);
    EXPECT_EQ((*open)->attach_deadline, 1234.5);
    // The same idno and digest on another server is not found.
    EXPECT_FALSE((*history)->unfinished("https://other", "A-1", std::string(64, 'a'))->has_value());

    const UploadResult result = reached(9, 1001);
    // finish records the outcome; the result is passed by pointer.
    ASSERT_TRUE((*history)->finish(*id, UploadState::uploaded, &result).has_value());
    // Once finished, the entry is no longer offered to be taken up.
    EXPECT_FALSE(
        (*history)->unfinished("https://ca.example/ca", "A-1", std::string(64, 'a'))->has_value());
    const auto page = (*history)->entries({});
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->entries.size(), 1u);
    const HistoryEntry& ended = page->entries[0];
    EXPECT_EQ(ended.state, UploadState::uploaded);
    EXPECT_EQ(ended.object_id, 9);
    EXPECT_EQ(ended.representation_id, 1001);
    EXPECT_TRUE(ended.transfer.empty()) << "the transfer is forgotten once it has ended";
    // started is a local time with milliseconds and a UTC offset.
    EXPECT_TRUE(std::regex_match(
        ended.started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
    // last_object gives a Result of an optional id; value_or(std::nullopt) turns an error into no
    // id.
    EXPECT_EQ((*history)->last_object("https://ca.example/ca", "A-1").value_or(std::nullopt), 9);
    // The export never shows the session key of a transfer.
    EXPECT_FALSE(to_json(ended).contains("transfer_key"));
}

// Entries get ids 1 to 25 in the order begun. i = 0, 5, 10, 15 and 20 use idno F-1, giving ids 1,
// 6, 11, 16 and 21.
TEST(History, PagesNewestFirstAndFilters) {
    testing::TempDir dir;
    auto history = History::open(dir.path());
    ASSERT_TRUE(history.has_value());
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE((*history)->begin(intent(i % 5 == 0 ? "F-1" : "G-" + std::to_string(i))));
    }
    // The first page of 10 holds ids 25 down to 16, and more tells that older entries remain.
    const auto first = (*history)->entries({.limit = 10});
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->entries.size(), 10u);
    EXPECT_TRUE(first->more);
    EXPECT_EQ(first->entries.front().id, 25);
    // before is exclusive: paging before 16 starts at 15.
    const auto second = (*history)->entries({.before = first->entries.back().id, .limit = 10});
    EXPECT_EQ(second->entries.front().id, 15);
    // Before 6 only ids 5 to 1 remain, fewer than the limit, so more is false.
    const auto last = (*history)->entries({.before = 6, .limit = 10});
    EXPECT_EQ(last->entries.size(), 5u);
    EXPECT_FALSE(last->more);

    const auto one_number = (*history)->entries({.idno = "F-1"});
    EXPECT_EQ(one_number->entries.size(), 5u);
    std::vector<std::int64_t> oldest_first;
    // each visits entries oldest first, unlike entries.
    ASSERT_TRUE((*history)->each(
        {.idno = "F-1"}, [&](const HistoryEntry& entry) { oldest_first.push_back(entry.id); }));
    EXPECT_EQ(oldest_first, (std::vector<std::int64_t>{1, 6, 11, 16, 21}));
    // A since of 2999-01-01 leaves no entry.
    EXPECT_TRUE((*history)->entries({.since = "2999-01-01"})->entries.empty());
}

// Of the five lines, only the two complete J-1 lines are imported. "not json", the object with
// only an idno, and the torn 40-character tail are skipped.
TEST(History, TheOldJournalIsReadOnceLineByLine) {
    testing::TempDir dir;
    const std::string line =
        R"({"time":"2026-12-01T10:15:30.123+01:00","server":"https://ca.example/ca",)"
        R"("idno":"J-1","filename":"J-1 recto.jpg","size":1234,"sha256":")" +
        std::string(64, 'c') +
        R"(","object_id":9,"object_created":true,"representation_id":1001,)"
        R"("editor_url":"https://ca.example/ca/index.php/editor/objects/ObjectEditor/Edit/object_id/9"})";
    // Whole lines, lines of others, and the torn last line of a killed program.
    testing::write_file(dir / "uploads.jsonl", line + "\nnot json\n{\"idno\":\"C-3\"}\n" + line +
                                                   "\n" + line.substr(0, 40));
    {
        auto history = History::open(dir.path());
        ASSERT_TRUE(history.has_value()) << history.error();
        const auto page = (*history)->entries({});
        ASSERT_EQ(page->entries.size(), 2u);
        EXPECT_EQ(page->entries[0].idno, "J-1");
        // An imported line becomes an uploaded entry, and its time becomes started.
        EXPECT_EQ(page->entries[0].state, UploadState::uploaded);
        EXPECT_EQ(page->entries[0].started, "2026-12-01T10:15:30.123+01:00");
    }
    // Opened again: not read a second time.
    auto again = History::open(dir.path());
    ASSERT_TRUE(again.has_value());
    // Still two entries, so the journal was not imported again.
    EXPECT_EQ((*again)->entries({})->entries.size(), 2u);
}

TEST(History, TwoProcessesWriteTheirUploadsSideBySide) {
    testing::TempDir dir;
    // The parent opens the history first, so the database exists before the children start.
    ASSERT_TRUE(History::open(dir.path()).has_value());
    // Each of two processes records 200 uploads, one transaction each, at the same time.
    std::array<pid_t, 2> children{};
    for (pid_t& child : children) {
        child = ::fork();
        if (child == 0) {
            // Each child opens its own History after the fork.
            auto history = History::open(dir.path());
            // _exit ends the child without running atexit handlers or flushing buffers inherited
            // from the test process. The codes 2, 3 and 4 tell which step failed.
            if (!history) _exit(2);
            for (int i = 0; i < 200; ++i) {
                const auto id = (*history)->begin(intent("P-" + std::to_string(i)));
                if (!id) _exit(3);
                const UploadResult result = reached(i + 1, 1000 + i);
                if (!(*history)->finish(*id, UploadState::uploaded, &result)) _exit(4);
            }
            _exit(0);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // Both children must have exited normally with status 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto history = History::open(dir.path());
    ASSERT_TRUE(history.has_value());
    std::size_t count = 0;
    ASSERT_TRUE((*history)->each(
        {}, [&](const HistoryEntry& entry) { count += entry.state == UploadState::uploaded; }));
    // Two children times 200 entries, all finished as uploaded, with none lost.
    EXPECT_EQ(count, 400u);
}

// A directory and a symbolic link to /dev/null at history.sqlite are both refused as local_file
// failures.
TEST(History, AHistoryThatIsNoFileIsRefused) {
    testing::TempDir dir;
    fs::create_directory(dir / "history.sqlite");
    EXPECT_EQ(History::open(dir.path()).error().kind, FailureKind::local_file);
    testing::TempDir other;
    fs::create_symlink("/dev/null", other / "history.sqlite");
    EXPECT_EQ(History::open(other.path()).error().kind, FailureKind::local_file);
}

TEST(ByteSources, AFileThatChangesSizeWhileItIsSentFails) {
    testing::TempDir dir;
    const fs::path path = dir / "growing.jpg";
    testing::write_file(path, std::string(100, 'x'));
    auto opened = LocalFile::open(path.string(), Links::refuse);
    ASSERT_TRUE(opened.has_value());
    FileSource source(std::move(*opened));
    testing::write_file(path, std::string(150, 'x'));  // it grows after it was opened
    std::array<std::byte, 64> buffer;
    // read starts at 1 so the loop runs; it stops at the end of the file (0) or on an error.
    Result<std::size_t> read = std::size_t{1};
    while (read && *read > 0) read = source.read(buffer);
    // The growth is reported as an error with cause changed, not as more data.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().cause, Cause::changed);

    // Read again from an offset, as a resumed transfer does.
    const std::string content = testing::random_bytes(1000, 3);
    testing::write_file(dir / "whole.jpg", content);
    FileSource again(*LocalFile::open((dir / "whole.jpg").string(), Links::refuse));
    // seek(600) starts reading at byte 600 of the 1000.
    ASSERT_TRUE(again.seek(600).has_value());
    std::string rest;
    for (;;) {
        const auto count = again.read(buffer);
        ASSERT_TRUE(count.has_value());
        // A read of 0 bytes marks the end.
        if (*count == 0) break;
        rest.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
    EXPECT_EQ(rest, content.substr(600));

    // The digests of what was read are those of the whole content.
    MemorySource memory(testing::bytes_of(content));
    // digests_of gives SHA-256 and MD5 together, compared here with test_support's own hex digests
    // of the same content.
    const auto digests = digests_of(memory);
    ASSERT_TRUE(digests.has_value());
    EXPECT_EQ(digests->sha256, testing::sha256_hex(content));
    EXPECT_EQ(digests->md5, testing::md5_hex(content));
}

}  // namespace
}  // namespace vantra
