#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# g++ Debug build of every target with warnings as errors; the tests run with
# the library's asserts on.
set -euo pipefail
bash scripts/test.sh ci-debug
