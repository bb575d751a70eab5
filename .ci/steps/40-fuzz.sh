#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every libFuzzer target under ASan+UBSan: the checked-in regression inputs,
# then 20 s of fuzzing each: about 2.5 minutes of fuzzing for the 7 targets,
# plus the build.
set -euo pipefail
fuzz/run.sh 20
