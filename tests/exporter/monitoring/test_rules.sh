#!/usr/bin/env bash
# The alert rules under promtool, in a directory of their own with alerts_test.yml:
#   test_rules.sh PROMTOOL RULES pass     the unit tests of alerts_test.yml pass;
#   test_rules.sh PROMTOOL RULES broken   they fail for every broken copy of RULES that the table
#                                         below makes, so that they notice each such change.
set -uo pipefail
promtool=$1 rules=$2 mode=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/install/checks.sh
source "$here/../../install/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/alerts_test.yml" "$work/"

if [[ $mode == pass ]]; then
  cp "$rules" "$work/kavlo.rules.yml"
  if output=$("$promtool" test rules "$work/alerts_test.yml" 2>&1); then
    pass
  else
    fail "promtool test rules passes" "$output"
  fi
  finish
  exit
fi

# What each broken copy changes (a sed expression), one a line, and why the tests must notice.
mutations=(
  's/vector\(2000\)/vector(2101)/'                  # a higher load threshold
  's/kavlo_output_load_watts$/kavlo_output_load/'   # a misspelt metric
  's/>= on\(\)/> on()/'                             # a load at the threshold no longer counts
  's/expr: kavlo_up == 0/expr: kavlo_device_up == 0/' # another metric's name
  '0,/for: 5m/s//for: 2m/'                          # the device down alert waits less
  's/up\{job="kavlo"\} == 0/up == 0/'               # every job's targets
  's/reason="busy"/reason=~".+"/'                   # every reason of refusal
  's/resets\(kavlo_output_energy_joules_total/resets(kavlo_device_energy_joules_total/'
  's/\[1h\]/[2h]/g'                                 # decreases remembered longer
)
for mutation in "${mutations[@]}"; do
  sed -E "$mutation" "$rules" >"$work/kavlo.rules.yml"
  if cmp -s "$rules" "$work/kavlo.rules.yml"; then
    fail "the broken copy differs from the rules: '$mutation'" \
      "the expression matches nothing in $rules; make it match the rules again"
    continue
  fi
  # A copy promtool can't load would fail for the wrong reason.
  if ! output=$("$promtool" check rules "$work/kavlo.rules.yml" 2>&1); then
    fail "the broken copy still loads: '$mutation'" "$output"
    continue
  fi
  if output=$("$promtool" test rules "$work/alerts_test.yml" 2>&1); then
    fail "promtool test rules fails for the broken copy '$mutation'" "$output"
  else
    pass
  fi
done
finish
