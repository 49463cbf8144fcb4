#!/usr/bin/env bash
# ThreadSanitizer, twice, from one build in build-tsan/ (the engine's C++ tests and the
# add-on share its instrumented engine). The C++ test that parses and writes many files on
# many threads at once: any race report fails the run. Then the add-on loaded into node
# with the runtime preloaded, under bridge-stress.js: node's own code is not instrumented,
# so only reports in which one of the two accesses is in our code fail the run.
set -euo pipefail
cd "$(dirname "$0")/../.."

MELOTAG_SANITIZE=thread npx cmake-js compile --out build-tsan --CDMELOTAG_TESTS=ON --parallel "$(nproc)" >/dev/null
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}" ./build-tsan/engine_tests threads

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
settled=$(TSAN_OPTIONS="exitcode=0 report_signal_unsafe=0 log_path=$logs/report" \
  LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" MELOTAG_ADDON=build-tsan/Release/melotag.node \
  node test/sanitizers/bridge-stress.js)
# A report names each access's stack as "#0 ... #1 ..."; ours when one of its top two
# frames is in the add-on. A clean run may leave no report file at all.
ours=$({ cat "$logs"/report* 2>/dev/null || true; } | awk '
  /^WARNING: ThreadSanitizer/ { if (mine) n++; mine = 0; depth = 99 }
  /^  [^ ]/ { depth = 99 }
  /^  (Previous )?([Aa]tomic )?([Rr]ead|[Ww]rite) of size/ { depth = 0 }
  /^    #[0-9]+ / { if (depth < 2 && $0 ~ /melotag\.node/) mine = 1; depth++ }
  END { if (mine) n++; print n + 0 }')
echo "bridge under ThreadSanitizer: $settled calls settled, $ours reports in the add-on"
if [ "$ours" != 0 ]; then
  cat "$logs"/report* 2>/dev/null
  exit 1
fi
[ "$settled" -gt 0 ]
