#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang Release (-O3) build of every target with warnings as errors, and its tests.
set -euo pipefail
bash scripts/test.sh ci-clang
