# shellcheck shell=bash
# Starting and stopping kavlo-sim from the project's scripts. Sourcing it makes the scratch
# directory `work` and sets an exit trap that stops every simulator and removes `work`.
#
#   start_simulator NAME EXECUTABLE [OPTION...]
#       starts EXECUTABLE on a free port of 127.0.0.1 in the background and waits until it serves;
#       its URL is then in "$work/NAME.url" and in $sim_url. Give it --stop-after, so that it
#       stops by itself should the script be killed.
#   stop_simulators
#       ends every simulator started so far.

simulator_pids=()
sim_url=""
work=$(mktemp -d)

start_simulator() {
  local name=$1 executable=$2
  shift 2
  rm -f "$work/$name.url"
  "$executable" --port 0 --url-file "$work/$name.url" --quiet "$@" >/dev/null &
  local pid=$!
  simulator_pids+=("$pid")
  local _
  for _ in $(seq 200); do
    if [[ -s $work/$name.url ]]; then
      # shellcheck disable=SC2034 # read by the scripts that source this
      sim_url=$(cat "$work/$name.url")
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "kavlo-sim ($name) did not start" >&2
  return 1
}

stop_simulators() {
  local pid
  for pid in "${simulator_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  simulator_pids=()
}

simulator_cleanup() {
  stop_simulators
  rm -rf "$work"
}
trap simulator_cleanup EXIT
