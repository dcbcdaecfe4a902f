#!/usr/bin/env bash
# The group benchmark: `kavlo -c rack.ini GROUP get` over simulated devices next to curl making
# the same two GETs per device, as ONE `curl --parallel --parallel-max 64` process at its defaults
# (connections kept and reused; the URLs and outputs in a --config file) and, at 256 devices, as
# `xargs -P 32` of one curl per device (`-H Connection:close`: two connections, as kavlo makes
# them); for 256, 1,024 and 4,096 devices over HTTP and HTTPS (verified against the simulators'
# authority: kavlo's `cert =`, curl's --cacert). Each figure is a median over BENCH_GROUP_PAIRS
# rounds in which the clients take turns, every other round in the other order: wall time, the
# client's CPU time (user + sys from GNU time, children included) per device, and its peak
# resident memory. Then:
# the peak memory of a 10,000-device HTTP group get; `kavlo GROUP get --parallel N` for N from 16
# to 256 on 1,024 devices; and `kavlo URL get` of one device with 1,000 outputs next to curl's two
# exchanges with it (time_pair of scripts/lib/timing.sh, as the single-device figures).
#
# The clients run on CPUs 0-3 (taskset), the simulators on CPUs 4-7: eight kavlo-sim over HTTP
# with 1,250 devices each, eight over HTTPS with 512 each, and a group's members dealt out over
# them in turn, so that no simulator is busier than the client. With fewer than 8 CPUs nothing is
# pinned, the script says so, and the figures come without met/MISSED. The simulators listen on
# 14,097 consecutive ports from BENCH_GROUP_PORT (12000), below Linux's range of ephemeral ports,
# so that the clients' many connections don't run short of local ports.
#
#   bash scripts/bench-groups.sh [BUILD_DIR]  on its own: the kavlo and kavlo-sim of BUILD_DIR,
#                                             else build-bench, configured and built by the bench
#                                             preset; prints its tables
#   source scripts/bench-groups.sh SUMMARY    from scripts/bench.sh (which sets build, kavlo,
#                                             work and the helpers): appends to the file SUMMARY
#   BENCH_GROUP_PAIRS=N                       rounds per figure (default 7; 3 for a quick look)
#   BENCH_RUNS=N                              timed runs of the 1,000-output get (default 300)
#   BENCH_GROUP_PORT=N                        the simulators' first port (default 12000)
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
  # shellcheck source=scripts/lib/timing.sh
  source scripts/lib/timing.sh # time_pair, median, ratio, verdict, ms
  export KAVLO_CONFIG="" KAVLO_AUDIT_LOG=off
  group_summary=$work/groups.md
  : >"$group_summary"
  group_alone=1
else
  group_summary=$1
  group_alone=0
fi

group_pairs=${BENCH_GROUP_PAIRS:-7}
group_port=${BENCH_GROUP_PORT:-12000}
group_sizes=(256 1024 4096)
group_large=10000
group_sims=8
parallel_sizes=(16 32 64 128 256)
group_load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# The client's CPUs and the simulators', apart, so that neither takes the other's.
if (($(nproc) >= 8)); then
  group_pinned=1
  client_cpus=(taskset -c 0-3)
  printf '#!/bin/sh\nexec taskset -c 4-7 "%s" "$@"\n' "$build/simulator/kavlo-sim" \
    >"$work/kavlo-sim-pinned"
  chmod +x "$work/kavlo-sim-pinned"
  group_sim=$work/kavlo-sim-pinned
else
  group_pinned=0
  client_cpus=()
  group_sim=$build/simulator/kavlo-sim
fi
# met/MISSED, only where the clients and the simulators had CPUs of their own.
judge() {
  if ((group_pinned)); then verdict "$1" "$2"; fi
}

# One authority and certificate for every HTTPS simulator, so that one `cert =` and one --cacert
# verify them all.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Benchmark authority" -keyout "$work/rack-ca.key" -out "$work/rack-ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/rack-server.key" -out "$work/rack-server.csr" 2>/dev/null
printf 'subjectAltName = IP:127.0.0.1\n' >"$work/rack-san.ext"
openssl x509 -req -in "$work/rack-server.csr" -CA "$work/rack-ca.pem" -CAkey "$work/rack-ca.key" \
  -CAcreateserial -days 2 -extfile "$work/rack-san.ext" -out "$work/rack-server.pem" 2>/dev/null

group_sim_pids=()
http_url_files=() https_url_files=()
for ((i = 1; i <= group_sims; i++)); do
  start_simulator "rack-http-$i" "$group_sim" --devices $((group_large / group_sims)) \
    --port $((group_port + (i - 1) * group_large / group_sims)) --outputs 8 --stop-after 3600
  group_sim_pids+=("${simulator_pids[-1]}")
  http_url_files+=("$work/rack-http-$i.url")
  start_simulator "rack-https-$i" "$group_sim" --devices $((4096 / group_sims)) \
    --port $((group_port + group_large + (i - 1) * 4096 / group_sims)) --outputs 8 \
    --stop-after 3600 --tls --cert "$work/rack-server.pem" --key "$work/rack-server.key"
  group_sim_pids+=("${simulator_pids[-1]}")
  https_url_files+=("$work/rack-https-$i.url")
done
# A group's members in turn from each simulator: every simulator serves an eighth of any group.
paste -d '\n' "${http_url_files[@]}" >"$work/rack-http.urls"
paste -d '\n' "${https_url_files[@]}" >"$work/rack-https.urls"
start_simulator rack-wide "$group_sim" --port $((group_port + group_large + 4096)) --outputs 1000 \
  --stop-after 3600
wide_url=$(cat "$work/rack-wide.url")

# One group per scheme and size, its members named by their URLs; the same URLs, each twice, for
# curl.
{
  printf '[DEFAULT]\nuser = admin\npassword = admin\ncert = %s\n' "$work/rack-ca.pem"
  for scheme in http https; do
    for size in "${group_sizes[@]}" $group_large; do
      [[ $scheme == https && $size == "$group_large" ]] && continue
      printf '[%s%s]\ndevices = %s\n' "$scheme" "$size" \
        "$(head -n "$size" "$work/rack-$scheme.urls" | tr '\n' ' ')"
    done
  done
} >"$work/rack.ini"
declare -A group_command
for scheme in http https; do
  tls=""
  [[ $scheme == https ]] && tls="--cacert $work/rack-ca.pem"
  for size in "${group_sizes[@]}" $group_large; do
    [[ $scheme == https && $size == "$group_large" ]] && continue
    head -n "$size" "$work/rack-$scheme.urls" >"$work/urls-$scheme-$size"
    awk '{ for (i = 0; i < 2; i++) printf "url = \"%s\"\noutput = \"/dev/null\"\n", $0 }' \
      "$work/urls-$scheme-$size" >"$work/curl-$scheme-$size.cfg"
    group_command[kavlo $scheme $size]="$kavlo -c $work/rack.ini $scheme$size get"
    group_command[curl $scheme $size]="curl -sS -u admin:admin $tls --parallel --parallel-max 64
      -K $work/curl-$scheme-$size.cfg"
    group_command[xargs $scheme $size]="xargs -a $work/urls-$scheme-$size -P 32 -I{} curl -sS $tls
      -u admin:admin -H Connection:close -o /dev/null -o /dev/null {} {}"
  done
done

# measured NAME COMMAND: runs the words of COMMAND on the client's CPUs, its output dropped, and
# appends "NAME wall-seconds cpu-seconds peak-KiB" to the samples; stops the script if it fails.
measured() {
  local start end
  start=$EPOCHREALTIME
  # shellcheck disable=SC2086 # the command's words
  if ! "${client_cpus[@]}" /usr/bin/time -f '%U %S %M' -o "$work/group-time" $2 >/dev/null \
    2>"$work/group-stderr"; then
    echo "failed: $2" >&2
    cat "$work/group-stderr" "$work/group-time" >&2
    return 1
  fi
  end=$EPOCHREALTIME
  awk -v name="$1" -v start="$start" -v end="$end" \
    '{ print name, end - start, $1 + $2, $3 }' "$work/group-time" >>"$work/group-samples"
}
# sample_median NAME FIELD: the median of a field of NAME's samples (2 wall, 3 CPU, 4 memory).
sample_median() {
  awk -v name="$1" -v field="$2" '$1 == name { print $field }' "$work/group-samples" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
sim_cpu() { # the CPU time of every simulator so far, in clock ticks, one a line
  local pid
  for pid in "${group_sim_pids[@]}"; do awk '{ print $14 + $15 }' "/proc/$pid/stat"; done
}
: >"$work/group-samples"

# One device with 1,000 outputs: kavlo's get next to curl's two exchanges, as the single-device
# figures of scripts/bench.sh.
wide_kavlo="${client_cpus[*]} $kavlo -c $work/rack.ini $wide_url get"
wide_curl="${client_cpus[*]} curl -sS -u admin:admin -H Connection:close -o /dev/null -o /dev/null
  $wide_url $wide_url"
$wide_kavlo >/dev/null
$wide_curl
time_pair "wide get http" "$wide_kavlo" "$wide_curl"

# How many connections curl --parallel opens for its two GETs per device, and that every GET is
# answered: once, before anything is timed.
declare -A curl_connects
for scheme in http https; do
  tls=()
  [[ $scheme == https ]] && tls=(--cacert "$work/rack-ca.pem")
  curl -sS -u admin:admin "${tls[@]}" --parallel --parallel-max 64 \
    -w '%{http_code} %{num_connects}\n' -K "$work/curl-$scheme-1024.cfg" \
    >"$work/connects-$scheme" 2>/dev/null
  if [[ $(awk '$1 == 200' "$work/connects-$scheme" | wc -l) != 2048 ]]; then
    echo "curl --parallel: not every GET of the 1,024 $scheme devices answered 200" >&2
    sort "$work/connects-$scheme" | uniq -c >&2
    exit 1
  fi
  curl_connects[$scheme]=$(awk '{ n += $2 } END { print n }' "$work/connects-$scheme")
done

declare -A sim_busiest_share
for scheme in http https; do
  sim_cpu >"$work/sim-before"
  client_seconds_before=$(awk '{ n += $3 } END { print n + 0 }' "$work/group-samples")
  sizes=("${group_sizes[@]}")
  [[ $scheme == http ]] && sizes+=("$group_large")
  for size in "${sizes[@]}"; do
    # One curl per device takes some 40 ms of CPU to start, so xargs is timed at 256 devices
    # alone; the 10,000-device group is there for kavlo's memory.
    clients=(kavlo curl)
    [[ $size == 256 ]] && clients=(kavlo curl xargs)
    [[ $size == "$group_large" ]] && clients=(kavlo)
    for client in "${clients[@]}"; do # every command works before it is timed, and is warm
      measured warm-up "${group_command[$client $scheme $size]}"
    done
    for ((pair = 1; pair <= group_pairs; pair++)); do
      order=("${clients[@]}")
      ((pair % 2 == 0)) && mapfile -t order < <(printf '%s\n' "${clients[@]}" | tac)
      for client in "${order[@]}"; do
        measured "$client/$scheme/$size" "${group_command[$client $scheme $size]}"
      done
    done
  done
  # The busiest simulator's share of the CPU time next to the clients', over the rounds.
  sim_cpu >"$work/sim-after"
  busiest=$(paste "$work/sim-before" "$work/sim-after" |
    awk -v hz="$(getconf CLK_TCK)" '{ d = ($2 - $1) / hz; if (d > m) m = d } END { print m + 0 }')
  clients_total=$(awk -v before="$client_seconds_before" '{ n += $3 } END { print n - before }' \
    "$work/group-samples")
  sim_busiest_share[$scheme]="$busiest $clients_total"
done

# --parallel on 1,024 devices, the values in turn, every other round in the other order.
for scheme in http https; do
  for ((pair = 1; pair <= group_pairs; pair++)); do
    order=("${parallel_sizes[@]}")
    ((pair % 2 == 0)) && mapfile -t order < <(printf '%s\n' "${parallel_sizes[@]}" | tac)
    for n in "${order[@]}"; do
      measured "parallel$n/$scheme" "$kavlo -c $work/rack.ini --parallel $n ${scheme}1024 get"
    done
  done
done
group_load_after=$(cut -d' ' -f1-3 /proc/loadavg)

per_device() { jq -n "$1 / $2 * 1000 * 1000 | round / 1000"; } # CPU seconds, devices: ms
round2() { jq -n "$1 * 100 | round / 100"; }
{
  echo
  echo "Groups (\`scripts/bench-groups.sh\`): $group_sims kavlo-sim over HTTP with" \
    "$((group_large / group_sims)) devices each and $group_sims over HTTPS with" \
    "$((4096 / group_sims)) each, 8 outputs per device, a group's members taken from each in turn;"
  if ((group_pinned)); then
    echo "clients on CPUs 0-3, simulators on CPUs 4-7 (taskset)."
  else
    echo "FEWER THAN 8 CPUS ($(nproc)): nothing pinned, the figures are not judged against goals."
  fi
  echo "Medians of $group_pairs rounds, the clients taking turns; load average $group_load_before" \
    "at the start, $group_load_after at the end. curl --parallel opened ${curl_connects[http]}" \
    "connections over HTTP and ${curl_connects[https]} over HTTPS for the 2,048 GETs of 1,024" \
    "devices; xargs curl opens one per GET (Connection: close)."
  for scheme in http https; do
    read -r busiest total <<<"${sim_busiest_share[$scheme]}"
    echo "Over the $scheme rounds the busiest simulator used $(round2 "$busiest") s of CPU, the" \
      "clients $(round2 "$total") s."
  done
  echo
  echo "| wall time, median | kavlo GROUP get | curl --parallel-max 64 | xargs -P 32 curl |" \
    "kavlo / curl --parallel | goal | |"
  echo "|---|---|---|---|---|---|---|"
  for scheme in http https; do
    sizes=("${group_sizes[@]}")
    [[ $scheme == http ]] && sizes+=("$group_large")
    for size in "${sizes[@]}"; do
      k=$(sample_median "kavlo/$scheme/$size" 2) c="" x="" r="" goal="" met=""
      if [[ $size != "$group_large" ]]; then
        c=$(sample_median "curl/$scheme/$size" 2) r=$(round2 "$(ratio "$k" "$c")") c="$(ms "$c") ms"
      fi
      [[ $size == 256 ]] && x="$(ms "$(sample_median "xargs/$scheme/$size" 2)") ms"
      [[ $size == 1024 ]] && goal="<= 0.2" met=$(judge "$r" 0.2)
      echo "| $size devices, $scheme | $(ms "$k") ms | $c | $x | $r | $goal | $met |"
    done
  done
  echo
  echo "| client CPU per device (user + sys), median | kavlo GROUP get | curl --parallel-max 64 |" \
    "xargs -P 32 curl | goal | |"
  echo "|---|---|---|---|---|---|"
  for scheme in http https; do
    sizes=("${group_sizes[@]}")
    [[ $scheme == http ]] && sizes+=("$group_large")
    for size in "${sizes[@]}"; do
      k=$(per_device "$(sample_median "kavlo/$scheme/$size" 3)" "$size") c="" x="" goal="" met=""
      [[ $size != "$group_large" ]] &&
        c="$(per_device "$(sample_median "curl/$scheme/$size" 3)" "$size") ms"
      [[ $size == 256 ]] && x="$(per_device "$(sample_median "xargs/$scheme/$size" 3)" "$size") ms"
      [[ $scheme == https && $size == 1024 ]] && goal="<= 0.6 ms" met=$(judge "$k" 0.6)
      echo "| $size devices, $scheme | $k ms | $c | $x | $goal | $met |"
    done
  done
  echo
  echo "| peak memory, median | kavlo GROUP get | curl --parallel-max 64 |" \
    "xargs -P 32 curl (its largest process) | goal | |"
  echo "|---|---|---|---|---|---|"
  for scheme in http https; do
    sizes=("${group_sizes[@]}")
    [[ $scheme == http ]] && sizes+=("$group_large")
    for size in "${sizes[@]}"; do
      k=$(sample_median "kavlo/$scheme/$size" 4) c="" x="" goal="" met=""
      [[ $size != "$group_large" ]] && c="$(sample_median "curl/$scheme/$size" 4) KiB"
      [[ $size == 256 ]] && x="$(sample_median "xargs/$scheme/$size" 4) KiB"
      [[ $scheme == https && $size == 4096 ]] && goal="<= 24576 KiB" met=$(judge "$k" 24576)
      [[ $size == "$group_large" ]] && goal="<= 32768 KiB" met=$(judge "$k" 32768)
      echo "| $size devices, $scheme | $k KiB | $c | $x | $goal | $met |"
    done
  done
  echo
  printf '| 1,024 devices, kavlo GROUP get, median |'
  printf ' --parallel %s |' "${parallel_sizes[@]}"
  echo
  printf '|---|'
  printf -- '---|%.0s' "${parallel_sizes[@]}"
  echo
  for scheme in http https; do
    printf '| %s: wall time |' "$scheme"
    for n in "${parallel_sizes[@]}"; do
      printf ' %s ms |' "$(ms "$(sample_median "parallel$n/$scheme" 2)")"
    done
    echo
    printf '| %s: CPU per device |' "$scheme"
    for n in "${parallel_sizes[@]}"; do
      printf ' %s ms |' "$(per_device "$(sample_median "parallel$n/$scheme" 3)" 1024)"
    done
    echo
  done
  k=${median[kavlo wide get http]} c=${median[curl wide get http]} r=$(ratio "$k" "$c")
  echo
  echo "| one device with 1,000 outputs, median | kavlo get | curl, two exchanges | ratio |" \
    "goal | |"
  echo "|---|---|---|---|---|---|"
  echo "| http | $(ms "$k") ms | $(ms "$c") ms | $(round2 "$r") | <= 0.45 | $(judge "$r" 0.45) |"
} >>"$group_summary"

if ((group_alone)); then
  cat "$group_summary"
fi
