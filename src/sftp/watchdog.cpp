/*
 * A background thread, started by the constructor, ends a step the server takes too long over. It
 * sleeps while no step is open. Once begin_step sets both deadlines, it waits until the earlier of
 * them; if that passes, it records a verdict and shuts the socket down both ways, so blocked I/O
 * on it fails, and then stops watching. All fields are shared under mutex_, and the destructor
 * stops and joins the thread.
 */
#include "sftp/watchdog.hpp"

#include <sys/socket.h>

namespace vantra::sftp {

Watchdog::Watchdog(int socket, std::chrono::milliseconds inactivity_limit,
                   std::chrono::milliseconds step_limit)
    : socket_(socket),
      inactivity_limit_(inactivity_limit),
      step_limit_(step_limit),
      thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Watchdog::begin_step() {
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        step_end_ = now + step_limit_;
        quiet_end_ = now + inactivity_limit_;
    }
    changed_.notify_all();
}

// No notify is needed: quiet_end_ only moves later, and the thread, waking at the old deadline,
// takes the new one.
void Watchdog::progress() {
    std::lock_guard lock(mutex_);
    quiet_end_ = Clock::now() + inactivity_limit_;
}

void Watchdog::end_step() {
    {
        std::lock_guard lock(mutex_);
        step_end_.reset();
    }
    changed_.notify_all();
}

std::optional<Watchdog::Verdict> Watchdog::verdict() const {
    std::lock_guard lock(mutex_);
    return verdict_;
}

void Watchdog::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_ && !verdict_) {
        if (!step_end_) {
            changed_.wait(lock);
            continue;
        }
        const auto deadline = std::min(*step_end_, quiet_end_);
        if (Clock::now() < deadline) {
            changed_.wait_until(lock, deadline);
            continue;
        }
        // When both limits have passed, too_long wins; with 300 s and 45 s limits, 45 s without
        // progress gives silent.
        verdict_ = Clock::now() >= *step_end_ ? Verdict{Verdict::Reason::too_long, step_limit_}
                                              : Verdict{Verdict::Reason::silent, inactivity_limit_};
        ::shutdown(socket_, SHUT_RDWR);
    }
}

}  // namespace vantra::sftp
