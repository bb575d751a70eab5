#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every libFuzzer target for a bounded time.
set -euo pipefail
fuzz/run.sh 60
