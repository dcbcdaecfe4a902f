#!/usr/bin/env bash
# Installs what is missing, builds the tool and the simulator, starts kavlo-sim on a free port and
# runs the tool against it: info, get, set 1 toggle, get. Stops the simulator at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
build=${KAVLO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target kavlo_tool kavlo-sim

source scripts/lib/simulator.sh # sets work, a scratch directory removed at exit

start_simulator demo "$build/simulator/kavlo-sim" --outputs 4 --name "Demo rack" \
  --serial KV-DEMO-0001 --stop-after 120
url=$sim_url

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
