# shellcheck shell=bash
# Counting checks for the shell tests of this directory: each `pass`/`fail` is one check, and
# `finish` prints the tally and ends with status 1 when any failed.

checks_passed=0
checks_failed=0

pass() {
  ((checks_passed++)) || true
}

# fail WHAT DETAILS...: one failed check, with what was expected and what came.
fail() {
  ((checks_failed++)) || true
  printf 'FAILED: %s\n' "$1" >&2
  shift
  local line
  for line; do
    printf '    %s\n' "$line" >&2
  done
}

# check_equal WHAT EXPECTED ACTUAL
check_equal() {
  if [[ $2 == "$3" ]]; then
    pass
  else
    fail "$1" "expected: $2" "actual:   $3"
  fi
}

finish() {
  echo "$checks_passed passed, $checks_failed failed"
  ((checks_failed == 0))
}

# option_words: the options (-x, --long-name) that a help text read on standard input names.
option_words() {
  grep -oE '(^|[^A-Za-z0-9-])--?[A-Za-z][A-Za-z-]*' | sed -E 's/^[^-]+//; s/-+$//' | sort -u
}

# check_help_offered SHELL OFFERS KAVLO KAVLO_SIM: every option that the programs' help names
# (kavlo's, each command's, kavlo-sim's) is offered after "-", so the completion's lists can't
# fall behind. OFFERS is a function that prints the words offered at the end of a line.
check_help_offered() {
  local shell=$1 offers=$2 kavlo=$3 kavlo_sim=$4 level help line offered option
  local -a missing
  for level in program get set info sim; do
    case $level in
      program) help=$("$kavlo" --help | option_words) line="kavlo -" ;;
      sim) help=$("$kavlo_sim" --help | option_words) line="kavlo-sim -" ;;
      *) help=$("$kavlo" office "$level" --help | option_words) line="kavlo office $level -" ;;
    esac
    offered=" $("$offers" "$line" | paste -sd' ') "
    missing=()
    for option in $help; do
      [[ $offered == *" $option "* ]] || missing+=("$option")
    done
    if ((${#missing[@]} == 0)) && [[ -n $help ]]; then
      pass
    else
      fail "$shell: options of the $level help offered by '$line'" \
        "help names: $(paste -sd' ' <<<"$help")" "not offered: ${missing[*]}"
    fi
  done
}
