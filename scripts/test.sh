#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test (C++, C, Java).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
