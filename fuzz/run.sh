#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang and libFuzzer in build-fuzz, writes the
# seed corpus and runs each target for SECONDS seconds.
# Exits non-zero if a target crashes, breaks an invariant or a sanitizer
# reports; the input that did it is left in build-fuzz/fuzz/artifacts/.
set -euo pipefail

if [[ $# -ne 1 || ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS" >&2
  exit 2
fi
seconds=$1
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
targets=(wav_decode wav_exports)

cmake -S "$root" -B "$build" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_AUDIO_FUZZ=ON -DVESK_AUDIO_BUILD_TESTS=OFF -DVESK_AUDIO_BUILD_EXAMPLES=OFF \
  -DVESK_AUDIO_BUILD_TOOLS=OFF -DVESK_AUDIO_INSTALL=OFF
# Only the fuzz targets and the corpus: nothing else is linked with libFuzzer.
cmake --build "$build" -j2 --target vesk_fuzz_corpus "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=0
for target in "${targets[@]}"; do
  # New inputs go to a working corpus; the generated seeds stay as written.
  work="$build/fuzz/work/$target"
  artifacts="$build/fuzz/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  echo "== fuzz_$target for ${seconds}s"
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$build/fuzz/corpus"; then
    echo "fuzz_$target FAILED; see $artifacts" >&2
    failed=1
  fi
done
exit "$failed"
