#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target run-demo
