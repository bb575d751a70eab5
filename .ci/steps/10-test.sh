#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's test command, as the g++ Release (-O3) build of every target
# (benchmarks included) with warnings as errors.
set -euo pipefail
bash scripts/test.sh ci
