#!/usr/bin/env bash
# Checks the names of a build's tests, as `ctest -N` lists them: each starts with its part and a
# dot (library., config., cmdline., tool., simulator., exporter., install., fuzz.), so that
# `ctest -R '^tool\.'` runs one part, and holds only letters, digits, '_', '.' and '/', so that
# it is the same in every build (a parameterised case is named by its suite's name generator,
# never by its parameter's bytes). Each name once. Runs no test.
#
#   bash scripts/check-test-names.sh [BUILD_DIR]   # default: build/, or $KAVLO_BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-${KAVLO_BUILD_DIR:-build}}
parts='library|config|cmdline|tool|simulator|exporter|install|fuzz'
names=$(ctest --test-dir "$build" -N | sed -nE 's/^ *Test +#[0-9]+: //p')
if [[ -z $names ]]; then
  echo "check-test-names: no tests in $build" >&2
  exit 1
fi
indent() { while IFS= read -r line; do printf '  %s\n' "$line"; done; }
status=0
if bad=$(grep -vE "^($parts)\.[A-Za-z0-9_]+([./][A-Za-z0-9_]+)*\$" <<<"$names"); then
  echo "check-test-names: not named <part>.<name> with letters, digits, '_', '.' and '/' only:" >&2
  indent <<<"$bad" >&2
  status=1
fi
if twice=$(sort <<<"$names" | uniq -d | grep .); then
  echo "check-test-names: named twice:" >&2
  indent <<<"$twice" >&2
  status=1
fi
if ((status == 0)); then
  echo "check-test-names: $(wc -l <<<"$names") names checked"
fi
exit "$status"
