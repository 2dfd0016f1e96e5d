// The journal of uploads, and the sources that read a file as it is sent.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <regex>

#include "app/upload_journal.hpp"
#include "common/byte_source.hpp"
#include "common/sha256.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

namespace fs = std::filesystem;

// Every field is set, and each depends only on `idno`, so an entry read back can be compared whole
// with a freshly built one.
JournalEntry entry(const std::string& idno) {
    return {.time = "2026-12-17T10:15:30.123+01:00",
            .server = "https://ca.example/ca",
            .idno = idno,
            .filename = idno + " recto.jpg",
            .size = 1234,
            .sha256 = std::string(64, 'a'),
            .object_id = 9,
            .object_created = true,
            .representation_id = 1001,
            .editor_url =
                "https://ca.example/ca/index.php/editor/objects/ObjectEditor/Edit/object_id/9"};
}

TEST(UploadJournal, WholeLinesOnlyAndATornLineStaysAlone) {
    testing::TempDir dir;
    const UploadJournal journal(dir / "uploads.jsonl");
    EXPECT_TRUE(journal.entries().empty()) << "a journal not yet written has no entry";

    ASSERT_TRUE(journal.append(entry("A-1")).has_value());
    // The line holds the fields in declaration order, as one JSON object closed by a single
    // newline.
    EXPECT_EQ(testing::read_file(journal.file()),
              R"({"time":"2026-12-17T10:15:30.123+01:00","server":"https://ca.example/ca",)"
              R"("idno":"A-1","filename":"A-1 recto.jpg","size":1234,"sha256":")" +
                  std::string(64, 'a') +
                  R"(","object_id":9,"object_created":true,"representation_id":1001,)"
                  R"("editor_url":"https://ca.example/ca/index.php/editor/objects/ObjectEditor/)"
                  R"(Edit/object_id/9"})"
                  "\n");

    // A program killed in the middle of its write left half a line: it is not an entry, and the
    // next entry does not join it.
    {
        std::ofstream torn(journal.file(), std::ios::app);
        torn << R"({"time":"2026-12-17T10:16:00.000+01:00","server":"https://ca.exa)";
    }
    ASSERT_TRUE(journal.append(entry("B-2")).has_value());
    // Lines that are no entry of ours are passed over too.
    {
        std::ofstream other(journal.file(), std::ios::app);
        other << "not json\n"
              << R"({"idno":"C-3"})"
              << "\n";
    }
    // Only the two entries written through append come back, in file order; the torn fragment, the
    // line that is not JSON and the object holding only an idno are all dropped.
    const std::vector<JournalEntry> entries = journal.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], entry("A-1"));
    EXPECT_EQ(entries[1], entry("B-2"));
}

TEST(UploadJournal, TheTimeIsLocalWithItsOffset) {
    // Only the shape is checked: milliseconds, then a signed offset such as "+01:00". The message
    // calls journal_time_now again, so on failure it may show a later instant.
    EXPECT_TRUE(std::regex_match(
        journal_time_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
        << journal_time_now();
}

TEST(ByteSources, AFileThatChangesSizeWhileItIsSentFails) {
    testing::TempDir dir;
    const fs::path path = dir / "f.jpg";
    const std::string content = testing::random_bytes(100 * 1024, 3);
    // A 16 KiB buffer against 100 KiB of content, so one read takes only the first part and the
    // rest is still to come.
    std::array<std::byte, 16 * 1024> buffer;
    // Reads until a count of zero, which marks the end; the first error read becomes the failure.
    const auto read_all = [&](ByteSource& source) -> Result<std::string> {
        std::string got;
        for (;;) {
            const auto count = source.read(buffer);
            if (!count) return fail(count.error());
            if (*count == 0) return got;
            got.append(reinterpret_cast<const char*>(buffer.data()), *count);
        }
    };

    testing::write_file(path, content);
    auto whole = FileSource::open(path.string());
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), content.size());
    // The file is unchanged here, so the reported size and the whole read both equal what was
    // written.
    EXPECT_TRUE(read_all(*whole).value_or("") == content);

    const std::string changed = "le fichier a changé de taille depuis le début de l'envoi";
    struct Case {
        const char* name;
        std::function<void()> change;  // once the first part is read
    };
    const Case cases[] = {
        {"it grows", [&] { std::ofstream(path, std::ios::app) << "more"; }},
        {"it shrinks", [&] { fs::resize_file(path, 1000); }},
    };
    testing::for_each_case(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        // Each case writes the 100 KiB content again, so the change starts from the same file,
        // whatever the case before it did.
        testing::write_file(path, content);
        auto source = FileSource::open(path.string());
        ASSERT_TRUE(source.has_value());
        // This first part reads without error; the change is found only on a later read, whose
        // error is the French sentence above.
        ASSERT_TRUE(source->read(buffer).has_value());
        c.change();
        const auto rest = read_all(*source);
        ASSERT_FALSE(rest.has_value());
        EXPECT_EQ(rest.error(), changed);
    });

    EXPECT_FALSE(FileSource::open((dir / "missing.jpg").string()).has_value());

    // Hashing on the way gives the digest of what went.
    MemorySource memory(testing::bytes_of(content));
    // The hashing source reads through `memory` and digests the bytes it passes on, so its digest
    // is known only after the end is reached.
    HashingSource hashing(memory);
    EXPECT_TRUE(read_all(hashing).value_or("") == content);
    EXPECT_EQ(hashing.hex(), testing::sha256_hex(content));
}

}  // namespace
}  // namespace vantra
