#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test (C++, C, Java).
#   scripts/test.sh          the plain build in build/
#   scripts/test.sh PRESET   the configure, build and test preset PRESET
#                            (dev, ci, ci-debug, ci-clang: warnings are errors)
# Under CI (CI=true) the plain form uses the ci preset: the same build in
# Release (-O3) with warnings as errors, so CI runs this very command.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
if [ $# -gt 1 ]; then
  echo "usage: $0 [PRESET]" >&2
  exit 2
fi
preset=${1:-}
if [ -z "$preset" ] && [ "${CI:-}" = true ]; then preset=ci; fi
if [ -n "$preset" ]; then
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
else
  cmake -S . -B build
  cmake --build build -j "$jobs"
  ctest --test-dir build --output-on-failure -j "$jobs"
fi
