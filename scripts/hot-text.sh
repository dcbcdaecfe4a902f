#!/usr/bin/env bash
# Writes tool/startup/hot-text.generated.ld, the layout of the kavlo executable's code: the
# functions that the common commands run, first and together, so that a run maps and touches the
# code it needs instead of fault-around windows all over the executable's 4 MB; likewise their
# constants.
#
# A Release build of kavlo without the layout (build-hot-text/, with a link map) runs a set of
# commands against kavlo-sim over HTTP and HTTPS under valgrind's callgrind, which records every
# instruction that ran. Every input section of the executable's code that holds one of them goes
# into the script, those of the plain-HTTP runs first, each part in the order the linker had
# placed them: a function of our code or of the C++ runtime (both are compiled one function to a
# section), or a whole object of OpenSSL's static archives (which are not). The constants
# (.rodata) of the same files follow in a section of their own. Run it again after larger changes
# to the code that commands run, or to the version of OpenSSL linked in: a section the script
# names that no longer exists is passed over, and code it doesn't name goes after the hot part as
# before, so an old script makes a run slower, never wrong.
#
#   bash scripts/hot-text.sh              # rewrites tool/startup/hot-text.generated.ld
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
build='build-hot-text'
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVLO_BUILD_TESTS=OFF \
  -DKAVLO_BUILD_EXAMPLES=OFF -DKAVLO_BUILD_EXPORTER=OFF -DKAVLO_HOT_TEXT=OFF \
  -DKAVLO_TOOL_LINK_MAP="$PWD/$build/kavlo.map" >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target kavlo_tool kavlo-sim >/dev/null
kavlo="$PWD/$build/tool/kavlo"

source scripts/lib/simulator.sh # sets work, a scratch directory removed at exit
start_simulator http "$build/simulator/kavlo-sim" --outputs 8 --stop-after 600
start_simulator https "$build/simulator/kavlo-sim" --outputs 8 --stop-after 600 \
  --tls --ca-out "$work/ca.pem"
http=$(cat "$work/http.url") https=$(cat "$work/https.url")
printf '[DEFAULT]\ncert = %s\n\n[plain]\nurl = %s\n\n[secure]\nurl = %s\n\n[rack]\ndevices = plain, secure\n' \
  "$work/ca.pem" "$http" "$https" >"$work/kavlo.ini"

# The commands whose start-up counts: what scripts and the benchmarks run most. Those over plain
# HTTP come first, and so does their code in the script: a run without TLS then touches only the
# front of it.
plain_runs=("$http info" "$http get" "$http get 1 3" "$http set 1 on 2 off" "--json $http get")
tls_runs=(
  "$https info" "$https get" "$https get 2" "$https set 2 toggle" "--json $https info"
  "-C $https info" "-C $https get" "rack get"
)
n=0
for run in "${plain_runs[@]}" "${tls_runs[@]}"; do
  n=$((n + 1))
  kind=tls
  ((n <= ${#plain_runs[@]})) && kind=plain
  # shellcheck disable=SC2086 # the command's words
  valgrind --tool=callgrind --dump-instr=yes --callgrind-out-file="$work/$kind.$n.cg" \
    "$kavlo" -c "$work/kavlo.ini" -u admin -p admin $run >/dev/null 2>"$work/run.$n.log" || {
    echo "hot-text: 'kavlo $run' failed:" >&2
    cat "$work/run.$n.log" >&2
    exit 1
  }
done

# Numbers as callgrind and the map write them: 0x-prefixed hexadecimal, or decimal (POSIX awk has
# no strtonum).
number='
  function number(text,   value, i, digit) {
    if (text !~ /^0x/) return text + 0
    value = 0
    for (i = 3; i <= length(text); i++) {
      digit = index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
      value = value * 16 + digit
    }
    return value
  }'
# The addresses of every instruction that ran in the executable itself, in order, once each
# (callgrind writes them relative to the object's link address: the map's addresses).
ran() { # callgrind's files
  awk "$number"'
  function position(token) {
    if (token == "*") return address
    if (token ~ /^[+-]/) return address + (substr(token, 1, 1) == "-" ? -1 : 1) * number(substr(token, 2))
    return number(token)
  }
  /^ob=/ {
    id = $1; sub(/^ob=/, "", id)
    if (NF > 1) { name = $0; sub(/^ob=\([0-9]+\) /, "", name); objects[id] = name }
    in_kavlo = objects[id] ~ /\/tool\/kavlo$/
    next
  }
  /^c?ob=\([0-9]+\) / { id = $1; sub(/^c?ob=/, "", id); name = $0; sub(/^c?ob=\([0-9]+\) /, "", name); objects[id] = name; next }
  /^([0-9]|\+|-|\*)/ { address = position($1); if (in_kavlo) print address }
' "$@" | sort -n -u
}
ran "$work"/plain.*.cg >"$work/ran-plain.txt"
ran "$work"/*.cg >"$work/ran-all.txt"

# The map's input sections of code, each with its address, size and file, and among them those
# that hold an instruction that ran, as linker script patterns: first those that a plain run
# ran, then those that only the TLS runs did.
awk -v plain="$work/ran-plain.txt" -v all="$work/ran-all.txt" -v code="$work/code.txt" \
  -v constants="$work/constants.txt" "$number"'
  function load(file, list,   line, count) {
    while ((getline line < file) > 0) list[++count] = line + 0
    return count
  }
  # Marks with `tier` each section not marked yet that holds one of the addresses. Sections and
  # addresses are both in address order: one walk pairs them.
  function mark(list, count, tier,   i, j) {
    j = 1
    for (i = 1; i <= n; i++) {
      while (j <= count && list[j] < sections[i]) j++
      if (j <= count && list[j] < ends[i] && !(i in tiers)) tiers[i] = tier
    }
  }
  function pattern(file,   member, archive) {
    if (match(file, /\(.*\)$/)) {
      member = substr(file, RSTART + 1, RLENGTH - 2); archive = substr(file, 1, RSTART - 1)
      sub(/.*\//, "", archive)
      return "*" archive ":" member
    }
    sub(/.*\//, "", file)
    return "*" file
  }
  /^\.text/ { in_text = 1; next }
  /^\.[^ ]/ && !/^\.text/ { in_text = 0 }
  !in_text { next }
  /^ \.text[^ ]*$/ { pending = $1; next }
  {
    if ($1 ~ /^\.text/ && $2 ~ /^0x/ && $3 ~ /^0x/) { section = $1; start = $2; size = $3; file = $4 }
    else if (pending != "" && $1 ~ /^0x/ && $2 ~ /^0x/) { section = pending; start = $1; size = $2; file = $3 }
    else { pending = ""; next }
    pending = ""
    first = number(start); end = first + number(size)
    if (end == first) next
    sections[++n] = first; ends[n] = end; names[n] = section; files[n] = file
  }
  END {
    plain_count = load(plain, plain_list)
    all_count = load(all, all_list)
    mark(plain_list, plain_count, 1)
    mark(all_list, all_count, 2)
    for (tier = 1; tier <= 2; tier++)
      for (i = 1; i <= n; i++)
        if (tiers[i] == tier) {
          print "    " pattern(files[i]) "(" names[i] ")" > code
          # The constants of a file whose code runs, in the order its code first comes.
          if (!(pattern(files[i]) in constant)) {
            constant[pattern(files[i])] = 1
            print "    " pattern(files[i]) "(.rodata .rodata.*)" > constants
          }
        }
  }
' "$build/kavlo.map"

{
  cat <<'EOF'
/* Generated by scripts/hot-text.sh, not edited by hand: run the script again to rewrite it. */
/* The kavlo executable's code that its common commands run, and the constants of the files that
   code comes from, first and together, from a profile of those commands (see the script). Given
   to the linker with -T, it adds an output section before .text and one after .rodata to the
   default linker script. */
SECTIONS
{
  .text.hot :
  {
EOF
  cat "$work/code.txt"
  cat <<'EOF'
  }
}
INSERT BEFORE .text;

SECTIONS
{
  .rodata.hot :
  {
EOF
  cat "$work/constants.txt"
  cat <<'EOF'
  }
}
INSERT AFTER .rodata;
EOF
} >tool/startup/hot-text.generated.ld
echo "tool/startup/hot-text.generated.ld: $(wc -l <"$work/code.txt") sections of code," \
  "the constants of $(wc -l <"$work/constants.txt") files" >&2
