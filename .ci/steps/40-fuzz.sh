#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every libFuzzer target under ASan+UBSan: the checked-in regression inputs,
# then 40 s of fuzzing each (about 4 minutes with the build).
set -euo pipefail
fuzz/run.sh 40
