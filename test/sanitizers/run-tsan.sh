#!/usr/bin/env bash
# Builds the engine's C++ tests with ThreadSanitizer in build-tsan/ and runs the test that
# parses and writes many files on many threads at once. Any race report fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake -S . -B build-tsan -DMELOTAG_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMELOTAG_SANITIZE=thread >/dev/null
cmake --build build-tsan --target engine_tests -j "$(nproc)" >/dev/null
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}" ./build-tsan/engine_tests threads
