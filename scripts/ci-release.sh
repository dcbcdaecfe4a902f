#!/usr/bin/env bash
# A Release build of everything (-O3, the optimiser's own warnings included), with warnings as
# errors: the optimiser warns of things that the tests' build (-O2) never sees.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
build=${KAVLO_RELEASE_BUILD_DIR:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVLO_WERROR=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"
echo "Release build: no warning"
