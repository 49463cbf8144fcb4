/*
 * Runs the registered test cases whose name contains the first argument, or all without one, and
 * exits with 1 if any case fails.
 */
#include <cstdio>
#include <cstring>

#include "check.h"

int main(int argc, char** argv) {
    int passed = 0, failed = 0;
    for (const auto& c : check::cases()) {
        if (argc > 1 && !std::strstr(c.name, argv[1])) continue;
        check::failures_in_case() = 0;
        c.body();
        if (check::failures_in_case() == 0) ++passed;
        else { ++failed; std::fprintf(stderr, "FAILED: %s\n", c.name); }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
