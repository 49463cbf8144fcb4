// A minimal test harness for the engine's C++ tests: CHECK records failures and the
// runner prints "N passed, N failed".
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace check {

struct Case {
    const char* name;
    std::function<void()> body;
};

// Registration runs while static objects are being built, in no fixed order between test files, so
// the list is a function-local static that exists from the first call on.
inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}
inline int& failures_in_case() {
    static int n = 0;
    return n;
}

struct Register {
    Register(const char* name, std::function<void()> body) { cases().push_back({name, std::move(body)}); }
};

}  // namespace check

// The second level lets __LINE__ expand to its number before ## pastes it; pasted directly, the
// name would end in the text __LINE__ itself.
#define CHECK_CONCAT2(a, b) a##b
#define CHECK_CONCAT(a, b) CHECK_CONCAT2(a, b)
#define TEST_CASE(name)                                                      \
    static void CHECK_CONCAT(test_fn_, __LINE__)();                          \
    static check::Register CHECK_CONCAT(test_reg_, __LINE__)(name, CHECK_CONCAT(test_fn_, __LINE__)); \
    static void CHECK_CONCAT(test_fn_, __LINE__)()
// A failure is counted and the case runs on, so code that needs the checked value must test it
// again and return.
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "  %s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond); \
            ++check::failures_in_case();                                             \
        }                                                                            \
    } while (0)
