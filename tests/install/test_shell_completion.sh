#!/usr/bin/env bash
# The zsh or fish completion of kavlo and kavlo-sim, run by the real shell: zsh completes a typed
# line on a pseudo-terminal after compinit has found _kavlo and _kavlo-sim through fpath
# (zsh_offers.zsh); fish answers `complete -C LINE` after reading kavlo.fish and kavlo-sim.fish.
# Neither reads a configuration of the user's: both run without one, with HOME and the XDG
# directories in a scratch directory.
# Usage: test_shell_completion.sh zsh|fish SHELL KAVLO KAVLO_SIM COMPLETION_DIR
set -uo pipefail
shell_name=$1 shell=$2 kavlo=$(realpath "$3") kavlo_sim=$(realpath "$4")
completion_dir=$(realpath "$5")
here=$(dirname "$(realpath "$0")")
# shellcheck source=tests/install/checks.sh
source "$here/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache ZDOTDIR=$work/home
mkdir -p "$HOME"
unset KAVLO_CONFIG XDG_DATA_DIRS

cp "$here/devices.ini" "$work"
mkdir "$work/certs"
touch "$work/certs/ca.pem" "$work/certs/other.pem"
cd "$work" || exit 1

# raw_offers LINE: what the shell offers at the end of LINE, one whole word a line, with its
# description after a tab where the shell has one.
case $shell_name in
  zsh)
    raw_offers() {
      "$shell" -f "$here/zsh_offers.zsh" "$completion_dir" "$1"
    }
    ;;
  fish)
    raw_offers() {
      "$shell" --no-config -c 'source $argv[2]; and source $argv[3]; and complete -C $argv[1]' \
        "$1" "$completion_dir/kavlo.fish" "$completion_dir/kavlo-sim.fish"
    }
    ;;
  *)
    echo "unknown shell: $shell_name" >&2
    exit 2
    ;;
esac

# sort_words: the blank-separated words on standard input, sorted; "\ " stays inside a word.
sort_words() {
  sed 's/\\ /\x01/g' | tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort | paste -sd' ' |
    sed 's/\x01/\\ /g'
}

# offers LINE: the words offered, sorted, blank-separated; a blank inside a word as "\ ", as
# zsh quotes it (fish quotes on insertion only).
offers() {
  raw_offers "$1" | cut -f1 | sed 's/\([^\\]\) /\1\\ /g' | paste -sd' ' | sort_words
}

while IFS= read -r row; do
  line=${row%%^*}
  expected=${row#*=>}
  expected=$(sort_words <<<"${expected# }")
  check_equal "$shell_name: completing '$line'" "$expected" "$(offers "$line")"
done < <(grep -v '^#' "$here/completion_cases.txt")

# $KAVLO_CONFIG names the file when -c doesn't.
check_equal "$shell_name: device names from \$KAVLO_CONFIG" "lab\\ rack office racks web07" \
  "$(KAVLO_CONFIG=devices.ini offers "kavlo ")"
check_equal "$shell_name: -c wins over \$KAVLO_CONFIG" "" \
  "$(KAVLO_CONFIG=devices.ini offers "kavlo -c missing.ini ")"

# The options that the other shells explain carry their explanation here too.
for row in "kavlo --js|--json|print results as JSON" \
  "kavlo office set --wai|--wait|confirm that the outputs switched" \
  "kavlo-sim --tl|--tls|serve HTTPS"; do
  IFS='|' read -r line option description <<<"$row"
  offered=$(raw_offers "$line")
  if grep -q -- "^$option[[:space:]].*$description" <<<"$offered"; then
    pass
  else
    fail "$shell_name: '$line' explains $option as '$description'" "$offered"
  fi
done

check_help_offered "$shell_name" offers "$kavlo" "$kavlo_sim"

finish
