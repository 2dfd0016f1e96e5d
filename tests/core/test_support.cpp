/*
 * Helpers shared by the tests: self-removing temporary directories that can keep their logs,
 * repeatable test data, hashing through coreutils, polling waits, log matching with placeholders,
 * app contexts and accounts, and child processes with a changed environment. TempDir backs md5_hex
 * and sha256_hex. test_log_file points the application log at one file per process, and each
 * LogCapture remembers that file's size when made, so it reads only later lines. run_process feeds
 * input, gathers both output streams with poll, and reports the exit code and peak memory;
 * start_process leaves reading and reaping to the caller.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/dispatcher.hpp"
#include "common/log.hpp"

extern char** environ;

namespace vantra::testing {

// mkdtemp replaces XXXXXX in place and creates the directory with mode 0700.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantra-test.XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

namespace {

// The directory where the suite keeps the logs its tests wrote (VANTRA_TEST_LOGS), if any.
std::optional<std::filesystem::path> kept_logs_dir() {
    const char* dir = std::getenv("VANTRA_TEST_LOGS");
    // An unset or empty VANTRA_TEST_LOGS turns off keeping logs.
    if (!dir || !*dir) return std::nullopt;
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return std::filesystem::path(dir);
}

// Copies the *.log files under `dir` to the kept logs, under names no other copy takes.
void keep_logs_of(const std::filesystem::path& dir) {
    const auto kept = kept_logs_dir();
    if (!kept) return;
    // The pid and this process-wide counter keep names apart, even for equally named logs from
    // different directories; for example "kept-812-0-sshd.log" and "kept-812-1-sshd.log".
    static std::atomic<unsigned> copies{0};
    std::error_code error;
    // Errors end the walk instead of throwing, since this runs from a destructor.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file() || it->path().extension() != ".log") continue;
        const std::string name = "kept-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(copies++) + "-" + it->path().filename().string();
        std::error_code ignored;
        std::filesystem::copy_file(it->path(), *kept / name, ignored);
    }
}

}  // namespace

TempDir::~TempDir() {
    // Logs are copied before remove_all deletes them. Removal errors are ignored so the destructor
    // never throws.
    keep_logs_of(path_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void note_secret(std::string_view value) {
    const char* file = std::getenv("VANTRA_TEST_SECRETS");
    // Appends one line per value; nothing is written when the variable is unset or the value is
    // empty.
    if (!file || !*file || value.empty()) return;
    std::ofstream(file, std::ios::app) << value << '\n';
}

std::string random_bytes(std::size_t size, unsigned seed) {
    // The same seed gives the same bytes. Each char takes the low byte of one generator output.
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(generator());
    return data;
}

std::string media_bytes(std::string_view format, std::size_t size, unsigned seed) {
    std::string head;
    if (format == "jpeg") {
        // SOI, a JFIF APP0 segment, a 1×1 baseline frame header, then the start of scan.
        head = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00",
                           20) +
               std::string("\xFF\xC0\x00\x0B\x08\x00\x01\x00\x01\x01\x01\x11\x00", 13) +
               std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
    } else if (format == "png") {
        // The signature and a 1×1 grey IHDR chunk with its CRC.
        head = std::string(
            "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x00\x00\x00"
            "\x00"
            "\x3A\x7E\x9B\x55",
            33);
    } else if (format == "tiff") {
        // Little-endian, the first directory at 8 with one entry (ImageWidth = 1), no next one.
        head = std::string(
            "II*\x00\x08\x00\x00\x00\x01\x00\x00\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00"
            "\x00\x00\x00\x00",
            26);
    } else {
        head = "%PDF-1.4\n";
    }
    // A size below the header length gives a cut header; for example, size 4 with an unknown
    // format gives "%PDF". Beyond the header, seeded random bytes follow.
    if (size <= head.size()) return head.substr(0, size);
    return head + random_bytes(size - head.size(), seed);
}

std::string md5_hex(const std::string& data) {
    TempDir dir;
    write_file(dir / "data", data);
    const auto summed = run_process({"/usr/bin/md5sum", (dir / "data").string()});
    if (summed.exit_code != 0) throw std::runtime_error("md5sum failed: " + summed.err);
    // md5sum prints the hex digest first, so the first 32 characters are the digest of the data.
    return summed.out.substr(0, 32);
}

std::string sha256_hex(const std::string& data) {
    TempDir dir;
    write_file(dir / "data", data);
    const auto summed = run_process({"/usr/bin/sha256sum", (dir / "data").string()});
    if (summed.exit_code != 0) throw std::runtime_error("sha256sum failed: " + summed.err);
    return summed.out.substr(0, 64);
}

void wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // done() runs at least once and before every sleep. A timeout adds a nonfatal failure and
    // returns, so the test carries on.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "waited in vain for " << limit.count() << " ms";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void wait_for_next_second() {
    const auto now = std::chrono::system_clock::now();
    // Wakes 5 ms after the next whole wall-clock second: at 12.340 s it sleeps until 13.005 s, and
    // on an exact second it sleeps only 5 ms.
    const auto next = std::chrono::ceil<std::chrono::seconds>(now);
    std::this_thread::sleep_until(next + std::chrono::milliseconds(5));
}

bool matches_message(const std::string& actual, const std::string& expected) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // Every regex metacharacter of the expected text is escaped first, so the placeholders below
    // are matched in their escaped form, \{error\}.
    std::string pattern = std::regex_replace(expected, special, R"(\$&)");
    pattern = std::regex_replace(pattern, std::regex(R"(\\\{error\\\})"), ".+");
    // Example: "failed after {n} tries" matches "failed after 3 tries" but not "failed after many
    // tries".
    pattern = std::regex_replace(pattern, std::regex(R"(\\\{n\\\})"), "[0-9]+");
    pattern = std::regex_replace(pattern, std::regex(R"(\\\{hex\\\})"), "[0-9a-f]+");
    // "…" is not a regex metacharacter, so it is still unescaped at the end; its UTF-8 bytes are
    // cut off and replaced by a pattern that matches any rest, newlines included.
    if (expected.ends_with("…")) {
        pattern = pattern.substr(0, pattern.size() - std::string("…").size()) + "[\\s\\S]*";
    }
    // regex_match needs the whole text to match, not just a part of it.
    return std::regex_match(actual, std::regex(pattern));
}

bool has_message(const std::vector<std::string>& lines, const std::string& expected) {
    return std::ranges::any_of(
        lines, [&](const std::string& line) { return matches_message(line, expected); });
}

Result<nlohmann::json> call_command(const AppContext& context, const std::string& command,
                                    const nlohmann::json& arguments) {
    // Arguments go in as JSON text, and the answer text is parsed back. A dispatch error is passed
    // on as a failure, while invalid JSON in the answer throws from parse.
    const auto answer = dispatch(context, command, arguments.dump());
    if (!answer) return fail(answer.error());
    return nlohmann::json::parse(*answer);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    // Existing content is truncated; a failed open or write is not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

AppContext test_context(const std::filesystem::path& config_dir, std::vector<std::string>* opened) {
    AppContext context = make_system_context();
    // The config directory is fixed, and opening a browser only records the URL in opened, which
    // may be null.
    context.config_dir = [config_dir]() -> Result<std::filesystem::path> { return config_dir; };
    context.open_in_browser = [opened](std::string_view url) -> Result<void> {
        if (opened) opened->emplace_back(url);
        return {};
    };
    return context;
}

const std::filesystem::path& test_log_file() {
    // Runs once per process. When kept logs are on, the log file lands there and survives the test
    // run.
    static const std::filesystem::path path = [] {
        const std::filesystem::path parent =
            kept_logs_dir().value_or(std::filesystem::temp_directory_path());
        std::string pattern = (parent / "vantra-log.XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        const std::filesystem::path file = std::filesystem::path(pattern) / "app.log";
        set_log_path(file);
        return file;
    }();
    return path;
}

LogCapture::LogCapture() {
    std::error_code error;
    const auto size = std::filesystem::file_size(test_log_file(), error);
    // A log file that does not exist yet counts as size 0, so the whole later content is captured.
    start_ = error ? 0 : size;
}

std::string LogCapture::text() const {
    const std::string all = read_file(test_log_file());
    // If the file has shrunk below the remembered size, the whole text is returned.
    return start_ <= all.size() ? all.substr(start_) : all;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> lines;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
        // "[2026-12-16 23:07:31.123] " is 26 characters.
        lines.push_back(line.size() >= 26 && line.front() == '[' ? line.substr(26) : line);
    }
    return lines;
}

namespace {

// This process's environment with `changes` applied (an empty value removes the variable), as
// "NAME=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> env;
    // Entries without "=" are skipped. In the map a later duplicate name wins, and the result is
    // sorted by name.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value.empty()) {
            env.erase(name);
        } else {
            env[name] = value;
        }
    }
    std::vector<std::string> texts;
    for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
    return texts;
}

// Null-terminated pointers to the given texts, as exec wants them.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    // The pointers point into texts, which must stay alive and unresized while they are used.
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

Account account(const std::string& url, const std::string& login, const std::string& password,
                const std::string& object_type, const std::string& representation_type,
                const std::string& import_path) {
    auto made = account_of({.url = url,
                            .login = login,
                            .password = password,
                            .object_type = object_type,
                            .representation_type = representation_type,
                            .import_path = import_path});
    if (!made) throw std::runtime_error("unusable account: " + explain(made.error()));
    return *made;
}

nlohmann::json settings_json(const std::string& url, const std::string& login,
                             const std::string& password, const std::string& object_type,
                             const std::string& representation_type) {
    return {{"url", url},
            {"login", login},
            {"password", password},
            {"object_type", object_type},
            {"representation_type", representation_type}};
}

StartedProcess start_process(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& environment, int input,
                             int error_output) {
    // Copies are taken because c_strings needs writable strings that live until the spawn.
    std::vector<std::string> env_text = environment_with(environment);
    std::vector<std::string> argv_copy = argv;
    const std::vector<char*> envp = c_strings(env_text);
    const std::vector<char*> args = c_strings(argv_copy);

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is piped; an input or error_output of -1 leaves the child with this
    // process's descriptor.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child closes the read end, so only the parent holds it.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
    if (error_output >= 0) posix_spawn_file_actions_adddup2(&actions, error_output, 2);
    pid_t pid = -1;
    // posix_spawnp searches PATH, while run_process needs a full path for args[0].
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end is closed, so reads see end of file once the child exits.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // The caller owns the read end and must reap pid.
    return {pid, out[0]};
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& environment,
                          const std::string& input) {
    std::vector<std::string> env_text = environment_with(environment);
    std::vector<std::string> argv_copy = argv;
    const std::vector<char*> envp = c_strings(env_text);
    const std::vector<char*> args = c_strings(argv_copy);

    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the read end of the input pipe and the write ends of both output pipes; the
    // other ends are closed in the child.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so end of file arrives when the child exits and the
    // child sees end of input.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(in_pipe[1]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // Small inputs only: the whole of it fits the pipe, so writing cannot wait on the reader.
    for (std::size_t sent = 0; sent < input.size();) {
        const ssize_t count = write(in_pipe[1], input.data() + sent, input.size() - sent);
        if (count <= 0) break;
        sent += static_cast<std::size_t>(count);
    }
    // Closing the write end gives the child end of input after the given text, or at once when it
    // is empty.
    close(in_pipe[1]);

    ProcessResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // Both pipes are polled together, so a child that fills stderr is not stuck while only stdout
    // is read. The loop ends when both pipes reach end of file or error.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is included so that a closed pipe is read once more, returns 0, and is
            // closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
            if (count <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            }
        }
    }
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and reports its peak resident size, which Linux gives in KiB.
    wait4(pid, &status, 0, &usage);
    result.peak_resident_kib = usage.ru_maxrss;
    // A child killed by a signal reports 128 plus the signal number, as shells do; SIGKILL gives
    // 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace vantra::testing
