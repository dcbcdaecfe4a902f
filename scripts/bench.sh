#!/usr/bin/env bash
# Kavlo's benchmarks, run by hand (not by CI, not by the tests):
#  - whole process, side by side in one run, against two servers on loopback (kavlo-sim, and
#    nginx serving a status document, so that the figures don't rest on our own server alone):
#    `kavlo info` over HTTP and HTTPS (verified, and with -C) next to curl making the same single
#    exchange with the same credentials, and `kavlo get` (two exchanges) next to one curl process
#    making the same two exchanges on two connections; wall time (hyperfine, medians) and peak
#    memory (GNU time, medians);
#  - the floor: bench/tls_floor, the least an HTTPS client with the same OpenSSL, linked the same
#    way, does for one verified exchange, next to curl, as the bound below kavlo's HTTPS figures;
#  - in process (Google Benchmark): decoding status documents, get_outputs_filtered, encoding
#    control documents, per output, from 8 to 1,024 outputs;
#  - groups (scripts/bench-groups.sh): `kavlo GROUP get` of 256 to 4,096 simulated devices next
#    to one `curl --parallel` process and to xargs -P 32 of curl, 10,000 devices for memory,
#    --parallel from 16 to 256, and one device with 1,000 outputs;
#  - the exporter (scripts/bench-exporter.sh): probes per second and peak memory for one device
#    and for 256, and a probe of 256 devices next to `kavlo GROUP get` of the same group;
#  - loads (scripts/bench-loads.sh): 16 dual-fed loads over 32 simulated devices switched in one
#    run, with and without --wait, next to a plain group of the devices and to 32 single runs.
# Prints a summary in Markdown, also left in build-bench/benchmarks-latest.md, with every ratio
# and whether it meets its goal (docs/benchmarks.md keeps the figures and what they mean).
#
#   bash scripts/bench.sh                  # 300 timed runs of each command
#   BENCH_RUNS=50 bash scripts/bench.sh    # quicker, noisier
#   BENCH_GROUPS=0 bash scripts/bench.sh   # without the groups, the exporter and the loads
#   bash scripts/bench-groups.sh           # the groups alone (BENCH_GROUP_PAIRS=3: a quick look)
#   BENCH_BUILD_DIR=build-bench-static BENCH_CMAKE_ARGS=-DKAVLO_STATIC_OPENSSL=ON \
#     bash scripts/bench.sh                # a build of its own, here kavlo with OpenSSL inside
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh --bench
build=${BENCH_BUILD_DIR:-build-bench}
memory_runs=${BENCH_MEMORY_RUNS:-21}
# shellcheck disable=SC2086 # the options are words
cmake --preset bench -B "$build" ${BENCH_CMAKE_ARGS-} >/dev/null
cmake --build "$build" --parallel 2 --target kavlo_tool kavlo-sim kavlo-exporter bench_protocol tls_floor \
  >/dev/null

kavlo="$PWD/$build/tool/kavlo"
floor="$PWD/$build/bench/tls_floor"
source scripts/lib/simulator.sh # sets work, a scratch directory removed at exit
# shellcheck source=scripts/lib/nginx.sh
source scripts/lib/nginx.sh
# shellcheck source=scripts/lib/timing.sh
source scripts/lib/timing.sh # time_pair, median, ratio, verdict, ms
trap 'stop_nginx; simulator_cleanup' EXIT

start_simulator http "$build/simulator/kavlo-sim" --outputs 8 --stop-after 1800
start_simulator https "$build/simulator/kavlo-sim" --outputs 8 --stop-after 1800 \
  --tls --ca-out "$work/ca.pem"
curl -sS -u admin:admin -o "$work/status.json" "$(cat "$work/http.url")"
start_nginx "$work/status.json"
export KAVLO_CONFIG=""
# Thousands of timed switches would flood the machine's log with audit records.
export KAVLO_AUDIT_LOG=off

# The URLs and the certificate authority of each server.
declare -A server_http server_https server_ca
server_http[kavlo-sim]=$(cat "$work/http.url")
server_https[kavlo-sim]=$(cat "$work/https.url")
server_ca[kavlo-sim]=$work/ca.pem
server_http[nginx]=$nginx_http
server_https[nginx]=$nginx_https
server_ca[nginx]=$work/nginx/ca.pem
servers=(kavlo-sim nginx)

declare -A rss
peak_memory() { # name, command: the median of the peak resident memory, in KiB
  local samples=()
  for _ in $(seq "$memory_runs"); do
    # shellcheck disable=SC2086 # the command's words
    /usr/bin/time -f %M -o "$work/rss" $2 >/dev/null
    samples+=("$(cat "$work/rss")")
  done
  rss[$1]=$(printf '%s\n' "${samples[@]}" | sort -n | sed -n "$(((memory_runs + 1) / 2))p")
}

# The figures, each a kavlo command and the curl command that makes the same exchanges: "info"
# one exchange, "get" two (curl on two connections, as kavlo makes them). curl sends
# "Connection: close" as kavlo does, so that both make the same exchange: the device closes after
# its reply. (Without it, curl's lone HTTPS exchange with kavlo-sim takes some 50 ms longer, which
# says nothing about either client.) Verified HTTPS trusts the server's authority alone.
figures=("info http" "info https -C" "info https" "get http" "get https")
for server in "${servers[@]}"; do
  http=${server_http[$server]} https=${server_https[$server]} ca=${server_ca[$server]}
  printf '[DEFAULT]\ncert = %s\n' "$ca" >"$work/kavlo-$server.ini"
  kavlo_run="$kavlo -c $work/kavlo-$server.ini -u admin -p admin"
  curl_run="curl -sS -u admin:admin -H Connection:close"
  declare -A kavlo_command curl_command
  kavlo_command[info http]="$kavlo_run $http info"
  curl_command[info http]="$curl_run -o /dev/null $http"
  kavlo_command[info https -C]="$kavlo_run -C $https info"
  curl_command[info https -C]="$curl_run -k -o /dev/null $https"
  kavlo_command[info https]="$kavlo_run $https info"
  curl_command[info https]="$curl_run --cacert $ca -o /dev/null $https"
  kavlo_command[get http]="$kavlo_run $http get"
  curl_command[get http]="$curl_run -o /dev/null -o /dev/null $http $http"
  kavlo_command[get https]="$kavlo_run $https get"
  curl_command[get https]="$curl_run --cacert $ca -o /dev/null -o /dev/null $https $https"
  for figure in "${figures[@]}"; do
    # Every command must work before it is timed.
    ${kavlo_command[$figure]} >/dev/null
    ${curl_command[$figure]} >/dev/null
    time_pair "$server $figure" "${kavlo_command[$figure]}" "${curl_command[$figure]}"
  done
  # The floor: tls_floor's one verified exchange with the same server, next to curl's.
  host_port=${https#https://}
  host_port=${host_port%%/*}
  floor_command="$floor ${host_port%:*} ${host_port##*:} /${https#https://*/} admin:admin $ca"
  $floor_command >/dev/null
  time_pair "$server floor https" "$floor_command" "${curl_command[info https]}" floor
  for figure in "info http" "info https" "get http" "get https"; do
    peak_memory "kavlo $server $figure" "${kavlo_command[$figure]}"
    peak_memory "curl $server $figure" "${curl_command[$figure]}"
  done
done
stop_nginx

"$build/bench/bench_protocol" --benchmark_min_time=0.3 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/protocol.json" \
  --benchmark_out_format=json >&2

summary="$build/benchmarks-latest.md"
{
  echo "Measured $(date -u +%Y-%m-%d) by \`bash scripts/bench.sh\` (${runs} timed runs per command," \
    "${memory_runs} for memory) on $(nproc) cores ($(lscpu | sed -n 's/^Model name: *//p'))."
  echo "Servers on 127.0.0.1: kavlo-sim with 8 outputs, and $(nginx -v 2>&1 | sed 's/.*: //')" \
    "serving its status document; $(curl --version | head -n 1 | cut -d' ' -f1-2)," \
    "$($kavlo --version), with OpenSSL $(readelf -d "$kavlo" | grep -q 'libssl\.so' &&
      echo 'shared' || echo 'linked in (KAVLO_STATIC_OPENSSL)')."
  for server in "${servers[@]}"; do
    echo
    echo "| $server: wall time, median | kavlo | curl | ratio | goal | |"
    echo "|---|---|---|---|---|---|"
    for row in "info http:0.35" "info https -C:0.5" "info https:0.5" "get http:0.5" "get https:0.5"; do
      label="$server ${row%%:*}" goal=${row##*:}
      k=${median[kavlo $label]} c=${median[curl $label]} r=$(ratio "$k" "$c")
      echo "| \`${row%%:*}\` | $(ms "$k") ms | $(ms "$c") ms | $(jq -n "$r * 100 | round / 100") |" \
        "<= $goal | $(verdict "$r" "$goal") |"
    done
    k=${median[floor $server floor https]} c=${median[curl $server floor https]} r=$(ratio "$k" "$c")
    echo "| \`info https\` by tls_floor, the floor (not kavlo) | $(ms "$k") ms | $(ms "$c") ms |" \
      "$(jq -n "$r * 100 | round / 100") | | |"
    # kavlo's verified HTTPS info over the floor's, each median from its own pair with curl.
    k=${median[kavlo $server info https]} f=${median[floor $server floor https]} r=$(ratio "$k" "$f")
    echo "| \`info https\`, kavlo over tls_floor (the floor in the curl column) | $(ms "$k") ms |" \
      "$(ms "$f") ms | $(jq -n "$r * 100 | round / 100") | <= 1.1 | $(verdict "$r" 1.1) |"
    echo
    echo "| $server: peak memory, median | kavlo | curl | ratio | goal | |"
    echo "|---|---|---|---|---|---|"
    for row in "info http:0.8" "info https:0.55" "get http:0.8" "get https:0.55"; do
      label="$server ${row%%:*}" goal=${row##*:}
      k=${rss[kavlo $label]} c=${rss[curl $label]} r=$(ratio "$k" "$c")
      echo "| \`${row%%:*}\` | $k KiB | $c KiB | $(jq -n "$r * 100 | round / 100") | <= $goal |" \
        "$(verdict "$r" "$goal") |"
    done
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
if [[ ${BENCH_GROUPS:-1} != 0 ]]; then
  # shellcheck source=scripts/bench-groups.sh
  source scripts/bench-groups.sh "$summary"
  # shellcheck source=scripts/bench-exporter.sh
  source scripts/bench-exporter.sh "$summary"
  # shellcheck source=scripts/bench-loads.sh
  source scripts/bench-loads.sh "$summary"
fi
cat "$summary"
