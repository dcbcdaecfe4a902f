# shellcheck shell=bash
# Timing helpers of the benchmarks. Source it after scripts/lib/simulator.sh, which makes the
# scratch directory `work`.
#
#   time_pair LABEL KAVLO_COMMAND CURL_COMMAND [NAME]
#       times the two commands with hyperfine in alternating rounds (BENCH_RUNS runs of each in
#       all, 300 unless told); their medians, in seconds, go to median[NAME LABEL] (NAME is kavlo
#       unless told) and median[curl LABEL].
#   ratio A B, verdict VALUE GOAL ("met" when VALUE <= GOAL, else "MISSED"), ms SECONDS

declare -gA median
runs=${BENCH_RUNS:-300}
rounds=6
runs_per_round=$(((runs + rounds - 1) / rounds)) # at least one, also for a small BENCH_RUNS

# The two commands of a pair take turns in rounds, each round in the other order, so that both
# meet the same load from whatever else runs on the machine; the medians are over all rounds.
# shellcheck disable=SC2154 # work: made by scripts/lib/simulator.sh, sourced first
time_pair() {
  local label=$1 name=${4:-kavlo} round
  for round in $(seq "$rounds"); do
    local order=("$name" "$2" "curl" "$3")
    ((round % 2 == 0)) && order=("curl" "$3" "$name" "$2")
    hyperfine -N --style none --warmup 10 --runs "$runs_per_round" \
      --export-json "$work/$label.$round.json" -n "${order[0]}" "${order[1]}" \
      -n "${order[2]}" "${order[3]}" >&2
  done
  # shellcheck disable=SC2034 # read by the scripts that source this
  for client in "$name" curl; do
    median[$client $label]=$(jq -s "[.[].results[] | select(.command == \"$client\") | .times[]]
      | sort | if length % 2 == 1 then .[length / 2 | floor] else (.[length / 2 - 1] + .[length / 2]) / 2 end" \
      "$work/$label".*.json)
  done
}

ratio() { jq -n "$1 / $2"; }
verdict() { if jq -e -n "$1 <= $2" >/dev/null; then echo "met"; else echo "MISSED"; fi; }
ms() { jq -n "$1 * 1000 * 100 | round / 100"; }
