#include "common/log.hpp"

#include <atomic>
#include <ctime>
#include <string>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace vantra {

namespace {

// Set once, never freed: the path lives as long as the process.
std::atomic<const std::string*> log_path{nullptr};

std::string timestamp_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char date[32];
    const std::size_t length = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    const long milliseconds = now.tv_nsec / 1'000'000;  // cut, never rounded up
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%03ld", milliseconds);
    return std::string(date, length) + fraction;
}

}  // namespace

bool set_log_path(const std::filesystem::path& path) {
    auto* candidate = new std::string(path.string());
    const std::string* expected = nullptr;
    if (log_path.compare_exchange_strong(expected, candidate)) return true;
    delete candidate;
    return false;
}

void applog(std::string_view message) {
    const std::string* path = log_path.load();
    if (!path) return;

    std::string line;
    line.reserve(message.size() + 28);
    line += '[';
    line += timestamp_now();
    line += "] ";
    line += text::one_line(message);
    line += '\n';

    // One write per line: with O_APPEND the kernel places it whole at the end of the file. A log
    // that cannot be written is no failure of the caller's.
    (void)append_record(*path, line);
}

}  // namespace vantra
