#!/usr/bin/env bash
# The bash completion of kavlo and kavlo-sim, run as bash runs it: COMP_WORDS, COMP_CWORD,
# COMP_LINE and COMP_POINT set as bash sets them for a typed line, then the completion function
# called and COMPREPLY read.
# Usage: test_completion.sh KAVLO KAVLO_SIM COMPLETION_DIR
set -uo pipefail
kavlo=$(realpath "$1") kavlo_sim=$(realpath "$2") completion_dir=$(realpath "$3")
# shellcheck source=tests/install/checks.sh
source "$(dirname "$0")/checks.sh"

# shellcheck source=completion/kavlo.bash.in
source "$completion_dir/kavlo.bash"
# shellcheck source=completion/kavlo-sim.bash
source "$completion_dir/kavlo-sim.bash"

# A configuration file with two device sections, a host section, a section whose url only
# stands in another key's continued value, and a comment that looks like a section.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
INI
mkdir "$work/certs"
touch "$work/certs/ca.pem" "$work/certs/other.pem"
cd "$work" || exit 1

# offers LINE: what completing at the end of LINE offers, one offer a line. The line is split
# as bash splits it: at blanks, and around runs of "=" and ":" (both in COMP_WORDBREAKS).
offers() {
  local line=$1 word="" char i
  local -a words=()
  for ((i = 0; i < ${#line}; i++)); do
    char=${line:i:1}
    if [[ $char == [[:blank:]] ]]; then
      [[ -n $word ]] && words+=("$word")
      word=""
    elif [[ $char == [=:] ]]; then
      [[ -n $word && $word != [=:]* ]] && words+=("$word") && word=""
      word+=$char
    else
      [[ $word == [=:]* ]] && words+=("$word") && word=""
      word+=$char
    fi
  done
  words+=("$word")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  case ${words[0]} in
    kavlo) _kavlo ;;
    kavlo-sim) _kavlo_sim ;;
  esac
  ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
}

# Each row: a typed line up to the cursor, "^", then "=>" and exactly the offers expected, in
# order, blank-separated.
cases=$(
  cat <<'TABLE'
kavlo office ^ => get GET G g set SET S s info INFO I i
kavlo office g^ => get g
kavlo office S^ => SET S
kavlo http://192.0.2.10 ^ => get GET G g set SET S s info INFO I i
kavlo https://192.0.2.10:8443/kavlo.json i^ => info i
kavlo -u admin -p s3cret office s^ => set s
kavlo --pass s3cret office in^ => info
kavlo -vCu admin office I^ => INFO I
kavlo --no^ => --no-cert-warning
kavlo --ver^ => --verbose --version
kavlo --j^ => --json
kavlo --json office i^ => info i
kavlo office set 1 ^ => OFF ON SHORT_OFF SHORT_ON TOGGLE NOCHANGE IGNORED
kavlo office set 1 t^ => toggle
kavlo office set ALL SH^ => SHORT_OFF SHORT_ON
kavlo office s 1 on 3 ^ => OFF ON SHORT_OFF SHORT_ON TOGGLE NOCHANGE IGNORED
kavlo office set 1 on ^ => ALL
kavlo office set 1 on a^ => all
kavlo office set -^ => -h --help --wait --wait-timeout
kavlo office set --wait-timeout ^ => 
kavlo office set --wait-t 5 1 ^ => OFF ON SHORT_OFF SHORT_ON TOGGLE NOCHANGE IGNORED
kavlo office set --wait-timeout=5 1 on ^ => ALL
kavlo office set --wait 1 ^ => OFF ON SHORT_OFF SHORT_ON TOGGLE NOCHANGE IGNORED
kavlo office get ^ => ALL
kavlo office get --no^ => --no-header
kavlo office get -d ^ => 
kavlo office get --delim , ^ => ALL
kavlo office info ^ => 
kavlo office info -^ => -h --help
kavlo -c devices.ini ^ => office lab\ rack
kavlo --config devices.ini o^ => office
kavlo --conf=devices.ini ^ => office lab\ rack
kavlo -cdevices.ini -v ^ => office lab\ rack
kavlo -vcdevices.ini l^ => lab\ rack
kavlo -c devices.ini office ^ => get GET G g set SET S s info INFO I i
kavlo -c certs/c^ => certs/ca.pem
kavlo --config=certs/o^ => certs/other.pem
kavlo -c missing.ini ^ => 
kavlo-sim --fa^ => --fault --fault-devices --fault-method --fault-body --fault-content-type
kavlo-sim --de^ => --devices
kavlo-sim --devices ^ => 
kavlo-sim --devices=1000 --fault-devices ^ => 
kavlo-sim --devices 4 --fault-d^ => --fault-devices
kavlo-sim --fault ^ => status: not-json empty hang drip huge drop
kavlo-sim --fault=h^ => hang huge
kavlo-sim --fault-method ^ => GET POST
kavlo-sim --journal certs/c^ => certs/ca.pem
kavlo-sim --ca-out=certs/o^ => certs/other.pem
kavlo-sim --port ^ => 
kavlo-sim --quiet --t^ => --tls
TABLE
)
while IFS= read -r row; do
  line=${row%%^*}
  expected=${row#*=>}
  expected=${expected# }
  actual=$(offers "$line" | paste -sd' ')
  check_equal "completing '$line'" "$expected" "$actual"
done <<<"$cases"

# $KAVLO_CONFIG names the file when -c doesn't.
check_equal "device names from \$KAVLO_CONFIG" "office lab\\ rack" \
  "$(KAVLO_CONFIG=devices.ini offers "kavlo " | paste -sd' ')"
check_equal "-c wins over \$KAVLO_CONFIG" "" \
  "$(KAVLO_CONFIG=devices.ini offers "kavlo -c missing.ini " | paste -sd' ')"

# Every option that the programs' help names is offered, so the lists can't fall behind.
help_options() {
  "$@" | option_words | paste -sd' '
}
for level in program get set info sim; do
  case $level in
    program) help=$(help_options "$kavlo" --help) line="kavlo -" ;;
    get | set | info)
      help=$(help_options "$kavlo" office "$level" --help)
      line="kavlo office $level -"
      ;;
    sim) help=$(help_options "$kavlo_sim" --help) line="kavlo-sim -" ;;
  esac
  offered=" $(offers "$line" | paste -sd' ') "
  missing=()
  for option in $help; do
    [[ $offered == *" $option "* ]] || missing+=("$option")
  done
  if ((${#missing[@]} == 0)) && [[ -n $help ]]; then
    pass
  else
    fail "options of the $level help offered by '$line'" "help names: $help" \
      "not offered: ${missing[*]}"
  fi
done

finish
