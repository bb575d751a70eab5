#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test (C++, C, Java).
#   scripts/test.sh          the plain build in build/
#   scripts/test.sh PRESET   the configure, build and test preset PRESET
#                            (dev, ci, ci-debug, ci-clang: warnings are errors)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
if [ $# -gt 1 ]; then
  echo "usage: $0 [PRESET]" >&2
  exit 2
fi
if [ $# -eq 1 ]; then
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
else
  cmake -S . -B build
  cmake --build build -j "$jobs"
  ctest --test-dir build --output-on-failure -j "$jobs"
fi
