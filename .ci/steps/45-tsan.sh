#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The concurrency tests (C++ threads on shared and own handles, Java threads
# on one VeskAudio.Index) under ThreadSanitizer. Builds only the test binary,
# the library and the Java test jar; about 3 minutes.
set -euo pipefail
jobs=${CI_JOBS:-2}
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"
