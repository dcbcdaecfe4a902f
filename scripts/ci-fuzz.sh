#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan on, build-fuzz) and runs each for a
# bounded time, about a minute in all, starting from its kept inputs in tests/fuzz/<target>/.
# A crash, a broken property, a leak, an allocation over the limit or a slow input fails the run;
# the input is left as build-fuzz/artifacts/<target>-<kind>-<hash>: keep it in
# tests/fuzz/<target>/regressions/ once the fault is fixed.
#
#   FUZZ_SECONDS=60 bash scripts/ci-fuzz.sh    # longer runs, per target
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
build='build-fuzz'
seconds=${FUZZ_SECONDS:-11}
cmake --preset fuzz >/dev/null
targets=(reply ini grammar url number_text)
cmake --build "$build" --parallel 2 --target "${targets[@]/#/fuzz_}"

# Longest input each target is fuzzed with: replies and INI files large enough to nest and chain
# deeply, command lines and URLs of a few hundred bytes, a number's text.
declare -A max_len=([reply]=16384 [ini]=16384 [grammar]=1024 [url]=1024 [number_text]=64)

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
artifacts="$build/artifacts"
rm -rf "$artifacts" && mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for target in "${targets[@]}"; do
  fuzzer="$build/tests/fuzz/fuzz_$target"
  kept="tests/fuzz/$target"
  echo "== fuzz_$target: every kept input once, then ${seconds} s of fuzzing"
  find "$kept" -type f -print0 | xargs -0 "$fuzzer" -runs=1 -rss_limit_mb=2048 \
    -malloc_limit_mb=512 -timeout=10 -artifact_prefix="$artifacts/$target-" >"$work/$target.replay" 2>&1 || {
    cat "$work/$target.replay"
    exit 1
  }
  mkdir -p "$work/$target"
  # New inputs land in the first (scratch) directory; the kept ones are only read.
  if ! "$fuzzer" "$work/$target" "$kept/corpus" -max_total_time="$seconds" \
    -max_len="${max_len[$target]}" -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$target-" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log"
    echo "fuzz_$target failed; the input is in $artifacts" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$work/$target.log" || true
done
echo "fuzz smoke runs done: ${#targets[@]} targets, no failure"
