#!/usr/bin/env bash
# Builds the fuzzer (clang, libFuzzer with ASan and UBSan) in build-fuzz/ and runs it for
# the given number of seconds (default 60), seeded with every fixture.
#   npm run fuzz -- 600        fuzz for ten minutes
#   npm run fuzz -- 60 4       ... on four processes at once
# A finding stops the run with a non-zero status and leaves its input in fuzz/out/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
jobs="${2:-1}"
build=build-fuzz

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DMELOTAG_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
cmake --build "$build" --target melotag_core -j "$(nproc)" >/dev/null
clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=all -Isrc fuzz/harness.cpp "$build/libmelotag_core.a" -lpthread \
  -o "$build/melotag_fuzz"

mkdir -p fuzz/corpus fuzz/out
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# -timeout: an input taking over a second is a hang. -malloc_limit_mb and -rss_limit_mb
# are the outer bounds; the harness itself refuses any allocation over 4x its input.
flags=(-max_total_time="$seconds" -timeout=1 -max_len=65536 -malloc_limit_mb=64 -rss_limit_mb=1024
  -dict=fuzz/formats.dict -artifact_prefix=fuzz/out/ -print_final_stats=1)
if [ "$jobs" -gt 1 ]; then
  flags+=(-fork="$jobs")
fi
# New inputs go to fuzz/corpus/; the fixtures and the kept regressions are read only.
exec "$build/melotag_fuzz" "${flags[@]}" fuzz/corpus test/fixtures
