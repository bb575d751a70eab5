#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, writes the seed corpus, replays
# fuzz/regressions/<target>/ and then fuzzes each target for SECONDS seconds
# (CI uses a short bound; run it longer on demand, e.g. `fuzz/run.sh 3600`).
# `fuzz/run.sh SECONDS TARGET...` runs only the named targets.
# Exits non-zero if a target crashes, breaks an invariant or a sanitizer
# reports; the input that did it is left in build-fuzz/fuzz/artifacts/. Once
# the fault is fixed, copy that input into fuzz/regressions/<target>/.
set -euo pipefail

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
# target:seed kind, as in fuzz/CMakeLists.txt.
all=(wav_decode:wav wav_exports:wav signature_pcm:pcm index_match:index signature_stream:sigstream
     audio_file:wav library_db:library media_decode:media)
selected=()
for entry in "${all[@]}"; do
  if [[ $# -eq 0 || " $* " == *" ${entry%%:*} "* ]]; then selected+=("$entry"); fi
done
if [[ ${#selected[@]} -eq 0 ]]; then
  echo "no such target: $*" >&2
  exit 2
fi

cmake -S "$root" -B "$build" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_AUDIO_FUZZ=ON -DVESK_AUDIO_BUILD_TESTS=OFF -DVESK_AUDIO_BUILD_EXAMPLES=OFF \
  -DVESK_AUDIO_BUILD_TOOLS=ON -DVESK_AUDIO_BUILD_JAVA=OFF -DVESK_AUDIO_INSTALL=OFF >/dev/null
# Only the fuzz targets and the corpus: nothing else is linked with libFuzzer.
names=()
for entry in "${selected[@]}"; do names+=("fuzz_${entry%%:*}"); done
cmake --build "$build" -j2 --target vesk_fuzz_corpus "${names[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=0
for entry in "${selected[@]}"; do
  target=${entry%%:*}
  kind=${entry#*:}
  bin="$build/fuzz/fuzz_$target"
  regressions="$root/fuzz/regressions/$target"
  if [[ -d $regressions ]] && compgen -G "$regressions/*" >/dev/null; then
    echo "== fuzz_$target: replaying $(ls "$regressions" | wc -l) regression inputs"
    if ! "$bin" -runs=0 "$regressions"/* >/dev/null 2>"$build/fuzz/$target.replay.log"; then
      cat "$build/fuzz/$target.replay.log" >&2
      echo "fuzz_$target FAILED on a regression input" >&2
      failed=1
      continue
    fi
  fi
  # New inputs go to a working corpus; the generated seeds stay as written.
  work="$build/fuzz/work/$target"
  artifacts="$build/fuzz/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  echo "== fuzz_$target for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "$build/fuzz/corpus/$kind" 2>"$build/fuzz/$target.log"; then
    tail -n 60 "$build/fuzz/$target.log" >&2
    echo "fuzz_$target FAILED; see $artifacts" >&2
    failed=1
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|cov: ' "$build/fuzz/$target.log" | tail -n 3
  fi
done
exit "$failed"
