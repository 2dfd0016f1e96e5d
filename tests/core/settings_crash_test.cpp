// settings.json under SIGKILL: a program saving settings in a loop is killed at random moments;
// after each kill the file must be one whole version, old or new, never missing or torn, and
// the log must hold whole lines only.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "app/settings_store.hpp"
#include "settings_versions.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

// Waits (at most 30 s) for the writer's "ready" line.
bool wait_ready(int fd) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find("ready\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[64];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(count));
    }
    return true;
}

TEST(SettingsCrashTest, KilledWhileSavingLeavesOneWholeVersion) {
    testing::TempDir home;
    const auto app_dir = home / "com.corvane.vantra";
    const auto file = app_dir / "settings.json";
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause_us(0, 8000);

    constexpr unsigned long rounds = 150;
    unsigned long newest_written = 0;  // highest version a round can have put on disk
    for (unsigned long round = 1; round <= rounds; ++round) {
        const unsigned long first = round * 1'000'000;
        const auto [pid, out] =
            testing::start_process({VANTRA_SETTINGS_WRITER_PATH, std::to_string(first)},
                                   {{"XDG_CONFIG_HOME", home.path().string()}});
        const bool ready = wait_ready(out);
        if (ready) std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(out);
        ASSERT_TRUE(ready) << "round " << round << ": the writer did not start";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "round " << round << ": the writer ended by itself";

        ASSERT_TRUE(std::filesystem::exists(file))
            << "round " << round << ": settings.json is missing";
        const std::string text = testing::read_file(file);
        const auto settings = parse_settings_text(text);
        ASSERT_TRUE(settings.has_value())
            << "round " << round << ": " << testing::message_of(settings.error()).substr(0, 200)
            << "… (" << text.size() << " bytes)";
        const auto version = testing::version_of(*settings);
        ASSERT_TRUE(version.has_value()) << "round " << round << ": a record mixing versions";
        // Never older than what this round surely wrote (its first version, before "ready").
        EXPECT_GE(*version, first) << "round " << round;
        newest_written = *version;
    }
    EXPECT_GE(newest_written, rounds * 1'000'000);

    // The log: every line whole, "[date] Réglages enregistrés, version k".
    const std::regex line_shape(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] Réglages enregistrés, version \d+)");
    std::istringstream log(testing::read_file(app_dir / "app.log"));
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        ASSERT_TRUE(std::regex_match(line, line_shape)) << "torn log line: " << line;
    }
    EXPECT_GE(lines, rounds);
}

}  // namespace
}  // namespace vantra
