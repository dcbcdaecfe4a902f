#!/usr/bin/env bash
# Installs what is missing, builds the tool and the simulator, starts kavlo-sim on a free port and
# runs the tool against it: info, get, set 1 toggle, get. Stops the simulator at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
build=${KAVLO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target kavlo_tool kavlo-sim

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/simulator/kavlo-sim" --port 0 --outputs 4 --name "Demo rack" --serial KV-DEMO-0001 \
  --url-file "$work/url" --stop-after 120 --quiet >/dev/null &
sim_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/url" ]] && break
  sleep 0.05
done
url=$(cat "$work/url")

kavlo=("$build/tool/kavlo" -u admin -p admin "$url")
step() {
  printf '\n$ kavlo %s\n' "$*"
  "${kavlo[@]}" "$@"
}
echo "kavlo-sim serves a device at $url"
step info
step get
step set 1 toggle
step get
