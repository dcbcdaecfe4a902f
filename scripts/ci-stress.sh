#!/usr/bin/env bash
# The timing-sensitive tests (CTest label "timing", given in tests/*/CMakeLists.txt with
# kavlo_timing_tests) again, while stress-ng keeps twice as many CPU workers busy as the machine
# has cores, as when several builds share it: a test must not depend on an idle machine. Each
# test must pass three times in a row (ctest --repeat until-fail:3); nothing is retried.
# Uses the normal build (build/, or $KAVLO_BUILD_DIR, as scripts/test.sh leaves it).
#
#   bash scripts/ci-stress.sh
#   KAVLO_STRESS_JOBS=2 bash scripts/ci-stress.sh   # fewer tests at once (default: the cores)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
build=${KAVLO_BUILD_DIR:-build}
cores=$(nproc)
jobs=${KAVLO_STRESS_JOBS:-$cores}
# stress-ng stops by itself after this, should this script be killed.
limit_seconds=1200

cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --parallel "$cores"

stress-ng --cpu $((2 * cores)) --timeout "${limit_seconds}s" --quiet &
stress=$!
stop_stress() {
  kill -TERM "$stress" 2>/dev/null || true
  wait "$stress" 2>/dev/null || true
}
trap stop_stress EXIT
sleep 5 # until the load has built up
echo "stress-ng: $((2 * cores)) CPU workers on $cores cores, load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
ctest --test-dir "$build" --label-regex '^timing$' --no-tests=error --output-on-failure \
  --parallel "$jobs" --repeat until-fail:3
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
