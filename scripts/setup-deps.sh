#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Kavlo need.
# Does nothing when every package is present; uses sudo only when not root.
#
#   bash scripts/setup-deps.sh           # building, the tests and CI's checks
#   bash scripts/setup-deps.sh --bench   # also what scripts/bench.sh runs (not needed by CI)
set -euo pipefail

packages=(
  g++ cmake make pkg-config git
  libboost-dev libssl-dev openssl
  nlohmann-json3-dev libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl
  # the tests read the tool's JSON output back with jq (also what the benchmarks' results need)
  jq
  # the layout check of the sources, and the linters (scripts/lint.sh)
  clang-format shellcheck clang-tidy
  # sanitizer builds and fuzzing (clang, libFuzzer's runtime), the memory check
  clang libclang-rt-14-dev valgrind
  # Debian packages (cpack: dpkg-shlibdeps, file) and the man pages' checks (man, groff, col)
  dpkg-dev file man-db groff-base bsdextrautils
  # the exporter's tests: promtool checks its output, a real Prometheus server scrapes it
  prometheus
  # the completion tests run the real shells (tests only: the packages don't depend on them)
  zsh fish
  # CI runs the timing-sensitive tests again on a machine kept busy (scripts/ci-stress.sh)
  stress-ng
)
if [[ "${1:-}" == "--bench" ]]; then
  # whole-process timings, peak memory; nginx as a second server
  packages+=(hyperfine time nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
