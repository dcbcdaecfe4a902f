#!/usr/bin/env bash
# Checks that every C++ source of ours is laid out as .clang-format says; changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.hpp.in')
clang-format --dry-run --Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files checked"
