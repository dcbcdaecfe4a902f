#!/usr/bin/env bash
# Kavlo's benchmarks, run by hand (not by CI, not by the tests):
#  - whole process, side by side in one run: `kavlo info` against kavlo-sim over loopback HTTP and
#    HTTPS next to curl making the same single exchange with the same credentials, and
#    `kavlo get` (two exchanges) next to one curl process making the same two exchanges on two
#    connections; wall time (hyperfine, medians) and peak memory (GNU time, medians);
#  - in process (Google Benchmark): decoding status documents, get_outputs_filtered, encoding
#    control documents, per output, from 8 to 1,024 outputs;
#  - groups (scripts/bench-groups.sh): `kavlo GROUP get` over 256 simulated devices next to
#    xargs -P 32 of kavlo and of curl, and its growth from 16 to 1,024 devices;
#  - the exporter (scripts/bench-exporter.sh): probes per second and peak memory for one device
#    and for 256, and a probe of 256 devices next to `kavlo GROUP get` of the same group.
# Prints a summary in Markdown, also left in build-bench/benchmarks-latest.md, with every ratio
# and whether it meets its goal (docs/benchmarks.md keeps the figures and what they mean).
#
#   bash scripts/bench.sh                  # 300 timed runs of each command
#   BENCH_RUNS=50 bash scripts/bench.sh    # quicker, noisier
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh --bench
build=build-bench
runs=${BENCH_RUNS:-300}
memory_runs=${BENCH_MEMORY_RUNS:-21}
cmake --preset bench >/dev/null
cmake --build "$build" --parallel 2 --target kavlo_tool kavlo-sim kavlo-exporter bench_protocol >/dev/null

kavlo="$PWD/$build/tool/kavlo"
source scripts/lib/simulator.sh # sets work, a scratch directory removed at exit

start_simulator http "$build/simulator/kavlo-sim" --outputs 8 --stop-after 1800
start_simulator https "$build/simulator/kavlo-sim" --outputs 8 --stop-after 1800 \
  --tls --ca-out "$work/ca.pem"
http=$(cat "$work/http.url")
https=$(cat "$work/https.url")
# Both clients verify the simulator's certificate against its authority alone.
printf '[DEFAULT]\ncert = %s\n' "$work/ca.pem" >"$work/kavlo.ini"
export KAVLO_CONFIG=""

# curl sends "Connection: close" as kavlo does, so that both make the same exchange: the device
# closes after its reply. (Without it, curl's lone HTTPS exchange with kavlo-sim takes some 50 ms
# longer, which says nothing about either client.) For two exchanges it also gives the second
# exchange a connection of its own, as each of kavlo's exchanges has.
kavlo_info_http="$kavlo -u admin -p admin $http info"
curl_one_http="curl -sS -o /dev/null -u admin:admin -H Connection:close $http"
kavlo_info_https="$kavlo -c $work/kavlo.ini -u admin -p admin $https info"
curl_one_https="curl -sS -o /dev/null --cacert $work/ca.pem -u admin:admin -H Connection:close $https"
kavlo_get_http="$kavlo -u admin -p admin $http get"
curl_two_http="curl -sS -u admin:admin -H Connection:close -o /dev/null -o /dev/null $http $http"
kavlo_get_https="$kavlo -c $work/kavlo.ini -u admin -p admin $https get"
curl_two_https="curl -sS --cacert $work/ca.pem -u admin:admin -H Connection:close -o /dev/null -o /dev/null $https $https"

# Every command must work before it is timed.
for command in "$kavlo_info_http" "$curl_one_http" "$kavlo_info_https" "$curl_one_https" \
  "$kavlo_get_http" "$curl_two_http" "$kavlo_get_https" "$curl_two_https"; do
  $command >/dev/null
done

declare -A median rss
rounds=6
runs_per_round=$(((runs + rounds - 1) / rounds)) # at least one, also for a small BENCH_RUNS
# The two commands of a pair take turns in rounds, each round in the other order, so that both
# meet the same load from whatever else runs on the machine; the medians are over all rounds.
time_pair() { # label, kavlo command, curl command
  local label=$1 round
  for round in $(seq "$rounds"); do
    local order=("kavlo" "$2" "curl" "$3")
    ((round % 2 == 0)) && order=("curl" "$3" "kavlo" "$2")
    hyperfine -N --style none --warmup 10 --runs "$runs_per_round" \
      --export-json "$work/$label.$round.json" -n "${order[0]}" "${order[1]}" \
      -n "${order[2]}" "${order[3]}" >&2
  done
  for client in kavlo curl; do
    median[$client $label]=$(jq -s "[.[].results[] | select(.command == \"$client\") | .times[]]
      | sort | if length % 2 == 1 then .[length / 2 | floor] else (.[length / 2 - 1] + .[length / 2]) / 2 end" \
      "$work/$label".*.json)
  done
}
peak_memory() { # name, command: the median of the peak resident memory, in KiB
  local samples=()
  for _ in $(seq "$memory_runs"); do
    # shellcheck disable=SC2086 # the command's words
    /usr/bin/time -f %M -o "$work/rss" $2 >/dev/null
    samples+=("$(cat "$work/rss")")
  done
  rss[$1]=$(printf '%s\n' "${samples[@]}" | sort -n | sed -n "$(((memory_runs + 1) / 2))p")
}

time_pair "info http" "$kavlo_info_http" "$curl_one_http"
time_pair "info https" "$kavlo_info_https" "$curl_one_https"
time_pair "get http" "$kavlo_get_http" "$curl_two_http"
time_pair "get https" "$kavlo_get_https" "$curl_two_https"
peak_memory "kavlo info http" "$kavlo_info_http"
peak_memory "curl info http" "$curl_one_http"
peak_memory "kavlo info https" "$kavlo_info_https"
peak_memory "curl info https" "$curl_one_https"
peak_memory "kavlo get http" "$kavlo_get_http"
peak_memory "curl get http" "$curl_two_http"
peak_memory "kavlo get https" "$kavlo_get_https"
peak_memory "curl get https" "$curl_two_https"

"$build/bench/bench_protocol" --benchmark_min_time=0.3 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/protocol.json" \
  --benchmark_out_format=json >&2

ratio() { jq -n "$1 / $2"; }
verdict() { if jq -e -n "$1 <= $2" >/dev/null; then echo "met"; else echo "MISSED"; fi; }
ms() { jq -n "$1 * 1000 * 100 | round / 100"; }

summary="$build/benchmarks-latest.md"
{
  echo "Measured $(date -u +%Y-%m-%d) by \`bash scripts/bench.sh\` (${runs} timed runs per command," \
    "${memory_runs} for memory) on $(nproc) cores ($(lscpu | sed -n 's/^Model name: *//p'))."
  echo "kavlo-sim with 8 outputs on 127.0.0.1; $(curl --version | head -n 1 | cut -d' ' -f1-2)," \
    "$($kavlo --version)."
  echo
  echo "| wall time, median | kavlo | curl | ratio | goal | |"
  echo "|---|---|---|---|---|---|"
  for row in "info http:0.6" "info https:0.75" "get http:0.5" "get https:-"; do
    label=${row%%:*} goal=${row##*:}
    k=${median[kavlo $label]} c=${median[curl $label]} r=$(ratio "$k" "$c")
    if [[ "$goal" == "-" ]]; then
      echo "| \`$label\` | $(ms "$k") ms | $(ms "$c") ms | $(jq -n "$r * 100 | round / 100") | - | |"
    else
      echo "| \`$label\` | $(ms "$k") ms | $(ms "$c") ms | $(jq -n "$r * 100 | round / 100") | <= $goal | $(verdict "$r" "$goal") |"
    fi
  done
  echo
  echo "| peak memory, median | kavlo | curl | ratio | goal | |"
  echo "|---|---|---|---|---|---|"
  for label in "info http" "info https" "get http" "get https"; do
    k=${rss[kavlo $label]} c=${rss[curl $label]} r=$(ratio "$k" "$c")
    echo "| \`$label\` | $k KiB | $c KiB | $(jq -n "$r * 100 | round / 100") | <= 0.8 | $(verdict "$r" 0.8) |"
  done
  echo
  echo "| in process, median per output | 8 | 64 | 1,024 | 1,024 / 8 | goal | |"
  echo "|---|---|---|---|---|---|---|"
  for name in DecodeStatus GetOutputsFiltered EncodeControl; do
    cost() {
      jq ".benchmarks[] | select(.name == \"$name/$1_median\") | .per_output * 1e9 | . * 10 | round / 10" \
        "$work/protocol.json"
    }
    small=$(cost 8) medium=$(cost 64) large=$(cost 1024) r=$(ratio "$(cost 1024)" "$(cost 8)")
    echo "| \`$name\` | $small ns | $medium ns | $large ns | $(jq -n "$r * 100 | round / 100") | <= 2 | $(verdict "$r" 2) |"
  done
} >"$summary"
# shellcheck source=scripts/bench-groups.sh
source scripts/bench-groups.sh "$summary"
# shellcheck source=scripts/bench-exporter.sh
source scripts/bench-exporter.sh "$summary"
cat "$summary"
