// vantra-bench-dispatch: times one command of the core dispatcher, called many times in one
// process, with the same system context as vantra-cli (settings directory, Secret Service).
//
//   vantra-bench-dispatch <command> <json-arguments> <runs> [<warm-up runs>]
//
// Every "{i}" in the arguments is replaced by the number of the call (warm-up calls count too),
// so that each upload can name a fresh inventory number. Prints one JSON object on stdout:
// {"command", "runs", "warmup", "ok", "ms": [per measured call], "result_bytes", "first_error"}.
// BENCH_PREPARE names a command (without arguments) run once before, untimed.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "backend/failure_text.hpp"

namespace {

std::string with_number(std::string text, long number) {
    const std::string mark = "{i}";
    const std::string value = std::to_string(number);
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::cerr
            << "usage: vantra-bench-dispatch <command> <json-arguments> <runs> [<warm-up runs>]\n";
        return 2;
    }
    const std::string command = argv[1];
    const std::string arguments = argv[2];
    const long runs = std::strtol(argv[3], nullptr, 10);
    const long warmup = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 1;

    const vantra::AppContext context = vantra::make_system_context();
    vantra::run_startup_step(context);
    // The libraries' one-time start, and a command run first (BENCH_PREPARE, get_settings say,
    // which opens the connection to the Secret Service), as a window that runs already has them.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (const char* prepare = std::getenv("BENCH_PREPARE"); prepare && *prepare) {
        (void)vantra::dispatch(context, prepare, "{}");
    }

    nlohmann::json report{{"command", command}, {"runs", runs}, {"warmup", warmup}};
    std::vector<double> times;
    long ok = 0;
    std::size_t result_bytes = 0;
    std::string first_error;
    for (long i = 0; i < warmup + runs; ++i) {
        const std::string call_arguments = with_number(arguments, i);
        const auto start = std::chrono::steady_clock::now();
        const auto result = vantra::dispatch(context, command, call_arguments);
        const auto end = std::chrono::steady_clock::now();
        if (i < warmup) continue;
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        if (result) {
            ++ok;
            result_bytes = result->size();
        } else if (first_error.empty()) {
            first_error = vantra::explain(result.error());
        }
    }
    report["ok"] = ok;
    report["ms"] = times;
    report["result_bytes"] = result_bytes;
    report["first_error"] = first_error;
    std::cout << report.dump() << '\n';
    return ok == runs ? 0 : 1;
}
