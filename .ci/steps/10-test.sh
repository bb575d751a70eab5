#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's test command. With CI=true it builds every target with g++ in
# Release (-O3), warnings as errors, and runs every test.
set -euo pipefail
CI=true bash scripts/test.sh
