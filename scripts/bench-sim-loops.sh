#!/usr/bin/env bash
# kavlo-sim out of a group benchmark's way: a `kavlo GROUP get` of 1,024 and 4,096 devices against
# `kavlo-sim --devices 4096` (--parallel 64), its wall time (median of 5) and the simulator's CPU
# time per exchange (utime + stime from /proc/PID/stat over the runs, exchanges counted in its
# journal), then the start-up times of scripts/bench-sim-start.sh.
# Usage: scripts/bench-sim-loops.sh [KAVLO_SIM [KAVLO]]
#        (default build/simulator/kavlo-sim and build/tool/kavlo);
#        BENCH_SIM_START=0 leaves out the start-up times; BENCH_SIM_PORT=N puts the devices on
#        N and the ports after it instead of free ones (when other programs hold many ports)
set -euo pipefail
cd "$(dirname "$0")/.."
sim=${1:-build/simulator/kavlo-sim}
kavlo=${2:-build/tool/kavlo}
runs=5
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" --devices 4096 --port "${BENCH_SIM_PORT:-0}" --quiet --url-file "$work/urls" --journal "$work/journal" \
  --stop-after 900 >/dev/null &
pid=$!
for ((i = 0; i < 60000; ++i)); do
  [[ -s $work/urls ]] && break
  sleep 0.001
done
{
  printf '[DEFAULT]\nuser = admin\npassword = admin\n'
  for size in 1024 4096; do
    printf '[rack%s]\ndevices = %s\n' "$size" "$(head -n "$size" "$work/urls" | tr '\n' ' ')"
  done
} >"$work/rack.ini"

# The simulator's CPU time so far, in clock ticks.
sim_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
ticks_per_second=$(getconf CLK_TCK)

for size in 1024 4096; do
  "$kavlo" -c "$work/rack.ini" --parallel 64 "rack$size" get >/dev/null # warm-up
  before=$(sim_ticks)
  requests_before=$(wc -l <"$work/journal")
  for ((r = 0; r < runs; ++r)); do
    start=$(date +%s.%N)
    "$kavlo" -c "$work/rack.ini" --parallel 64 "rack$size" get >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc
  done >"$work/times"
  after=$(sim_ticks)
  exchanges=$(($(wc -l <"$work/journal") - requests_before))
  median=$(sort -n "$work/times" | sed -n 3p)
  per_exchange=$(echo "scale=1; ($after - $before) * 1000000 / $ticks_per_second / $exchanges" | bc)
  printf '%s devices: get %s s (median of %s), simulator %s us CPU per exchange\n' \
    "$size" "$median" "$runs" "$per_exchange"
done
kill "$pid"
wait "$pid" || true
pid=

if [[ ${BENCH_SIM_START:-1} != 0 ]]; then
  scripts/bench-sim-start.sh "$sim"
fi
