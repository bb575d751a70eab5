#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The C and C++ tests under valgrind memcheck: no invalid access, no leak.
# Reuses the build of the test step (build-ci, or build for the plain
# scripts/test.sh); about 2 minutes.
set -euo pipefail
jobs=${CI_JOBS:-2}
dir=build
[ -f build-ci/CMakeCache.txt ] && dir=build-ci
[ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir"
cmake --build "$dir" -j "$jobs" --target vesk_tests vesk_c_consumer_test
# nouserintercepts: the test binary's own operator new (tests/alloc_limit.cpp)
# stays in place, so that its allocation-failure sweeps run under memcheck too.
vg=(valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible
    --errors-for-leak-kinds=definite,indirect,possible --soname-synonyms=somalloc=nouserintercepts)
timeout 900 "${vg[@]}" "$dir/tests/vesk_tests" --gtest_brief=1
timeout 120 "${vg[@]}" "$dir/tests/vesk_c_consumer_test"
