#!/usr/bin/env bash
# How the kavlo executable is built to start fast: position-independent, with the C++ runtime and
# the two functions it wants of libm linked in, and, when asked, with the code its common runs
# execute first, in the section .text.hot. OpenSSL is the system's shared libssl and libcrypto,
# so that security updates reach kavlo, unless the build links it in (KAVLO_STATIC_OPENSSL).
#
#   test_executable.sh KAVLO HOT_TEXT(ON|OFF) OPENSSL(shared|static)
set -euo pipefail
kavlo=$1 hot_text=$2 openssl=$3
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
# Read once: `readelf | grep -q` fails under pipefail whenever grep leaves before readelf ends.
dynamic=$(readelf -d "$kavlo")
check "flagged as PIE" "yes" "$(grep -q 'FLAGS_1.*PIE' <<<"$dynamic" && echo yes || echo no)"
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | paste -sd' ')
check "loads the C library" "yes" "$(grep -qw 'libc\.so\.6' <<<"$needed" && echo yes || echo no)"
check "loads neither libm nor the C++ runtime" "" \
  "$(tr ' ' '\n' <<<"$needed" | grep -E '^lib(m|stdc\+\+|gcc_s)\.so' | paste -sd' ')"

# OpenSSL's entry points: imported from the shared libraries, or defined in the executable.
# The awk programs of this file read their input to its end: one that stopped at its first match
# would leave the program before it to die of SIGPIPE, which pipefail reports as a failure.
imported() { # symbol: "UND" when kavlo takes it from a shared library
  readelf -W --dyn-syms "$kavlo" |
    awk -v name="$1" '!found && ($8 == name || $8 ~ "^" name "@") { print $7; found = 1 }'
}
if [[ $openssl == shared ]]; then
  check "loads libssl and libcrypto" "libcrypto libssl" \
    "$(tr ' ' '\n' <<<"$needed" | sed -nE 's/^(libssl|libcrypto)\.so\..*/\1/p' | sort | paste -sd' ')"
  check "takes SSL_CTX_new from the shared libssl" "UND" "$(imported SSL_CTX_new)"
  check "takes ERR_get_error from the shared libcrypto" "UND" "$(imported ERR_get_error)"
  # The libraries the loader finds are the system's, where its updates land.
  for library in libssl libcrypto; do
    path=$(ldd "$kavlo" | awk -v name="$library" 'index($1, name ".so.") == 1 { print $3 }')
    system=$(/sbin/ldconfig -p |
      awk -v name="$library" '!found && index($1, name ".so.") == 1 { print $NF; found = 1 }')
    check "$library is the system's" "$(realpath -e "$system" 2>/dev/null)" \
      "$(realpath -e "$path" 2>/dev/null)"
  done
else
  check "loads no OpenSSL" "" \
    "$(tr ' ' '\n' <<<"$needed" | grep -E '^lib(ssl|crypto)\.so' | paste -sd' ')"
  check "holds its own SSL_CTX_new and ERR_get_error" "" "$(imported SSL_CTX_new)$(imported ERR_get_error)"
fi
if [[ $hot_text == ON ]]; then
  check "the code of common runs comes first" ".text.hot .text" \
    "$(readelf -SW "$kavlo" | awk '$2 ~ /^\.text/ { print $2 }' | paste -sd' ')"
fi
((failures == 0))
