#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang Release, every target, warnings as errors: a build check (the tests
# ran on the g++ builds).
set -euo pipefail
jobs=${CI_JOBS:-2}
cmake --preset ci-clang
cmake --build --preset ci-clang -j "$jobs"
