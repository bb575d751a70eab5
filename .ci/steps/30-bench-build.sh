#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmarks keep compiling.
set -euo pipefail
jobs=${CI_JOBS:-2}
cmake --preset bench
cmake --build --preset bench -j "$jobs" --target vesk_match_bench vesk_signature_bench vesk_bench_wav
