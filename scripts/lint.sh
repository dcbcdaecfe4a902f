#!/usr/bin/env bash
# The linters: shellcheck on our shell scripts, then clang-tidy (the checks in .clang-tidy) on every
# C++ source of ours that the build compiles. Builds nothing: one configure writes the compile
# commands that clang-tidy reads. Fails on any finding.
#
#   bash scripts/lint.sh       LINT_JOBS=N sets how many clang-tidy processes run at once (4)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
jobs=${LINT_JOBS:-4}

# The scripts, the helpers they source, CI's entry point and the bash completions. The zsh and
# fish completions are not in a language that shellcheck reads.
shell_files=(scripts/*.sh scripts/lib/*.sh .ci/run completion/kavlo.bash.in completion/kavlo-sim.bash)
shellcheck "${shell_files[@]}"
echo "shellcheck: ${#shell_files[@]} files checked"

# Configured for clang, as clang-tidy reads the code (the library turns on Asio's C++20 coroutines
# for clang by itself). The log goes into the build directory, which git ignores.
build='build-lint'
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKAVLO_BUILD_TESTS=OFF -DKAVLO_BUILD_BENCHMARKS=ON \
  >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log" >&2
  exit 1
}

# Every source the build compiles, but the tests' and anything under a build directory: a new
# folder of ours is linted as soon as the build compiles it, and so are its headers.
root=$PWD
mapfile -t sources < <(
  jq -r '.[].file' "$build/compile_commands.json" | sort -u |
    awk -v root="$root/" 'index($0, root) == 1 { path = substr($0, length(root) + 1)
      if (path !~ /(^|\/)(tests|build[^\/]*)\//) print path }'
)
if ((${#sources[@]} == 0)); then
  echo "clang-tidy: no sources found in $build/compile_commands.json" >&2
  exit 1
fi
folders=$(printf '%s\n' "${sources[@]}" | cut -d/ -f1 | sort -u | paste -sd'|')
header_filter="^$(printf '%s' "$root" | sed 's/[].[*^$+?(){}|\\]/\\&/g')/($folders)/"

# One clang-tidy per source, its findings printed in one piece when it has any.
tidy_one() {
  local output
  if ! output=$(clang-tidy -p "$1" --quiet --header-filter="$2" "$3" 2>&1); then
    printf '%s\n' "$output"
    return 1
  fi
}
export -f tidy_one
if ! printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$jobs" bash -c 'tidy_one "$@"' _ "$build" "$header_filter"; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: ${#sources[@]} files checked (${folders//|/, })"
