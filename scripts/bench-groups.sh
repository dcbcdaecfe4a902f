#!/usr/bin/env bash
# The group benchmark, sourced by scripts/bench.sh (it sets build, kavlo, work and the simulator
# helper): `kavlo GROUP get` over simulated devices, next to what a user would write instead,
# xargs -P 32 of single kavlo runs and of curl making the same two exchanges per device, over HTTP
# and HTTPS; then how wall time and peak memory grow from 16 to 256 to 1,024 devices.
# Appends its tables to the summary file named by $1.
# shellcheck disable=SC2154 # build, kavlo and work: set by scripts/bench.sh

group_runs=${BENCH_GROUP_RUNS:-10}
group_sizes=(16 256 1024)

start_simulator rack-http "$build/simulator/kavlo-sim" --devices 1024 --outputs 8 \
  --stop-after 1800
start_simulator rack-https "$build/simulator/kavlo-sim" --devices 1024 --outputs 8 \
  --stop-after 1800 --tls --ca-out "$work/rack-ca.pem"

# One group per size and scheme, its members named by their URLs.
{
  printf '[DEFAULT]\nuser = admin\npassword = admin\ncert = %s\n' "$work/rack-ca.pem"
  for scheme in http https; do
    for size in "${group_sizes[@]}"; do
      printf '[%s%s]\ndevices = %s\n' "$scheme" "$size" \
        "$(head -n "$size" "$work/rack-$scheme.url" | tr '\n' ' ')"
    done
  done
} >"$work/rack.ini"
for scheme in http https; do
  head -n 256 "$work/rack-$scheme.url" >"$work/urls-$scheme-256"
done

group_get() { echo "$kavlo -c $work/rack.ini $1 get"; }
# What a user writes instead: one process per device, 32 at a time.
xargs_kavlo() {
  echo "xargs -a $work/urls-$1-256 -P 32 -I{} $kavlo -c $work/rack.ini {} get"
}
xargs_curl() {
  local tls=""
  [[ $1 == https ]] && tls="--cacert $work/rack-ca.pem"
  echo "xargs -a $work/urls-$1-256 -P 32 -I{} curl -sS $tls -u admin:admin" \
    "-H Connection:close -o /dev/null -o /dev/null {} {}"
}

declare -A group_median
time_three() { # label, commands
  local label=$1
  shift
  hyperfine --style none --warmup 1 --runs "$group_runs" --export-json "$work/group-$label.json" \
    -n kavlo "$1" -n xargs-kavlo "$2" -n xargs-curl "$3" >&2
  local name
  for name in kavlo xargs-kavlo xargs-curl; do
    group_median[$name $label]=$(jq ".results[] | select(.command == \"$name\") | .median" \
      "$work/group-$label.json")
  done
}

for scheme in http https; do
  # Every command must work before it is timed: the very line that is timed, run as it is.
  # shellcheck disable=SC2091
  $(group_get "${scheme}256") >/dev/null
  time_three "$scheme" "$(group_get "${scheme}256")" "$(xargs_kavlo "$scheme") >/dev/null" \
    "$(xargs_curl "$scheme")"
done

declare -A size_median size_rss
for size in "${group_sizes[@]}"; do
  hyperfine -N --style none --warmup 1 --runs "$group_runs" \
    --export-json "$work/size-$size.json" "$(group_get "https$size")" >&2
  size_median[$size]=$(jq '.results[0].median' "$work/size-$size.json")
  samples=()
  for _ in 1 2 3 4 5; do
    # shellcheck disable=SC2046 # the command's words
    /usr/bin/time -f %M -o "$work/rss" $(group_get "https$size") >/dev/null
    samples+=("$(cat "$work/rss")")
  done
  size_rss[$size]=$(printf '%s\n' "${samples[@]}" | sort -n | sed -n 3p)
done

{
  echo
  echo "Groups: kavlo-sim --devices 1024 with 8 outputs each; \`kavlo GROUP get\` over 256 devices"
  echo "against \`xargs -P 32\` of single kavlo runs and of curl making the same two exchanges."
  echo
  echo "| 256 devices, median | kavlo GROUP get | xargs -P 32 kavlo | xargs -P 32 curl | ratio to curl | goal | |"
  echo "|---|---|---|---|---|---|---|"
  for row in "http:0.2" "https:0.4"; do
    label=${row%%:*} goal=${row##*:}
    k=${group_median[kavlo $label]} x=${group_median[xargs-kavlo $label]}
    c=${group_median[xargs-curl $label]} r=$(ratio "$k" "$c")
    echo "| $label | $(ms "$k") ms | $(ms "$x") ms | $(ms "$c") ms |" \
      "$(jq -n "$r * 100 | round / 100") | <= $goal | $(verdict "$r" "$goal") |"
  done
  echo
  echo "| HTTPS group get | wall time, median | per device | peak memory | goal |"
  echo "|---|---|---|---|---|"
  for size in "${group_sizes[@]}"; do
    t=${size_median[$size]}
    per=$(jq -n "$t / $size * 1000 * 1000 | round / 1000")
    goal=""
    [[ $size == 1024 ]] && goal="<= 65536 KiB: $(verdict "${size_rss[$size]}" 65536)"
    echo "| $size devices | $(ms "$t") ms | $per ms | ${size_rss[$size]} KiB | $goal |"
  done
  small=$(jq -n "${size_median[256]} / 256") large=$(jq -n "${size_median[1024]} / 1024")
  echo
  echo "Time per device at 1,024 over that at 256: $(jq -n "$large / $small * 100 | round / 100")" \
    "(goal: at most 1, growth no faster than linear: $(verdict "$large / $small" 1.1))."
} >>"$1"
