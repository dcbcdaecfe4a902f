#!/usr/bin/env bash
# The exporter benchmark, sourced by scripts/bench.sh (it sets build, kavlo, work, the simulator
# helper and the ratio, verdict and ms helpers): probes per second and the exporter's peak memory
# for one device and for a group of 256 simulated devices, a probe of the group next to
# `kavlo GROUP get` of the same group in the same run, and a fresh exporter's peak memory after
# 100 probes of the group (goal: 40 MiB). Appends its tables to the summary file named by $1.
# shellcheck disable=SC2154 # build, kavlo and work: set by scripts/bench.sh

exporter_runs=${BENCH_EXPORTER_RUNS:-20}
exporter_probes=${BENCH_EXPORTER_PROBES:-400}
exporter_bin="$build/exporter/kavlo-exporter"

start_simulator exporter-rack "$build/simulator/kavlo-sim" --devices 256 --outputs 8 \
  --stop-after 1800
{
  printf '[DEFAULT]\nuser = admin\npassword = admin\n'
  printf '[one]\nurl = %s\n' "$(head -n 1 "$work/exporter-rack.url")"
  printf '[rack256]\ndevices = %s\n' "$(tr '\n' ' ' <"$work/exporter-rack.url")"
} >"$work/exporter.ini"

# start_exporter: a fresh exporter (its peak memory is then its own for what follows); sets
# exporter_pid and exporter_address. It is stopped with the simulators at exit.
start_exporter() {
  rm -f "$work/exporter.address"
  "$exporter_bin" --config "$work/exporter.ini" --listen 127.0.0.1:0 --max-probes 64 \
    --address-file "$work/exporter.address" --stop-after 1800 --quiet 2>/dev/null &
  exporter_pid=$!
  simulator_pids+=("$exporter_pid")
  local _
  for _ in $(seq 200); do
    [[ -s $work/exporter.address ]] && break
    sleep 0.05
  done
  exporter_address=$(cat "$work/exporter.address")
}
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# probes_per_second TARGET COUNT PARALLEL: COUNT probes from one curl process, PARALLEL at once.
probes_per_second() {
  local url="http://$exporter_address/probe?target=$1" args=() i start end
  for ((i = 0; i < $2; i++)); do args+=(-o /dev/null "$url"); done
  start=$(date +%s.%N)
  # curl shows a progress meter for parallel transfers even with -s; a failure still ends the run.
  curl -sS --fail --parallel --parallel-max "$3" "${args[@]}" 2>/dev/null
  end=$(date +%s.%N)
  jq -n "$2 / ($end - $start) | round"
}

declare -A exporter_rate exporter_peak
start_exporter
curl -sS --fail -o /dev/null "http://$exporter_address/probe?target=one" # it must work first
exporter_rate[one 1]=$(probes_per_second one "$exporter_probes" 1)
exporter_rate[one 16]=$(probes_per_second one "$exporter_probes" 16)
exporter_peak[one]=$(peak_kib "$exporter_pid")

start_exporter
probe_group="curl -sS --fail -o /dev/null http://$exporter_address/probe?target=rack256"
get_group="$kavlo -c $work/exporter.ini rack256 get"
$probe_group
$get_group >/dev/null
exporter_rate[rack256 1]=$(probes_per_second rack256 "$exporter_runs" 1)
exporter_rate[rack256 4]=$(probes_per_second rack256 "$exporter_runs" 4)
exporter_peak[rack256]=$(peak_kib "$exporter_pid")
hyperfine -N --style none --warmup 2 --runs "$exporter_runs" \
  --export-json "$work/exporter-group.json" -n probe "$probe_group" -n get "$get_group" >&2
probe_median=$(jq '.results[] | select(.command == "probe") | .median' "$work/exporter-group.json")
get_median=$(jq '.results[] | select(.command == "get") | .median' "$work/exporter-group.json")

# The memory goal: a fresh exporter's peak after 100 probes of the group, 4 at once.
exporter_goal_probes=100
start_exporter
probes_per_second rack256 "$exporter_goal_probes" 4 >/dev/null
exporter_peak[goal]=$(peak_kib "$exporter_pid")

{
  echo
  echo "Exporter: kavlo-exporter probing kavlo-sim --devices 256 with 8 outputs each, over HTTP;"
  echo "probes from one curl process, one or several at once; peak memory is the exporter's"
  echo "(VmHWM) after the probes of its row."
  echo
  echo "| target | probes per second, 1 at once | several at once | exporter peak memory |"
  echo "|---|---|---|---|"
  echo "| one device | ${exporter_rate[one 1]} | ${exporter_rate[one 16]} (16) | ${exporter_peak[one]} KiB |"
  echo "| group of 256 | ${exporter_rate[rack256 1]} | ${exporter_rate[rack256 4]} (4) | ${exporter_peak[rack256]} KiB |"
  r=$(ratio "$probe_median" "$get_median")
  echo
  echo "| 256 devices, median | probe | kavlo GROUP get | ratio | goal | |"
  echo "|---|---|---|---|---|---|"
  echo "| http | $(ms "$probe_median") ms | $(ms "$get_median") ms |" \
    "$(jq -n "$r * 100 | round / 100") | <= 1.2 | $(verdict "$r" 1.2) |"
  echo
  echo "| exporter peak memory (VmHWM) | after $exporter_goal_probes probes of the group of 256," \
    "4 at once | goal | |"
  echo "|---|---|---|---|"
  echo "| fresh exporter | ${exporter_peak[goal]} KiB | <= 40960 KiB |" \
    "$(verdict "${exporter_peak[goal]}" 40960) |"
} >>"$1"
