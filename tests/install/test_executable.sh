#!/usr/bin/env bash
# How the kavlo executable is built to start fast: position-independent, loading the C library
# alone (OpenSSL, the C++ runtime and the two functions it wants of libm are linked in), and,
# when asked, with the code its common runs execute first, in the section .text.hot.
#
#   test_executable.sh KAVLO HOT_TEXT(ON|OFF)
set -euo pipefail
kavlo=$1 hot_text=$2
failures=0
check() { # what, expected, actual
  if [[ "$2" == "$3" ]]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: expected '$2', got '$3'" >&2
    failures=$((failures + 1))
  fi
}

check "an ELF shared object (a position-independent executable)" "DYN" \
  "$(readelf -h "$kavlo" | awk '$1 == "Type:" { print $2 }')"
check "flagged as PIE" "yes" \
  "$(readelf -d "$kavlo" | grep -q 'FLAGS_1.*PIE' && echo yes || echo no)"
needed=$(readelf -d "$kavlo" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ')
check "loads the C library" "yes" "$(grep -qw 'libc\.so\.6' <<<"$needed" && echo yes || echo no)"
check "loads neither libm nor the C++ runtime nor OpenSSL" "" \
  "$(tr ' ' '\n' <<<"$needed" | grep -E '^lib(m|stdc\+\+|gcc_s|ssl|crypto)\.so' | paste -sd' ')"
if [[ $hot_text == ON ]]; then
  check "the code of common runs comes first" ".text.hot .text" \
    "$(readelf -SW "$kavlo" | awk '$2 ~ /^\.text/ { print $2 }' | paste -sd' ')"
fi
((failures == 0))
