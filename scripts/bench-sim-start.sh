#!/usr/bin/env bash
# How long `kavlo-sim --devices N --port 0` takes to be ready (its URL file written), for 1,000
# and 10,000 devices: the median of 5 starts each, in seconds.
# Usage: scripts/bench-sim-start.sh [KAVLO_SIM]   (default build/simulator/kavlo-sim)
set -euo pipefail
sim=${1:-build/simulator/kavlo-sim}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Seconds from the start until the URL file holds all N lines.
time_start() {
  local devices=$1 url_file=$work/urls start now pid
  rm -f "$url_file"
  start=$(date +%s.%N)
  "$sim" --devices "$devices" --port 0 --quiet --url-file "$url_file" --stop-after 120 \
    >/dev/null &
  pid=$!
  for ((i = 0; i < 120000; ++i)); do
    [[ -s $url_file ]] && break
    sleep 0.001
  done
  now=$(date +%s.%N)
  kill "$pid"
  wait "$pid" || true
  echo "$now - $start" | bc
}

for devices in 1000 10000; do
  for _ in 1 2 3 4 5; do
    time_start "$devices"
  done | sort -n | sed -n 3p | xargs printf '%s devices: ready after %s s (median of 5)\n' "$devices"
done
