#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
build=${KAVLO_BUILD_DIR:-build}
cmake --preset default -B "$build"
cmake --build "$build" --parallel "$(nproc)"
bash scripts/check-test-names.sh "$build"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 120
