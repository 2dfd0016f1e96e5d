// The runner of the upload road as the window drives it: its events in order, its bound on the
// uploads in flight, files that join, a file cancelled, a pause while the server is out of reach
// and a resume, a stop.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "app/upload_commands.hpp"
#include "sim_server.hpp"
#include "test_support.hpp"

namespace vantra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SimServer;

// Writes `count` JPEG files named from the seed and the index, which starts at 1, so seed 2 gives
// R-21.jpg and R-22.jpg. The content is seeded with seed * 1000 + i (2001, 2002), so no two files
// have the same bytes.
void make_files(const fs::path& folder, int count, unsigned seed) {
    fs::create_directories(folder);
    for (int i = 1; i <= count; ++i) {
        testing::write_file(folder / ("R-" + std::to_string(seed) + std::to_string(i) + ".jpg"),
                            testing::media_bytes("jpeg", 700, seed * 1000 + i));
    }
}

// What the listeners heard, from the runner's threads.
struct Heard {
    // Guards every field below, since the listeners run on the runner's threads while the tests
    // read the fields from theirs.
    std::mutex mutex;
    std::map<std::size_t, std::vector<FileStatus>> statuses;
    // Holds the indexes that are now sending or processing; `most_active` keeps the largest size
    // this set ever reached, which the tests compare with the jobs bound.
    std::set<std::size_t> active;
    std::size_t most_active = 0;
    std::vector<BatchState::Phase> phases;
    std::vector<std::string> notices;
    // Reports of files sent back to waiting after they had started, with their try.
    std::vector<std::pair<FileStatus, unsigned>> retried;

    BatchListeners listeners() {
        return {.file =
                    [this](const BatchFile& file) {
                        std::lock_guard lock(mutex);
                        if (file.attempt > 0) retried.emplace_back(file.status, file.attempt);
                        auto& seen = statuses[file.index];
                        // Repeated reports of the same status are folded into one, so each list
                        // holds only the changes, which is what the tests compare with.
                        if (seen.empty() || seen.back() != file.status) seen.push_back(file.status);
                        if (file.status == FileStatus::sending ||
                            file.status == FileStatus::processing) {
                            active.insert(file.index);
                        } else {
                            active.erase(file.index);
                        }
                        most_active = std::max(most_active, active.size());
                    },
                .state =
                    [this](const BatchState& state) {
                        std::lock_guard lock(mutex);
                        phases.push_back(state.phase);
                    },
                .notice =
                    [this](const std::string& notice) {
                        std::lock_guard lock(mutex);
                        notices.push_back(notice);
                    }};
    }
    std::size_t ended() {
        std::lock_guard lock(mutex);
        std::size_t count = 0;
        for (const auto& [index, seen] : statuses) count += seen.back() >= FileStatus::uploaded;
        return count;
    }
};

class UploadRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Short timings keep outage pauses and retries within milliseconds: a pause starts at 300
        // ms, grows to at most 600 ms, and the server is checked every 100 ms.
        context.timing = {.first_outage_pause = std::chrono::milliseconds(300),
                          .max_outage_pause = std::chrono::milliseconds(600),
                          .check_interval = std::chrono::milliseconds(100),
                          .first_retry_delay = std::chrono::milliseconds(10)};
        // Points the saved settings at the simulated server; a failure here stops the test before
        // its body runs.
        ASSERT_TRUE(testing::call_command(
                        context, "save_settings",
                        {{"settings", testing::settings_json(sim.url(), "webservices",
                                                             "webservices-pw", "image", "front")}})
                        .has_value());
    }
    // The result of removing the stored password is ignored on purpose.
    void TearDown() override { (void)context.credentials->remove_password(); }

    // The runner's outage pauses are bounded by the same values as the context's timing.
    BatchOptions options(unsigned jobs) const {
        return {.jobs = jobs,
                .outage = {.first_delay = context.timing.first_outage_pause,
                           .max_delay = context.timing.max_outage_pause}};
    }

    testing::TempDir dir;
    // Members are built in order of declaration, so `dir` exists before `context` builds its
    // config path from it.
    SimServer sim{"graphql"};
    AppContext context = testing::test_context(dir / "config");
};

// Five files are queued with two jobs, and two more join while the batch runs. The test checks
// that every file gets the same four statuses in order, that exactly two files are in flight at
// the peak, and that a batch that has ended takes no more files.
TEST_F(UploadRunnerTest, EventsInOrderAtMostJobsInFlightAndFilesThatJoin) {
    // A 200 ms processing delay keeps files in flight long enough for the joiner to add the others
    // mid-batch.
    sim.config({{"processing_delay_ms", 200}});
    make_files(dir / "first", 5, 1);
    make_files(dir / "later", 2, 2);
    Heard heard;
    UploadRunner runner(batch_setup(context), options(2), heard.listeners());
    ASSERT_TRUE(runner.add({{.path = (dir / "first").string()}}));
    std::thread joiner([&] {
        testing::wait_until([&] {
            std::lock_guard lock(heard.mutex);
            // Waits until all five files are known and file 0 has reached processing (waiting,
            // sending, processing), which proves the batch is still running.
            return heard.statuses.size() >= 5 && heard.statuses[0].size() >= 3;
        });
        EXPECT_TRUE(runner.add({{.path = (dir / "later").string()}}));
    });
    // Blocks until the batch ends, including the files that join later.
    const BatchSummary summary = runner.run();
    joiner.join();
    EXPECT_EQ(summary, (BatchSummary{.uploaded = 7}));
    EXPECT_FALSE(runner.add({{.path = (dir / "later").string()}}))
        << "an ended batch takes no more files";
    EXPECT_EQ(heard.most_active, 2u);
    ASSERT_EQ(heard.statuses.size(), 7u);
    for (const auto& [index, seen] : heard.statuses) {
        EXPECT_EQ(seen, (std::vector<FileStatus>{FileStatus::waiting, FileStatus::sending,
                                                 FileStatus::processing, FileStatus::uploaded}))
            << "file " << index;
    }
}

TEST_F(UploadRunnerTest, AWaitingFileCanBeCancelledAndAStopEndsTheRestAsNotSent) {
    // A 400 ms processing delay holds file 0 at the server while the other thread cancels files
    // and stops the batch.
    sim.config({{"processing_delay_ms", 400}});
    make_files(dir / "files", 6, 3);
    Heard heard;
    // With one job, files 1 to 5 stay waiting behind file 0.
    UploadRunner runner(batch_setup(context), options(1), heard.listeners());
    ASSERT_TRUE(runner.add({{.path = (dir / "files").string()}}));
    std::thread stopper([&] {
        testing::wait_until([&] {
            std::lock_guard lock(heard.mutex);
            return heard.statuses[0].size() >= 3;  // the first file is with the server
        });
        EXPECT_TRUE(runner.cancel(5));
        EXPECT_FALSE(runner.cancel(0)) << "a file in flight is not cancelled";
        runner.stop();
    });
    const BatchSummary summary = runner.run();
    stopper.join();
    // Only file 0 was sent. The five not sent are file 5, which was cancelled, and files 1 to 4,
    // which the stop ended.
    EXPECT_EQ(summary.uploaded, 1u);
    EXPECT_EQ(summary.not_sent, 5u);
    EXPECT_EQ(heard.statuses[5].back(), FileStatus::not_sent);
    EXPECT_EQ(heard.phases.back(), BatchState::Phase::stopping);
    // The server stored only the one file, so nothing after the stop reached it.
    EXPECT_EQ(sim.store()["representations"].size(), 1u);
}

TEST_F(UploadRunnerTest, AnOutagePausesTheBatchUntilTheServerAnswersAgain) {
    make_files(dir / "files", 3, 4);
    // The server's connections dropped for a while: no file burns through its try; the batch
    // pauses, then sends everything.
    sim.fault({{"path_prefix", "/"}, {"drop", true}, {"times", 6}});
    Heard heard;
    UploadRunner runner(batch_setup(context), options(2), heard.listeners());
    ASSERT_TRUE(runner.add({{.path = (dir / "files").string()}}));
    const BatchSummary summary = runner.run();
    EXPECT_EQ(summary, (BatchSummary{.uploaded = 3}));
    // The count of pauses is kept, because `heard` goes on to record the next runner's phases too.
    const auto paused = std::ranges::count(heard.phases, BatchState::Phase::paused);
    EXPECT_GE(paused, 1);
    EXPECT_EQ(heard.phases.back(), BatchState::Phase::running);

    // "Reprendre" does not wait for the end of the pause.
    sim.fault({{"path_prefix", "/"}, {"drop", true}, {"times", 2}});
    make_files(dir / "more", 1, 5);
    // The first pause lasts an hour, so the test finishes only because `resume_now` ends each
    // pause at once.
    UploadRunner patient(batch_setup(context),
                         {.jobs = 1, .outage = {.first_delay = std::chrono::hours(1)}},
                         heard.listeners());
    ASSERT_TRUE(patient.add({{.path = (dir / "more").string()}}));
    // Each drop may pause it anew (a backend kept logged in meets each one): every pause is
    // ended at once.
    std::atomic<bool> ended{false};
    // Calls `resume_now` every 20 ms until `run` returns, so it also catches pauses that begin
    // after a resume.
    std::thread resumer([&] {
        while (!ended) {
            patient.resume_now();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(patient.run(), (BatchSummary{.uploaded = 1}));
    ended = true;
    resumer.join();
    {
        std::lock_guard lock(heard.mutex);
        // Both runners share `heard`, so a larger count than before means the patient runner
        // paused at least once.
        EXPECT_GT(std::ranges::count(heard.phases, BatchState::Phase::paused), paused);
        // A file that had started is told waiting again, as a new try: a window shows it so.
        ASSERT_FALSE(heard.retried.empty());
        EXPECT_EQ(heard.retried.front(), (std::pair{FileStatus::waiting, 1u}));
    }

    // With a limit on pauses (the command line's), the files fail once it is reached.
    sim.fault({{"path_prefix", "/"}, {"drop", true}});
    make_files(dir / "lost", 1, 6);
    // Two pauses of 10 ms each are allowed. These listeners are empty, so nothing is recorded.
    UploadRunner limited(batch_setup(context),
                         {.jobs = 1,
                          .outage = {.first_delay = std::chrono::milliseconds(10),
                                     .max_delay = std::chrono::milliseconds(10),
                                     .max_pauses = 2}},
                         {});
    ASSERT_TRUE(limited.add({{.path = (dir / "lost").string()}}));
    EXPECT_EQ(limited.run(), (BatchSummary{.failed = 1}));
}

TEST_F(UploadRunnerTest, FilesAddedAfterAStopAreSaidNotSent) {
    // A 300 ms processing delay leaves the batch running when the stop comes.
    sim.config({{"processing_delay_ms", 300}});
    make_files(dir / "files", 2, 7);
    make_files(dir / "late", 2, 8);
    Heard heard;
    UploadRunner runner(batch_setup(context), options(1), heard.listeners());
    ASSERT_TRUE(runner.add({{.path = (dir / "files").string()}}));
    std::thread late([&] {
        testing::wait_until([&] {
            std::lock_guard lock(heard.mutex);
            // Two statuses mean file 0 has started sending.
            return heard.statuses[0].size() >= 2;
        });
        runner.stop();
        // The add still succeeds because `run` has not yet returned, but the stop means the new
        // files are not sent.
        EXPECT_TRUE(runner.add({{.path = (dir / "late").string()}}));
    });
    const BatchSummary summary = runner.run();
    late.join();
    // All four files are counted. File 0 may or may not finish, so at least three are not sent.
    EXPECT_EQ(summary.uploaded + summary.not_sent, 4u);
    EXPECT_GE(summary.not_sent, 3u);
}

}  // namespace
}  // namespace vantra
