#!/usr/bin/env bash
# kavlo-exporter probing a group of 256 HTTPS devices (kavlo-sim --devices 256 --tls, each
# certificate verified against the simulator's authority): the wall time of one probe (the median
# over every probe after a warm-up) and the exporter's CPU time per probe (utime + stime of
# /proc/PID/stat over the same probes). A further exporter, such as an older build, may be
# measured next to it: the exporters take turns, round by round, against the same simulator, so
# that both meet the same load from the rest of the machine. Run by hand, not by CI or the tests.
#
#   bash scripts/bench-exporter-tls.sh                            # this tree, Release build
#   BENCH_BASELINE=old/kavlo-exporter bash scripts/bench-exporter-tls.sh   # next to another one
#   BENCH_PROBES=50 BENCH_ROUNDS=3 BENCH_CPUS=0-3 bash scripts/bench-exporter-tls.sh
#
# Every process runs on the cores of BENCH_CPUS (taskset; default 0-3). Prints a Markdown table.
set -euo pipefail
cd "$(dirname "$0")/.."

cpus=${BENCH_CPUS:-0-3}
if [[ -z ${BENCH_PINNED-} ]]; then
  BENCH_PINNED=1 exec taskset -c "$cpus" bash "$0" "$@"
fi

build=${BENCH_BUILD_DIR:-build-bench}
probes=${BENCH_PROBES:-50}
warmup=${BENCH_WARMUP:-5}
rounds=${BENCH_ROUNDS:-3}
devices=256

cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --parallel 4 --target kavlo-sim kavlo-exporter >/dev/null
declare -A exporter_of=([this]="$PWD/$build/exporter/kavlo-exporter")
names=(this)
if [[ -n ${BENCH_BASELINE-} ]]; then
  exporter_of[baseline]=$(realpath "$BENCH_BASELINE")
  names+=(baseline)
fi

# shellcheck source=scripts/lib/simulator.sh
source scripts/lib/simulator.sh # sets work, a scratch directory removed at exit
start_simulator rack "$build/simulator/kavlo-sim" --devices "$devices" --outputs 8 --tls \
  --ca-out "$work/ca.pem" --stop-after 3600
{
  printf '[DEFAULT]\nuser = admin\npassword = admin\ncert = %s\n' "$work/ca.pem"
  printf '[rack]\ndevices = %s\n' "$(tr '\n' ' ' <"$work/rack.url")"
} >"$work/exporter.ini"

# start_exporter NAME: a fresh exporter; sets exporter_pid and exporter_address. It is stopped
# with the simulator at exit, or by stop_exporter.
start_exporter() {
  rm -f "$work/exporter.address"
  "${exporter_of[$1]}" --config "$work/exporter.ini" --listen 127.0.0.1:0 \
    --address-file "$work/exporter.address" --stop-after 3600 --quiet 2>/dev/null &
  exporter_pid=$!
  simulator_pids+=("$exporter_pid")
  local _
  for _ in $(seq 200); do
    [[ -s $work/exporter.address ]] && break
    sleep 0.05
  done
  exporter_address=$(cat "$work/exporter.address")
}
stop_exporter() {
  kill "$exporter_pid" 2>/dev/null || true
  wait "$exporter_pid" 2>/dev/null || true
}
# The exporter's CPU time so far, in clock ticks: utime and stime, the fields after the name.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ticks_per_second=$(getconf CLK_TCK)
declare -A cpu_ms
for name in "${names[@]}"; do
  : >"$work/$name.walls"
  cpu_ms[$name]=0
done
for round in $(seq "$rounds"); do
  order=("${names[@]}")
  if ((round % 2 == 0)); then
    order=()
    for ((i = ${#names[@]} - 1; i >= 0; i--)); do order+=("${names[i]}"); done
  fi
  for name in "${order[@]}"; do
    start_exporter "$name"
    url="http://$exporter_address/probe?target=rack"
    up=$(curl -sS --fail "$url" | grep -c '^kavlo_up{.*} 1$' || true)
    if ((up != devices)); then
      echo "$name: $up of $devices devices up in the first probe" >&2
      exit 1
    fi
    for _ in $(seq "$warmup"); do curl -sS --fail -o /dev/null "$url"; done
    before=$(cpu_ticks "$exporter_pid")
    for _ in $(seq "$probes"); do
      curl -sS --fail -o /dev/null -w '%{time_total}\n' "$url" >>"$work/$name.walls"
    done
    after=$(cpu_ticks "$exporter_pid")
    cpu_ms[$name]=$(jq -n "${cpu_ms[$name]} + ($after - $before) * 1000 / $ticks_per_second")
    stop_exporter
  done
done

echo "kavlo-exporter probing kavlo-sim --devices $devices --tls (certificates verified), one probe"
echo "at a time; $rounds rounds of $warmup warm-up and $probes timed probes per exporter, each round"
echo "on a fresh exporter, on cores $cpus."
echo
echo "| exporter | probe wall time, median | exporter CPU per probe |"
echo "|---|---|---|"
for name in "${names[@]}"; do
  wall=$(median <"$work/$name.walls")
  per_probe=$(jq -n "${cpu_ms[$name]} / ($rounds * $probes) * 10 | round / 10")
  echo "| $name | $(jq -n "$wall * 10000 | round / 10") ms | $per_probe ms |"
done
