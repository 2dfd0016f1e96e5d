// vantra-bench-peak: runs a program to its end and prints, on standard error after the
// program's own output, one JSON line {"peak_kib": <largest resident set>, "status": <exit>}.
// The figure is the kernel's high-water mark of the child (wait4's ru_maxrss), so no short
// peak is missed as sampling /proc would.
//
//   vantra-bench-peak <program> [<argument>…]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vantra-bench-peak <program> [<argument>…]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) return 2;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::fprintf(stderr, "{\"peak_kib\":%ld,\"status\":%d}\n", usage.ru_maxrss, code);
    return code;
}
