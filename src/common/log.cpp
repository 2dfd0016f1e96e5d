#include "common/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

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

// Appends the message so that it stays one line of plain text whatever it holds: control
// characters (a line break that would forge an entry, terminal escapes, NUL) are written as
// escapes, and bytes that are not UTF-8 as U+FFFD.
void append_one_line(std::string& line, std::string_view message) {
    static constexpr char hex[] = "0123456789abcdef";
    for (text::Utf8Reader reader(message); !reader.done();) {
        const char32_t c = reader.next();
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            line += "\\x";
            line += hex[c >> 4];
            line += hex[c & 0xF];
        } else if (c >= 0x80 && c <= 0x9F) {
            line += "\\u00";
            line += hex[c >> 4];
            line += hex[c & 0xF];
        } else {
            text::append_utf8(line, c);
        }
    }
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
    append_one_line(line, message);
    line += '\n';

    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    // One write per line: with O_APPEND the kernel places it whole at the end of the file.
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}

}  // namespace vantra
