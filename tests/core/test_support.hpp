#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "backend/account.hpp"
#include "backend/failure_text.hpp"

namespace vantra {

// How a failure shows in a test's message: its kind and its sentence.
inline std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << "[" << kind_name(failure.kind) << "] " << explain(failure);
}
inline void PrintTo(const Failure& failure, std::ostream* out) {
    *out << failure;
}

}  // namespace vantra

namespace vantra::testing {

// A fresh directory under /tmp, removed when the object goes. With VANTRA_TEST_LOGS set, the *.log
// files found in it are first copied there.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// With VANTRA_TEST_SECRETS set, appends a credential the tests use to that file, so that the logs
// the suite wrote can be searched for it at the end.
void note_secret(std::string_view value);

void write_file(const std::filesystem::path& path, const std::string& content);

// `size` bytes of a fixed pseudo-random sequence: the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed = 42);

// A file of `size` bytes (at least a hundred or so) that a server takes for a well-formed file of
// `format` ("jpeg", "png", "tiff", "pdf"): a real header that its checks read, then pseudo-random
// bytes of `seed` (so that two seeds make two contents).
std::string media_bytes(std::string_view format, std::size_t size = 2048, unsigned seed = 7);

// The MD5 of `data` in lower-case hexadecimal, as md5sum computes it.
std::string md5_hex(const std::string& data);

// The SHA-256 of `data` in lower-case hexadecimal, as sha256sum computes it.
std::string sha256_hex(const std::string& data);

// Waits until `done` holds, checking every 20 ms; fails the test after `limit`.
void wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// Returns just after the system clock has begun a new second, so that what follows at once
// happens within one second.
void wait_for_next_second();

// The sentence of a failure as the user reads it.
inline std::string message_of(const Failure& failure) {
    return explain(failure);
}

// Whether `actual` is the message `expected`, in which "{error}" stands for any description that
// is not empty, "{n}" for a decimal number and "{hex}" for lower-case hexadecimal digits; an
// `expected` that ends with "…" needs only to begin `actual`.
bool matches_message(const std::string& actual, const std::string& expected);

// Whether one of `lines` matches `expected` as matches_message reads it.
bool has_message(const std::vector<std::string>& lines, const std::string& expected);

// Runs `check` on each case of a table. A fatal assertion that fails ends the check of its own
// case only, so that one failing row never hides the others; name the row in the messages (or
// with SCOPED_TRACE).
template <class Cases, class Check>
void for_each_case(const Cases& cases, Check&& check) {
    for (const auto& row : cases) check(row);
}
template <class Row, class Check>
void for_each_case(std::initializer_list<Row> cases, Check&& check) {
    for (const auto& row : cases) check(row);
}

// Runs a command through the dispatcher, as the window calls it, and parses its JSON answer.
Result<nlohmann::json> call_command(const AppContext& context, const std::string& command,
                                    const nlohmann::json& arguments);

// A string's bytes, as the backends take a file's content. The string must outlive the span:
// a literal does.
inline std::span<const std::byte> bytes_of(const std::string& data) {
    return std::as_bytes(std::span(data.data(), data.size()));
}
template <std::size_t N>
std::span<const std::byte> bytes_of(const char (&literal)[N]) {
    return std::as_bytes(std::span(literal, N - 1));
}
std::string read_file(const std::filesystem::path& path);

// A context whose configuration directory is `config_dir`, with the real credential store and an
// opener that only records what it is asked to open.
AppContext test_context(const std::filesystem::path& config_dir,
                        std::vector<std::string>* opened = nullptr);

// The application log of this test process: set once, shared by every test of the process.
const std::filesystem::path& test_log_file();

// The log messages (without their time stamp) written from its creation on.
class LogCapture {
  public:
    LogCapture();
    std::vector<std::string> messages() const;
    std::string text() const;  // the whole new part of the file

  private:
    std::uintmax_t start_ = 0;
};

// The account of a settings record (which must be a usable one).
Account account(const std::string& url, const std::string& login = "webservices",
                const std::string& password = "webservices-pw", const std::string& object_type = "",
                const std::string& representation_type = "", const std::string& import_path = "");

// The settings record as the page sends it to save_settings or test_connection.
nlohmann::json settings_json(const std::string& url, const std::string& login,
                             const std::string& password, const std::string& object_type = "image",
                             const std::string& representation_type = "");

// Whether these tests and the programs they run are built with AddressSanitizer: its shadow
// memory and its quarantine of freed blocks make figures of memory and address-space limits
// meaningless there (the ordinary build checks those).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
    long peak_resident_kib = 0;  // the program's own high-water mark of resident memory
};

// Runs a program to its end with `input` on its standard input. `environment` entries replace or
// add variables; an empty value removes the variable.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& environment = {},
                          const std::string& input = {});

// A program started by start_process: its pid and the read end of its standard output.
struct StartedProcess {
    pid_t pid = -1;
    int out = -1;
};

// Starts a program (looked up in PATH when the name has no slash) with its standard output on a
// pipe and its standard error shared with this process (or on `error_output` when given), its
// standard input from `input` when given; `environment` as for run_process.
StartedProcess start_process(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& environment = {},
                             int input = -1, int error_output = -1);

}  // namespace vantra::testing
