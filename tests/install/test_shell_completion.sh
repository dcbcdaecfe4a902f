#!/usr/bin/env bash
# The zsh or fish completion of kavlo and kavlo-sim, run by the real shell: zsh completes a typed line on a
# pseudo-terminal after compinit has found _kavlo and _kavlo-sim through fpath (zsh_offers.zsh);
# fish answers `complete -C LINE` after reading kavlo.fish and kavlo-sim.fish. Neither reads a configuration of the user's: both
# run without one, with HOME and the XDG directories in a scratch directory.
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

# The configuration file of the bash completion's test: two device sections, a group, a host
# section with only credentials, a section whose url only stands in another key's continued
# value, and a comment that looks like a section.
cat >"$work/devices.ini" <<'INI'
# [commented]
[DEFAULT]
user = reader

[office]
url = https://192.0.2.10
notes = first line
  url = this line continues notes

[192.0.2.10]
password = office-secret

[lab rack]
URL: http://192.0.2.20:8080

[spare]
notes = a spare device
    url = continued too

[racks]
devices = office, lab rack
INI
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

# Each row: a typed line up to the cursor, "^", then "=>" and exactly the words expected, in any
# order, blank-separated.
cases=$(
  cat <<'TABLE'
kavlo office ^ => get GET G g set SET S s info INFO I i
kavlo office g^ => get g
kavlo office S^ => SET S
kavlo http://192.0.2.10 ^ => get GET G g set SET S s info INFO I i
kavlo -u admin -p s3cret office s^ => set s
kavlo --pass s3cret office in^ => info
kavlo -vCu admin office I^ => INFO I
kavlo --no^ => --no-cert-warning
kavlo --ver^ => --verbose --version
kavlo --j^ => --json
kavlo --json office i^ => info i
kavlo office --json g^ => get g
kavlo office set 1 ^ => OFF ON SHORT_OFF SHORT_ON TOGGLE NOCHANGE IGNORED
kavlo office set 1 t^ => toggle
kavlo office set ALL SH^ => SHORT_OFF SHORT_ON
kavlo office s 1 on 3 ^ => OFF ON SHORT_OFF SHORT_ON TOGGLE NOCHANGE IGNORED
kavlo office set 1 on ^ => ALL
kavlo office set 1 on a^ => all
kavlo office set -^ => -h --help --wait --wait-timeout
kavlo office set --w^ => --wait --wait-timeout
kavlo office set --wait 1 ^ => OFF ON SHORT_OFF SHORT_ON TOGGLE NOCHANGE IGNORED
kavlo office set --wait-timeout ^ => 
kavlo office set --wait-timeout 5 ^ => ALL
kavlo office set --wait-t 5 1 ^ => OFF ON SHORT_OFF SHORT_ON TOGGLE NOCHANGE IGNORED
kavlo office set --wait-timeout=5 1 ^ => OFF ON SHORT_OFF SHORT_ON TOGGLE NOCHANGE IGNORED
kavlo office set 1 on --wait --wait-timeout 9 ^ => ALL
kavlo office get ^ => ALL
kavlo office get -^ => -h --help -d --delimiter --no-header --action-int
kavlo office get --no^ => --no-header
kavlo office get -d ^ => 
kavlo office get --delim , ^ => ALL
kavlo office info ^ => 
kavlo office info -^ => -h --help
kavlo -c devices.ini ^ => office lab\ rack racks
kavlo --config devices.ini o^ => office
kavlo --conf=devices.ini ^ => office lab\ rack racks
kavlo -cdevices.ini -v ^ => office lab\ rack racks
kavlo -vcdevices.ini l^ => lab\ rack
kavlo -c devices.ini office ^ => get GET G g set SET S s info INFO I i
kavlo -c certs/c^ => certs/ca.pem
kavlo --config=certs/o^ => --config=certs/other.pem
kavlo -c missing.ini ^ => 
kavlo-sim --fa^ => --fault --fault-devices --fault-method --fault-body --fault-content-type
kavlo-sim --de^ => --devices
kavlo-sim --devices ^ => 
kavlo-sim --devices=1000 --fault-devices ^ => 
kavlo-sim --devices 4 --fault-d^ => --fault-devices
kavlo-sim --fault ^ => status: not-json empty hang drip huge drop
kavlo-sim --fault=h^ => --fault=hang --fault=huge
kavlo-sim --fault-method ^ => GET POST
kavlo-sim --journal certs/c^ => certs/ca.pem
kavlo-sim --ca-out=certs/o^ => --ca-out=certs/other.pem
kavlo-sim --port ^ => 
kavlo-sim --quiet --t^ => --tls
TABLE
)
while IFS= read -r row; do
  line=${row%%^*}
  expected=${row#*=>}
  expected=$(sort_words <<<"${expected# }")
  check_equal "$shell_name: completing '$line'" "$expected" "$(offers "$line")"
done <<<"$cases"

# $KAVLO_CONFIG names the file when -c doesn't.
check_equal "$shell_name: device names from \$KAVLO_CONFIG" "lab\\ rack office racks" \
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

# Every option that the programs' help names is offered, so the lists can't fall behind.
for level in program get set info sim; do
  case $level in
    program) help=$("$kavlo" --help | option_words) line="kavlo -" ;;
    sim) help=$("$kavlo_sim" --help | option_words) line="kavlo-sim -" ;;
    *) help=$("$kavlo" office "$level" --help | option_words) line="kavlo office $level -" ;;
  esac
  offered=" $(offers "$line") "
  missing=()
  for option in $help; do
    [[ $offered == *" $option "* ]] || missing+=("$option")
  done
  if ((${#missing[@]} == 0)) && [[ -n $help ]]; then
    pass
  else
    fail "$shell_name: options of the $level help offered by '$line'" \
      "help names: $(paste -sd' ' <<<"$help")" "not offered: ${missing[*]}"
  fi
done

finish
