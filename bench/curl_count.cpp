// LD_PRELOAD library for the benchmarks: counts the calls of curl_easy_init made by the program
// (one per HTTP client object of vantra) and, at exit, appends "<pid> <program calls> <libcurl's
// own calls>" to the file named by BENCH_CURL_COUNT_FILE. libcurl calls curl_easy_init itself
// too (the first curl_easy_perform of a handle sets up a multi handle with an internal handle):
// those calls are counted apart, by the caller's address.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> program_calls{0};
std::atomic<long> library_calls{0};

struct Reporter {
    ~Reporter() {
        const char* file = std::getenv("BENCH_CURL_COUNT_FILE");
        if (!file) return;
        if (std::FILE* out = std::fopen(file, "a")) {
            std::fprintf(out, "%ld %ld %ld\n", static_cast<long>(::getpid()), program_calls.load(),
                         library_calls.load());
            std::fclose(out);
        }
    }
} reporter;

}  // namespace

extern "C" void* curl_easy_init() {
    using Init = void* (*)();
    static const Init real = reinterpret_cast<Init>(::dlsym(RTLD_NEXT, "curl_easy_init"));
    Dl_info caller{};
    if (::dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname &&
        std::strstr(caller.dli_fname, "libcurl") != nullptr) {
        ++library_calls;
    } else {
        ++program_calls;
    }
    return real ? real() : nullptr;
}
