#!/usr/bin/env bash
# Builds Kavlo as a distribution would, installs it into temporary prefixes and checks what a user
# gets there:
#   - the files in their places, the programs running, the man pages rendering;
#   - examples/consumer, a CMake project of its own, built with find_package(kavlo) against the
#     installed tree, then run against kavlo-sim: it reads and switches outputs;
#   - the same program built with `pkg-config --cflags --libs kavlo` alone;
#   - a shared library build: soname, link names, programs and consumer that find it;
#   - the Debian packages from `cpack -G DEB`: contents, dependencies (from dpkg-shlibdeps, the
#     system's OpenSSL among them), none from a build for /usr/local, and
#     `dpkg -i` into a private root, where `man kavlo` then works and the consumer builds again.
# Nothing outside the build directory and a temporary directory changes.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD

bash scripts/setup-deps.sh

build=$(realpath -m "${KAVLO_INSTALL_BUILD_DIR:-build-install}")
jobs=$(nproc)
source scripts/lib/simulator.sh # sets work, a scratch directory removed at exit

checks_passed=0
checks_failed=0
section() { printf '\n== %s\n' "$*"; }
pass() { ((checks_passed++)) || true; }
fail() {
  ((checks_failed++)) || true
  printf 'FAILED: %s\n' "$1" >&2
  shift
  local line
  for line; do printf '    %s\n' "$line" >&2; done
}
# check WHAT COMMAND...: one check, passed when COMMAND succeeds.
check() {
  local what=$1
  shift
  local output
  if output=$("$@" 2>&1); then pass; else fail "$what" "$ $*" "$output"; fi
}
check_equal() {
  if [[ $2 == "$3" ]]; then pass; else fail "$1" "expected: $2" "actual:   $3"; fi
}

# ---------------------------------------------------------------------------------------------
# A simulated device for the consumer programs: a fresh one for each run, so that each run
# starts from the simulator's first state. It stops by itself, should this script be killed.

# The simulator's outputs start with odd IDs on and even ones off, all with the action NOCHANGE.
expected_switch=$(printf '%s\n' before: '1 1 NOCHANGE' '2 0 NOCHANGE' '3 1 NOCHANGE' \
  '4 0 NOCHANGE' after: '1 0 OFF' '2 1 ON' '3 1 NOCHANGE' '4 0 NOCHANGE')

# check_switch WHAT PROGRAM KAVLO_SIM: PROGRAM switches output 1 off and 2 on, and reads back.
check_switch() {
  local what=$1 program=$2 kavlo_sim=$3 output
  stop_simulators
  start_simulator device "$kavlo_sim" --outputs 4 --stop-after 300
  if output=$("$program" "$sim_url" admin admin 1 OFF 2 ON 2>&1); then
    # The first line names the device and the library's version.
    check_equal "$what: first line" "<Kavlo kavlo-sim [KS-0000001]> with library $version" \
      "$(head -1 <<<"$output")"
    check_equal "$what: outputs read, switched and read again" "$expected_switch" \
      "$(tail -n +2 <<<"$output")"
  else
    fail "$what: $program failed" "$output"
  fi
  stop_simulators
}

# check_consumer NAME PREFIX KAVLO_SIM: examples/consumer built against the Kavlo installed in
# PREFIX, with warnings as errors so that our public headers stay clean in users' builds.
check_consumer() {
  local name=$1 prefix=$2 kavlo_sim=$3 dir=$work/consumer-$1
  if cmake -S "$source/examples/consumer" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" \
    >"$work/consumer-$name.log" 2>&1 && cmake --build "$dir" >>"$work/consumer-$name.log" 2>&1; then
    pass
    check_switch "consumer ($name, CMake package)" "$dir/switch_outputs" "$kavlo_sim"
  else
    fail "consumer ($name) builds with find_package(kavlo)" "$(tail -20 "$work/consumer-$name.log")"
  fi
}

# check_pkg_config NAME PREFIX KAVLO_SIM [--static]: the consumer's source compiled with the
# flags that kavlo.pc gives, and nothing else.
check_pkg_config() {
  local name=$1 prefix=$2 kavlo_sim=$3 static=${4-} pc program=$work/pkg-config-$1 flags
  pc=$(find "$prefix" -name kavlo.pc -print -quit)
  if [[ -z $pc ]]; then
    fail "kavlo.pc installed in $prefix"
    return
  fi
  export PKG_CONFIG_PATH=${pc%/*}
  check_equal "pkg-config ($name) version" "$version" "$(pkg-config --modversion kavlo)"
  # A shared libkavlo outside the loader's paths is found through the rpath.
  flags=$(pkg-config --cflags --libs ${static:+"$static"} kavlo)
  [[ -z $static ]] && flags+=" -Wl,-rpath,$(pkg-config --variable=libdir kavlo)"
  # shellcheck disable=SC2086 # the flags are words
  if g++ -std=c++20 -Wall -Wextra -o "$program" "$source/examples/consumer/main.cpp" $flags \
    >"$program.log" 2>&1; then
    pass
    check_switch "consumer ($name, pkg-config)" "$program" "$kavlo_sim"
  else
    fail "consumer ($name) builds with pkg-config: g++ ... $flags" "$(tail -20 "$program.log")"
  fi
  unset PKG_CONFIG_PATH
}

# check_files WHAT ROOT PATH...: every PATH exists under ROOT.
check_files() {
  local what=$1 root=$2 path missing=()
  shift 2
  for path; do
    [[ -e $root/$path || -L $root/$path ]] || missing+=("$path")
  done
  if ((${#missing[@]} == 0)); then pass; else fail "$what" "missing: ${missing[*]}"; fi
}

# check_man ROOT: the installed man pages render, found by name as `man` finds them.
check_man() {
  local root=$1 page warnings
  for page in kavlo kavlo-sim kavlo-exporter; do
    check_equal "man -w $page finds the installed page" "$root/share/man/man1/$page.1.gz" \
      "$(MANPATH=$root/share/man man -w "$page" 2>&1)"
    warnings=$(zcat "$root/share/man/man1/$page.1.gz" |
      LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)
    check_equal "$page(1) renders without warnings" "" "$warnings"
    if MANPATH=$root/share/man MANWIDTH=80 man "$page" 2>/dev/null | grep -q "^NAME"; then
      pass
    else
      fail "man $page renders"
    fi
  done
}

# check_completion ROOT: the installed completion offers commands and action names.
check_completion() {
  local root=$1
  check_equal "installed completion offers the commands" "get g" "$(
    bash --norc -c 'source "$1"; COMP_WORDS=(kavlo office g); COMP_CWORD=2; _kavlo
      printf "%s\n" "${COMPREPLY[@]}"' _ "$root/share/bash-completion/completions/kavlo" |
      paste -sd' '
  )"
  check_equal "installed completion offers action names" "SHORT_OFF SHORT_ON" "$(
    bash --norc -c 'source "$1"; COMP_WORDS=(kavlo office set 1 SH); COMP_CWORD=4; _kavlo
      printf "%s\n" "${COMPREPLY[@]}"' _ "$root/share/bash-completion/completions/kavlo" |
      paste -sd' '
  )"
}

# check_shell_completion ROOT ZSH_DIR PREFIX: the zsh and fish completion of kavlo installed in
# ROOT, each in its real shell, offer the commands and action names; and each shell, as Debian
# sets it up, looks where they would be under PREFIX, the prefix that ROOT stands for.
check_shell_completion() {
  local root=$1 zsh_dir=$2 prefix=$3 fish_home=$work/fish-home fish_dir zsh_home
  # A HOME of its own for each root: zsh_offers.zsh keeps the completion dump there.
  zsh_home=$(mktemp -d "$work/zsh-home.XXXXXX")
  check_equal "installed zsh completion offers the commands" "g get" "$(
    HOME=$zsh_home zsh -f tests/install/zsh_offers.zsh "$root/$zsh_dir" "kavlo office g" |
      cut -f1 | LC_ALL=C sort | paste -sd' '
  )"
  check_equal "installed zsh completion offers action names" "SHORT_OFF SHORT_ON" "$(
    HOME=$zsh_home zsh -f tests/install/zsh_offers.zsh "$root/$zsh_dir" "kavlo office set 1 SH" |
      cut -f1 | LC_ALL=C sort | paste -sd' '
  )"
  local fish_file=$root/share/fish/vendor_completions.d/kavlo.fish
  # shellcheck disable=SC2016 # $argv is fish's, for fish to expand
  check_equal "installed fish completion offers the commands" "g get" "$(
    HOME=$fish_home fish --no-config -c 'source $argv[1]; and complete -C "kavlo office g"' \
      "$fish_file" | cut -f1 | LC_ALL=C sort | paste -sd' '
  )"
  # shellcheck disable=SC2016 # $argv is fish's, for fish to expand
  check_equal "installed fish completion offers action names" "SHORT_OFF SHORT_ON" "$(
    HOME=$fish_home fish --no-config -c 'source $argv[1]; and complete -C "kavlo office set 1 SH"' \
      "$fish_file" | cut -f1 | LC_ALL=C sort | paste -sd' '
  )"
  # Run by its path with no kavlo on PATH, where fish loads no completion by itself: the
  # start-up snippet in vendor_conf.d loads it.
  # shellcheck disable=SC2016 # $argv is fish's, for fish to expand
  check_equal "installed fish completion reaches a kavlo off PATH" "g get" "$(
    env -i HOME="$fish_home" PATH=/usr/bin:/bin XDG_DATA_DIRS="$root/share" \
      fish -c 'complete -C "$argv[1] office g"' "$root/bin/kavlo" | cut -f1 | LC_ALL=C sort |
      paste -sd' '
  )"
  if zsh -f -c 'print -l $fpath' | grep -qxF "$prefix/$zsh_dir"; then
    pass
  else
    fail "zsh looks in $prefix/$zsh_dir" "fpath: $(zsh -f -c 'print $fpath')"
  fi
  # XDG_DATA_DIRS as freedesktop.org's base directory rules default it, and as sessions set it.
  fish_dir=$prefix/share/fish/vendor_completions.d
  # shellcheck disable=SC2016 # $fish_complete_path is fish's, for fish to expand
  if HOME=$fish_home XDG_DATA_DIRS=/usr/local/share:/usr/share \
    fish -c 'printf "%s\n" $fish_complete_path' | grep -qxF "$fish_dir"; then
    pass
  else
    fail "fish looks in $fish_dir"
  fi
}

installed_common=(
  bin/kavlo bin/kavlo-sim bin/kavlo-exporter lib/systemd/system/kavlo-exporter.service
  share/fish/vendor_conf.d/kavlo.fish
  include/kavlo/kavlo.hpp include/kavlo/version.hpp include/kavlo/json_device.hpp
  share/man/man1/kavlo.1.gz share/man/man1/kavlo-sim.1.gz share/man/man1/kavlo-exporter.1.gz
  share/bash-completion/completions/kavlo share/bash-completion/completions/kavlo-sim
  share/fish/vendor_completions.d/kavlo.fish share/fish/vendor_completions.d/kavlo-sim.fish
  share/doc/kavlo/README.md share/doc/kavlo/CHANGELOG.md share/doc/kavlo/LICENSE
  share/doc/kavlo/monitoring/kavlo.rules.yml share/doc/kavlo/monitoring/kavlo-dashboard.json
)

# ---------------------------------------------------------------------------------------------
section "static library: build and install"
# -O2 as Debian builds its packages, without debug information.
release=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG")
cmake -S . -B "$build" "${release[@]}" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_SHARED_LIBS=OFF \
  -DKAVLO_BUILD_TESTS=OFF -DKAVLO_BUILD_EXAMPLES=OFF >"$work/configure.log"
cmake --build "$build" --parallel "$jobs"
version=$(sed -nE 's/^#define KAVLO_VERSION "(.*)"$/\1/p' \
  "$build/library/include/kavlo/version.hpp")
echo "Kavlo $version"

static=$work/static
cmake --install "$build" --prefix "$static" >/dev/null
libdir=$(cd "$static" && dirname "$(find . -name libkavlo.a -print -quit)")
libdir=${libdir#./}
check_files "installed files (static)" "$static" "${installed_common[@]}" "$libdir/libkavlo.a" \
  share/zsh/vendor-completions/_kavlo share/zsh/vendor-completions/_kavlo-sim \
  "$libdir/cmake/kavlo/kavloConfig.cmake" "$libdir/cmake/kavlo/kavloConfigVersion.cmake" \
  "$libdir/cmake/kavlo/kavloTargets.cmake" "$libdir/pkgconfig/kavlo.pc"
check_equal "installed kavlo runs" "kavlo (version $version)" "$("$static/bin/kavlo" --version)"
check_equal "installed kavlo-sim runs" "kavlo-sim (version $version)" \
  "$("$static/bin/kavlo-sim" --version)"
if compgen -G "$static/$libdir/libkavlo.so*" >/dev/null; then
  fail "a static build installs no shared library"
else
  pass
fi
# Boost is needed to compile the library only; the headers that users include don't use it.
if grep -rl "boost" "$static/include/kavlo"; then
  fail "public headers include nothing from Boost"
else
  pass
fi
check_man "$static"
check_completion "$static"
check_shell_completion "$static" share/zsh/vendor-completions /usr

section "static library: consumer with find_package and pkg-config"
check_consumer static "$static" "$static/bin/kavlo-sim"
check_pkg_config static "$static" "$static/bin/kavlo-sim" --static

section "shared library: build, install, soname, consumer"
shared_build=$build/shared-variant
# The default prefix /usr/local: the programs find the library through their rpath.
cmake -S . -B "$shared_build" "${release[@]}" -DCMAKE_INSTALL_PREFIX=/usr/local \
  -DBUILD_SHARED_LIBS=ON -DKAVLO_BUILD_TESTS=OFF -DKAVLO_BUILD_EXAMPLES=OFF \
  -DKAVLO_BUILD_SIMULATOR=OFF \
  >"$work/configure-shared.log"
cmake --build "$shared_build" --parallel "$jobs"
shared=$work/shared
cmake --install "$shared_build" --prefix "$shared" >/dev/null
so_dir=$(dirname "$(find "$shared" -name "libkavlo.so.$version" -print -quit)")
major=${version%%.*}
check_files "installed shared library and links" "$so_dir" "libkavlo.so.$version" \
  "libkavlo.so.$major" libkavlo.so
check_equal "soname" "libkavlo.so.$major" "$(objdump -p "$so_dir/libkavlo.so.$version" |
  awk '$1 == "SONAME" { print $2 }')"
check_equal "libkavlo.so.$major links to the library" "libkavlo.so.$version" \
  "$(readlink "$so_dir/libkavlo.so.$major")"
check_equal "installed kavlo runs with the shared library" "kavlo (version $version)" \
  "$(env -u LD_LIBRARY_PATH "$shared/bin/kavlo" --version)"
loaded=$(ldd "$shared/bin/kavlo")
loaded_kavlo=$(awk -v name="libkavlo.so.$major" '$1 == name { print $3 }' <<<"$loaded")
if [[ -n $loaded_kavlo ]] &&
  [[ $(realpath "$loaded_kavlo") == $(realpath "$so_dir/libkavlo.so.$major") ]]; then
  pass
else
  fail "installed kavlo loads the installed libkavlo" "$loaded"
fi
# Outside /usr, zsh completion goes where Debian's zsh looks for local additions.
check_files "installed zsh completion (/usr/local)" "$shared" share/zsh/site-functions/_kavlo
check_shell_completion "$shared" share/zsh/site-functions /usr/local
check_consumer shared "$shared" "$static/bin/kavlo-sim"
check_pkg_config shared "$shared" "$static/bin/kavlo-sim"

section "no Debian packages from a build for /usr/local"
# The prefix is built into what is installed (Debian's library folder, zsh's completion folder),
# so cpack refuses such a build, saying how to make one it takes, and writes no package.
if (cd "$shared_build" && cpack -G DEB >"$work/cpack-local.log" 2>&1); then
  fail "cpack refuses a build for /usr/local" "$(tail -5 "$work/cpack-local.log")"
else
  check "cpack says how to configure a build for the packages" \
    grep -q -e '-DCMAKE_INSTALL_PREFIX=/usr,' "$work/cpack-local.log"
fi
check_equal "no package from a build for /usr/local" "" \
  "$(find "$shared_build" -name '*.deb' -print 2>/dev/null)"

section "Debian packages"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >"$work/cpack.log") || {
  cat "$work/cpack.log" >&2
  exit 1
}
arch=$(dpkg --print-architecture)
tool_deb=$build/packages/kavlo_$version-1_$arch.deb
dev_deb=$build/packages/libkavlo-dev_$version-1_$arch.deb
check_files "package files" / "$tool_deb" "$dev_deb"
for deb in "$tool_deb" "$dev_deb"; do
  echo "$(basename "$deb"):"
  dpkg-deb --field "$deb" Package Version Section Depends | sed 's/^/  /'
done

# package_paths DEB: the files and links that DEB holds, as absolute paths.
package_paths() {
  dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort
}
tool_expected=(
  /usr/bin/kavlo /usr/bin/kavlo-sim /usr/bin/kavlo-exporter
  /usr/lib/systemd/system/kavlo-exporter.service
  /usr/share/man/man1/kavlo.1.gz /usr/share/man/man1/kavlo-sim.1.gz
  /usr/share/man/man1/kavlo-exporter.1.gz
  /usr/share/bash-completion/completions/kavlo /usr/share/bash-completion/completions/kavlo-sim
  /usr/share/zsh/vendor-completions/_kavlo /usr/share/zsh/vendor-completions/_kavlo-sim
  /usr/share/fish/vendor_completions.d/kavlo.fish
  /usr/share/fish/vendor_completions.d/kavlo-sim.fish /usr/share/fish/vendor_conf.d/kavlo.fish
  /usr/share/doc/kavlo/CHANGELOG.md /usr/share/doc/kavlo/LICENSE /usr/share/doc/kavlo/README.md
  /usr/share/doc/kavlo/monitoring/kavlo.rules.yml
  /usr/share/doc/kavlo/monitoring/kavlo-dashboard.json
)
check_equal "contents of the kavlo package" "$(printf '%s\n' "${tool_expected[@]}" | sort)" \
  "$(package_paths "$tool_deb")"
mapfile -t headers < <(cd library/include && find kavlo -name '*.hpp' | sed 's|^|/usr/include/|')
dev_expected=(
  "${headers[@]}" /usr/include/kavlo/version.hpp
  "/usr/$libdir/libkavlo.a" "/usr/$libdir/pkgconfig/kavlo.pc"
  "/usr/$libdir/cmake/kavlo/kavloConfig.cmake" "/usr/$libdir/cmake/kavlo/kavloConfigVersion.cmake"
  "/usr/$libdir/cmake/kavlo/kavloTargets.cmake"
  "/usr/$libdir/cmake/kavlo/kavloTargets-release.cmake"
)
check_equal "contents of the libkavlo-dev package" "$(printf '%s\n' "${dev_expected[@]}" | sort)" \
  "$(package_paths "$dev_deb")"
for deb in "$tool_deb" "$dev_deb"; do
  check_equal "files of $(basename "$deb") are owned by root" "" \
    "$(dpkg-deb --contents "$deb" | awk '$2 != "root/root"')"
  # No maintainer scripts: nothing enables or starts kavlo-exporter.service at install.
  check_equal "$(basename "$deb") has no maintainer scripts" "" \
    "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'inst$|rm$' || true)"
done

# depends_names DEB: the package names in DEB's Depends, one a line.
depends_names() {
  dpkg-deb --field "$1" Depends | sed -E 's/[,|]/\n/g' | sed -E 's/\(.*\)//; s/^ +| +$//g; /^$/d'
}
# owner PATH: the Debian package that installed PATH, or nothing. With /lib merged into
# /usr/lib, a package may have shipped the file under either name.
owner() {
  local real candidate found
  real=$(readlink -f "$1")
  for candidate in "$1" "$real" "${real#/usr}" "/usr${1#/usr}"; do
    if found=$(dpkg-query --search "$candidate" 2>/dev/null); then
      printf '%s\n' "${found%%:*}"
      return
    fi
  done
}
# Every shared library that the packaged programs need directly comes from a package that kavlo
# depends on: what dpkg-shlibdeps found, checked against what the loader finds.
tool_depends=$(depends_names "$tool_deb")
for program in "$static/bin/kavlo" "$static/bin/kavlo-sim" "$static/bin/kavlo-exporter"; do
  needed=$(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }')
  while read -r library; do
    package=$(owner "$library")
    if [[ -n $package ]] && grep -qx "$package" <<<"$tool_depends"; then
      pass
    else
      fail "kavlo depends on the package of $library (${package:-no package})" \
        "Depends: $(paste -sd' ' <<<"$tool_depends")"
    fi
  done < <(ldd "$program" | awk 'NR == FNR { needed[$1] = 1; next }
                                 ($1 in needed) && $3 ~ /^\// { print $3 }' <(echo "$needed") -)
done
# kavlo loads the system's OpenSSL, so its package depends on OpenSSL's: its security updates
# reach kavlo.
ssl_library=$(ldd "$static/bin/kavlo" | awk '$1 ~ /^libssl\.so/ { print $3 }')
ssl_package=$(owner "${ssl_library:-/nonexistent}")
if [[ -n $ssl_package ]] && grep -qx "$ssl_package" <<<"$tool_depends"; then
  pass
else
  fail "kavlo loads the system's libssl and its package depends on libssl's" \
    "libssl: ${ssl_library:-not loaded} (${ssl_package:-no package})" \
    "Depends: $(paste -sd' ' <<<"$tool_depends")"
fi
# libkavlo-dev depends on the packages of what its CMake package and kavlo.pc find.
dev_depends=$(depends_names "$dev_deb")
for file in /usr/share/pkgconfig/nlohmann_json.pc /usr/include/openssl/ssl.h; do
  package=$(owner "$file")
  if [[ -n $package ]] && grep -qx "$package" <<<"$dev_depends"; then
    pass
  else
    fail "libkavlo-dev depends on the package of $file (${package:-no package})" \
      "Depends: $(paste -sd' ' <<<"$dev_depends")"
  fi
done
# So that `apt install ./kavlo_*.deb` would install here without fetching anything.
for package in $tool_depends $dev_depends; do
  check "dependency $package is installed on this machine" \
    test "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed"
done

# dpkg -i into a root of its own, with its own database and log: the machine's stay untouched.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status"
# --force-depends: the private database knows none of the machine's packages.
dpkg --root="$root" --log="$root/var/log/dpkg.log" --force-depends -i "$tool_deb" "$dev_deb" \
  >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log" >&2
  exit 1
}
check_equal "dpkg -i installed both packages" \
  $'kavlo install ok installed\nlibkavlo-dev install ok installed' \
  "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Package} ${Status}\n' | sort)"
check_equal "packaged kavlo runs" "kavlo (version $version)" "$("$root/usr/bin/kavlo" --version)"
# The unit is made when cpack installs into its staging folder: it names the packaged program.
check_equal "packaged unit starts /usr/bin/kavlo-exporter" /usr/bin/kavlo-exporter \
  "$(sed -nE 's/^ExecStart=([^ ]+).*/\1/p' "$root/usr/lib/systemd/system/kavlo-exporter.service")"
check_man "$root/usr"
check_completion "$root/usr"
check_shell_completion "$root/usr" share/zsh/vendor-completions /usr
check_consumer deb "$root/usr" "$root/usr/bin/kavlo-sim"
check_pkg_config deb "$root/usr" "$root/usr/bin/kavlo-sim" --static

section "install checks"
echo "$checks_passed passed, $checks_failed failed"
((checks_failed == 0))
