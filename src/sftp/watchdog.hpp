#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace vantra::sftp {

// Bounds the steps of one SSH connection: a step that makes no progress for the inactivity limit,
// or lasts longer than the step limit in all, has the connection's socket shut down. That ends
// whatever call libssh waits in, some of which wait without any limit of their own (an SFTP
// server that stops answering after the login would otherwise hold the upload for ever). The
// socket stays open (its owner closes it); the watchdog must go before it does.
class Watchdog {
  public:
    Watchdog(int socket, std::chrono::milliseconds inactivity_limit,
             std::chrono::milliseconds step_limit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // A step begins: both limits start. Between steps nothing is watched.
    void begin_step();
    // The step moves on (a part of a file accepted): the inactivity limit starts again.
    void progress();
    void end_step();

    // Why the socket was shut down, once it was.
    struct Verdict {
        // The step made no progress for the inactivity limit (the server stopped answering), or
        // it lasted longer than the step limit.
        enum class Reason { silent, too_long } reason;
        std::chrono::milliseconds limit;
    };
    std::optional<Verdict> verdict() const;

  private:
    void watch();

    using Clock = std::chrono::steady_clock;
    const int socket_;
    const std::chrono::milliseconds inactivity_limit_;
    const std::chrono::milliseconds step_limit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::optional<Clock::time_point> step_end_;  // while a step runs
    Clock::time_point quiet_end_;
    std::optional<Verdict> verdict_;
    std::thread thread_;
};

// Begins a step on construction and ends it on destruction.
class WatchedStep {
  public:
    explicit WatchedStep(Watchdog& watchdog) : watchdog_(watchdog) { watchdog_.begin_step(); }
    ~WatchedStep() { watchdog_.end_step(); }
    WatchedStep(const WatchedStep&) = delete;
    WatchedStep& operator=(const WatchedStep&) = delete;

  private:
    Watchdog& watchdog_;
};

}  // namespace vantra::sftp
