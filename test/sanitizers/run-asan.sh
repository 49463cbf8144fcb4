#!/usr/bin/env bash
# Builds the add-on with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/
# and runs the node test suite against it (the files given, else every file that drives
# the add-on). Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."

MELOTAG_SANITIZE=address,undefined npx cmake-js compile --out build-asan --parallel "$(nproc)" >/dev/null
export MELOTAG_ADDON=build-asan/Release/melotag.node
export MELOTAG_NODE="$(command -v node)"
export MELOTAG_ASAN_RUNTIME="$(g++ -print-file-name=libasan.so)"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export LSAN_OPTIONS="suppressions=$PWD/test/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# By default every file that drives the add-on in this process: not the ones that install
# packed copies, type-check, or run the WebAssembly build in other runtimes and a browser,
# nor the command line's, whose commands call the functions the other files call, each
# from a node of its own (most of its time under the sanitizer was starting them), nor the
# kill test's, whose sanitized children are killed before they could report (the same
# in-place writes run to their end in the safe-write file).
if [ $# -eq 0 ]; then
  for file in test/*.test.js; do
    case "$file" in
      test/package.test.js|test/types.test.js|test/runtimes.test.js|test/browser.test.js|test/workerd.test.js|test/cli.test.js) ;;
      test/in-place-kills.test.js) ;;
      *) set -- "$@" "$file" ;;
    esac
  done
fi
exec test/sanitizers/node-asan --test --test-timeout=300000 --test-concurrency="$(node -p 'os.availableParallelism() + 1')" "$@"
