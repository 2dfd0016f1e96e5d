/*
 * Tests applog, which appends to one log file per process. Each message becomes a single stamped
 * line, control characters and invalid bytes are escaped, the path can be set only once, the file
 * comes back after deletion, failures to open are ignored, and lines from parallel writers never
 * interleave. SetUp deletes the file so each test reads only its own lines.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

// The log path can be set once per process: every test of this binary shares one log file.
class AppLogTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::remove(log_file()); }

    static const std::filesystem::path& log_file() { return testing::test_log_file(); }
    static std::string content() { return testing::read_file(log_file()); }
};

const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";

TEST_F(AppLogTest, AMessageIsAlwaysOneLineOfText) {
    // Text from a server may carry line breaks that would forge entries, terminal escapes, NUL,
    // or bytes that are no UTF-8.
    using namespace std::string_literals;
    // The s suffix makes a std::string literal, so the embedded \x00 stays in the message instead
    // of ending it.
    applog(
        "réponse : a\r\n[2026-01-01 00:00:00.000] forgé\tx\x1b[31mrouge\x00"
        "fin\x7f\xc2\x85\xff."s);
    EXPECT_EQ(
        content().substr(26),
        "réponse : a\\r\\n[2026-01-01 00:00:00.000] forgé\\tx\\x1b[31mrouge\\x00fin\\x7f\\u0085"
        "\xEF\xBF\xBD.\n");
}

TEST_F(AppLogTest, WritesOneStampedLinePerMessage) {
    applog("Backend retenu : GraphQL v2");
    // An empty message still gets its own stamped line.
    applog("");
    applog("accentué « é »");
    EXPECT_TRUE(std::regex_match(content(), std::regex(stamp + "Backend retenu : GraphQL v2\n" +
                                                       stamp + "\n" + stamp + "accentué « é »\n")))
        << content();
}

TEST_F(AppLogTest, PathIsSetOnlyOnce) {
    testing::TempDir other;
    // A second path is refused, and logging keeps going to the first file.
    EXPECT_FALSE(set_log_path(other / "app.log"));
    applog("x");
    EXPECT_FALSE(std::filesystem::exists(other / "app.log"));
    EXPECT_TRUE(std::filesystem::exists(log_file()));
}

TEST_F(AppLogTest, RecreatesADeletedFile) {
    applog("first");
    std::filesystem::remove(log_file());
    applog("second");
    EXPECT_TRUE(std::regex_match(content(), std::regex(stamp + "second\n"))) << content();
}

TEST_F(AppLogTest, FailureToOpenIsSilent) {
    // A directory at the log path makes opening fail; applog must return without throwing, and the
    // next call must work once the path is free.
    std::filesystem::create_directory(log_file());  // cannot be opened for writing
    applog("lost");
    EXPECT_TRUE(std::filesystem::is_directory(log_file()));
    std::filesystem::remove(log_file());
    applog("kept");
    EXPECT_TRUE(std::regex_match(content(), std::regex(stamp + "kept\n")));
}

TEST_F(AppLogTest, ConcurrentWritersNeverCutEachOthersLines) {
    // Two threads write 1500 lines of 700 bytes each, so 3000 whole lines must come back, each
    // made of a single letter.
    constexpr int lines_per_thread = 1500;
    const auto writer = [](char letter) {
        const std::string body(700, letter);
        for (int i = 0; i < lines_per_thread; ++i) applog(body);
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();

    std::istringstream in(content());
    const std::regex whole(stamp + "(a{700}|b{700})");
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        ASSERT_TRUE(std::regex_match(line, whole)) << "line " << count << " is cut";
    }
    EXPECT_EQ(count, 2 * lines_per_thread);
}

}  // namespace
}  // namespace vantra
