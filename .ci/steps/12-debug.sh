#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# g++ Debug, every target, warnings as errors; the library's tests run with
# their asserts on (the sanitizer build runs everything in Debug as well).
set -euo pipefail
jobs=${CI_JOBS:-2}
cmake --preset ci-debug
cmake --build --preset ci-debug -j "$jobs"
ctest --preset ci-debug -j "$jobs" -E '^(python_|vesk_cli_|Signals/)'
