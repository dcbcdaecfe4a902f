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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$(dirname "$0")/devices.ini" "$work"
mkdir "$work/certs"
touch "$work/certs/ca.pem" "$work/certs/other.pem"
cases=$(realpath "$(dirname "$0")/completion_cases.txt")
cd "$work" || exit 1

# offers LINE: what completing at the end of LINE offers, one whole word a line. The line is
# split as bash splits it: at blanks, and around runs of "=" and ":" (both in COMP_WORDBREAKS).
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
  # Bash replaces only what follows the last "=" or ":" of the word; keep what stands before.
  local last=${line##*[[:blank:]]}
  local head=${last%"${last##*[=:]}"}
  ((${#COMPREPLY[@]} == 0)) || printf -- "$head%s\n" "${COMPREPLY[@]}"
}

while IFS= read -r row; do
  line=${row%%^*}
  expected=${row#*=>}
  expected=${expected# }
  actual=$(offers "$line" | paste -sd' ')
  check_equal "completing '$line'" "$expected" "$actual"
done < <(grep -v '^#' "$cases")

# $KAVLO_CONFIG names the file when -c doesn't.
check_equal "device names from \$KAVLO_CONFIG" "office lab\\ rack racks web07" \
  "$(KAVLO_CONFIG=devices.ini offers "kavlo " | paste -sd' ')"
check_equal "-c wins over \$KAVLO_CONFIG" "" \
  "$(KAVLO_CONFIG=devices.ini offers "kavlo -c missing.ini " | paste -sd' ')"

check_help_offered bash offers "$kavlo" "$kavlo_sim"

finish
