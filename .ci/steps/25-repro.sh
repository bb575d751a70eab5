#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Equal bytes from every build: the digest program built with g++ -O0,
# g++ -O3, clang -O2 and the sanitizer build (reusing 20-asan's build-asan)
# gives the reviewed digests for the C functions and every FFT kernel.
# Only the digest target is built per configuration; about 3 minutes.
set -euo pipefail
bash scripts/repro_configs.sh
