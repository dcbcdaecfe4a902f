#!/usr/bin/env bash
# The loads benchmark: 16 dual-fed loads over 32 simulated devices (load webNN on output 1 of
# pdu(2N-1) and of pdu(2N), as a server with two power supplies on the A and B feeds), all of them
# in one group, switched in one run: `kavlo web set all off`, `on`, and both with --wait. Beside
# it, the same 32 outputs switched as a plain group of the 32 devices (`kavlo pdus set 1 off`), and
# by 32 single-device runs one after the other, as a user without loads would. Each timed run
# starts from the state that its command changes. Before anything is timed, the simulator's
# journal must show that one run of `web set all off` sends one POST to each device, naming
# output 1 alone.
#
#   bash scripts/bench-loads.sh [BUILD_DIR]   on its own: the kavlo and kavlo-sim of BUILD_DIR,
#                                             else build-bench, configured and built by the bench
#                                             preset; prints its table
#   source scripts/bench-loads.sh SUMMARY     from scripts/bench.sh (which sets build, kavlo,
#                                             work, the simulator helper, ratio and ms): appends
#                                             its table to the file SUMMARY
#   BENCH_LOADS_RUNS=N                        timed runs per command (default 20)
# shellcheck disable=SC2154 # build, kavlo and work: set by scripts/bench.sh or below

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  given_build=""
  (($# > 0)) && given_build=$(realpath "$1")
  cd "$(dirname "$0")/.."
  bash scripts/setup-deps.sh --bench
  if [[ -n $given_build ]]; then
    build=$given_build
  else
    build=$PWD/build-bench
    cmake --preset bench -B "$build" >/dev/null
    cmake --build "$build" --parallel 2 --target kavlo_tool kavlo-sim >/dev/null
  fi
  kavlo=$build/tool/kavlo
  # shellcheck source=scripts/lib/simulator.sh
  source scripts/lib/simulator.sh # sets work, a scratch directory removed at exit
  ratio() { jq -n "$1 / $2"; }
  ms() { jq -n "$1 * 1000 * 100 | round / 100"; }
  loads_summary=$work/loads.md
  : >"$loads_summary"
  loads_alone=1
else
  loads_summary=$1
  loads_alone=0
fi

loads_runs=${BENCH_LOADS_RUNS:-20}
loads_pairs=16

start_simulator loads "$build/simulator/kavlo-sim" --devices $((2 * loads_pairs)) --outputs 8 \
  --stop-after 1800 --journal "$work/loads.jsonl"
{
  printf '[DEFAULT]\nuser = admin\npassword = admin\n\n'
  loads_n=0
  while IFS= read -r loads_url; do
    loads_n=$((loads_n + 1))
    printf '[pdu%02d]\nurl = %s\n' "$loads_n" "$loads_url"
  done <"$work/loads.url"
  for ((loads_n = 1; loads_n <= loads_pairs; loads_n++)); do
    printf '\n[web%02d]\noutputs = pdu%02d:1 pdu%02d:1\n' "$loads_n" $((2 * loads_n - 1)) \
      $((2 * loads_n))
  done
  # Ranges name the loads and the devices, as an operator would write them.
  printf '\n[web]\ndevices = web[01-%02d]\n\n[pdus]\ndevices = pdu[01-%02d]\n' "$loads_pairs" \
    $((2 * loads_pairs))
} >"$work/loads.ini"
loads_kavlo="$kavlo -c $work/loads.ini"

# One run of the loads' group must switch what it says, and only that: one POST per device, each
# naming output 1 alone, OFF. The simulator writes a request's journal line before its reply.
: >"$work/loads.jsonl"
$loads_kavlo web set all off
if ! jq -e -s --argjson devices $((2 * loads_pairs)) '
    [.[] | select(.method == "POST")]
    | length == $devices
      and ([.[].device] | sort) == [range(1; $devices + 1)]
      and all(.[]; .status == 200 and (.body | fromjson | .Outputs) == [{"ID": 1, "Action": 0}])' \
  "$work/loads.jsonl" >/dev/null; then
  echo "bench-loads: \`kavlo web set all off\` did not send one POST per device naming output" \
    "1 alone; the simulator's journal:" >&2
  cat "$work/loads.jsonl" >&2
  exit 1
fi
# Every command must work before it is timed: the very lines that are timed, run as they are.
for loads_command in "web set all on --wait" "web set all off --wait" "pdus set 1 on --wait" \
  "pdus set 1 off --wait"; do
  # shellcheck disable=SC2086 # the command's words
  $loads_kavlo $loads_command
done

declare -A loads_median
# time_loads NAME COMMAND PREPARE: the median of COMMAND's wall time, PREPARE run before each run.
time_loads() {
  hyperfine -N --style none --warmup 2 --runs "$loads_runs" --prepare "$3" \
    --export-json "$work/loads-$1.json" -n "$1" "$2" >&2
  loads_median[$1]=$(jq '.results[0].median' "$work/loads-$1.json")
}
loads_rows=("set all off:set all on" "set all on:set all off" "set all off --wait:set all on"
  "set all on --wait:set all off")
for loads_row in "${loads_rows[@]}"; do
  loads_command=${loads_row%%:*} loads_prepare=${loads_row#*:}
  time_loads "web $loads_command" "$loads_kavlo web $loads_command" \
    "$loads_kavlo web $loads_prepare"
  # The plain group names output 1 by its ID.
  time_loads "pdus $loads_command" "$loads_kavlo pdus ${loads_command/all/1}" \
    "$loads_kavlo pdus ${loads_prepare/all/1}"
done
# What a user without loads runs: one process per device, one after the other.
loads_loop="for device in $(seq -f 'pdu%02g' 1 $((2 * loads_pairs)) | paste -sd' '); do"
loads_loop+=" $loads_kavlo \$device set 1 off || exit 1; done"
hyperfine --style none --warmup 1 --runs "$loads_runs" --prepare "$loads_kavlo pdus set 1 on" \
  --export-json "$work/loads-loop.json" -n loop "$loads_loop" >&2
loads_median[loop]=$(jq '.results[0].median' "$work/loads-loop.json")

{
  echo
  echo "Loads: $loads_pairs dual-fed loads over \`kavlo-sim --devices $((2 * loads_pairs))\`" \
    "(load webNN on output 1 of two devices), switched in one run as the group \`web\` of the"
  echo "loads, next to the group \`pdus\` of the $((2 * loads_pairs)) devices switching the same" \
    "outputs by ID; medians of $loads_runs runs, each from the state its command changes."
  echo
  echo "| one run, median | \`web\`: $loads_pairs loads | \`pdus\`: $((2 * loads_pairs)) devices, no loads | ratio |"
  echo "|---|---|---|---|"
  for loads_row in "${loads_rows[@]}"; do
    loads_command=${loads_row%%:*}
    loads_w=${loads_median[web $loads_command]} loads_p=${loads_median[pdus $loads_command]}
    echo "| \`$loads_command\` | $(ms "$loads_w") ms | $(ms "$loads_p") ms |" \
      "$(jq -n "$(ratio "$loads_w" "$loads_p") * 100 | round / 100") |"
  done
  echo
  echo "The same $((2 * loads_pairs)) outputs switched off by $((2 * loads_pairs)) runs of" \
    "\`kavlo pduNN set 1 off\`, one after the other: $(ms "${loads_median[loop]}") ms" \
    "($(jq -n "$(ratio "${loads_median[loop]}" "${loads_median[web set all off]}") * 10 | round / 10")" \
    "times \`web set all off\`)."
} >>"$loads_summary"
if ((loads_alone)); then
  cat "$loads_summary"
fi
