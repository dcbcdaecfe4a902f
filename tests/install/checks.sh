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
