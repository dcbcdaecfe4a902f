#!/usr/bin/env bash
# The memory and undefined-behaviour checks of CI:
#  1. builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (preset asan,
#     build-asan) and runs the whole test suite under it. Every process of a test (the tool and
#     kavlo-sim started as children included) writes any report to build-asan/sanitizer-logs/
#     and ends with status 86, so a report fails the run even where a test expects a failing
#     exit status or doesn't read the process's error stream;
#  2. runs the tool's get, set and info under valgrind's memcheck (normal build) against kavlo-sim
#     over HTTP and HTTPS: no leak, no invalid access.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
jobs=$(nproc)

# --- 1. the test suite under ASan and UBSan (LeakSanitizer included)
cmake --preset asan >/dev/null
cmake --build build-asan --parallel "$jobs"
logs="$PWD/build-asan/sanitizer-logs"
rm -rf "$logs" && mkdir -p "$logs"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:exitcode=86:strict_string_checks=1:log_path=$logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86:log_path=$logs/ubsan"
status=0
ctest --test-dir build-asan --output-on-failure --parallel "$jobs" --timeout 300 || status=$?
if compgen -G "$logs/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  for report in "$logs"/*; do
    echo "--- $report" >&2
    cat "$report" >&2
  done
  status=1
fi
unset ASAN_OPTIONS UBSAN_OPTIONS
((status == 0)) || exit "$status"

# --- 2. valgrind memcheck of get, set and info
build=${KAVLO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$jobs" --target kavlo_tool kavlo-sim
source scripts/lib/simulator.sh # sets work, a scratch directory removed at exit

start_simulator http "$build/simulator/kavlo-sim" --outputs 4 --stop-after 300
start_simulator https "$build/simulator/kavlo-sim" --outputs 4 --stop-after 300 \
  --tls --ca-out "$work/ca.pem"
# The audit records go to a file of the run's own: memcheck sees the trail, the machine's log not.
printf '[DEFAULT]\ncert = %s\naudit_log = %s\n' "$work/ca.pem" "$work/audit.log" >"$work/kavlo.ini"

memcheck() { # what the tool is asked, as words
  valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --track-origins=yes \
    "$build/tool/kavlo" -c "$work/kavlo.ini" -u admin -p admin "$@" >/dev/null
}
for scheme in http https; do
  url=$(cat "$work/$scheme.url")
  for command in "get" "set 1 toggle 3 off" "info" "get 9"; do
    expected=0
    [[ "$command" == "get 9" ]] && expected=1 # a failing run must free everything too
    actual=0
    # shellcheck disable=SC2086 # the command's words
    memcheck "$url" $command 2>"$work/memcheck.err" || actual=$?
    if ((actual != expected)); then
      echo "valgrind memcheck of 'kavlo $command' over $scheme: status $actual" >&2
      cat "$work/memcheck.err" >&2
      exit 1
    fi
    echo "memcheck: kavlo $command over $scheme: clean"
  done
done
