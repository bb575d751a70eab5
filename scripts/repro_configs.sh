#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds only the digest program (tests/repro) with g++ -O0, g++ -O3,
# clang -O2 and the sanitizer build, and checks that each gives the reviewed
# digests, for the C functions and for every FFT kernel. Each configuration
# has its own build directory under build-repro/ (ccache keeps rebuilds
# cheap), unless an earlier CI step left one configured the same way:
# build-ci-debug (g++ Debug), build-ci (g++ Release) and build-asan.
# Usage: scripts/repro_configs.sh [CONFIG...]   CONFIG: gcc-O0 gcc-O3 clang-O2 asan
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${CI_JOBS:-2}
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(gcc-O0 gcc-O3 clang-O2 asan)
# Only what the digest program needs; warnings are the concern of other builds.
common=(-DVESK_AUDIO_BUILD_JAVA=OFF -DVESK_AUDIO_BUILD_TOOLS=OFF -DVESK_AUDIO_BUILD_EXAMPLES=OFF
        -DVESK_AUDIO_INSTALL=OFF -DVESK_AUDIO_WERROR=OFF)

# A build directory that an earlier CI step configured the same way, whose
# digest program is then built already: DIR BUILD_TYPE COMPILER.
same_build() {
  [ -f "$1/CMakeCache.txt" ] && grep -Eq "^CMAKE_BUILD_TYPE:[A-Z]+=$2\$" "$1/CMakeCache.txt" &&
    grep -Eq "^CMAKE_CXX_COMPILER:[A-Z]+=(.*/)?$3\$" "$1/CMakeCache.txt"
}

failed=()
for config in "${configs[@]}"; do
  t0=$(date +%s)
  reuse=""
  case $config in
    gcc-O0) dir=build-repro/gcc-O0; args=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DCMAKE_BUILD_TYPE=Debug)
            same_build build-ci-debug Debug 'g\+\+' && reuse=build-ci-debug ;;
    gcc-O3) dir=build-repro/gcc-O3; args=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DCMAKE_BUILD_TYPE=Release)
            same_build build-ci Release 'g\+\+' && reuse=build-ci ;;
    clang-O2) dir=build-repro/clang-O2; args=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan) dir=build-asan; args=() ;;
    *) echo "unknown configuration $config" >&2; exit 2 ;;
  esac
  if [ -n "$reuse" ]; then
    dir=$reuse
  elif [ "$config" = asan ]; then
    cmake --preset asan >/dev/null
  else
    cmake -S . -B "$dir" "${args[@]}" "${common[@]}" >/dev/null
  fi
  if ! cmake --build "$dir" -j "$jobs" --target vesk_repro_digest >"$dir/repro-build.log" 2>&1; then
    cat "$dir/repro-build.log" >&2
    exit 1
  fi
  echo "== $config ($(grep -E '^CMAKE_CXX_COMPILER:|^CMAKE_BUILD_TYPE:' "$dir/CMakeCache.txt" | cut -d= -f2 | tr '\n' ' '))"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      cmake -DPROGRAM="$root/$dir/tests/repro/vesk_repro_digest" -DEXPECTED="$root/tests/repro/digests.txt" \
            -DWORK="$root/$dir/tests/repro/digests" -P tests/repro/compare_digests.cmake; then
    echo "== $config matches, $(($(date +%s) - t0)) s"
  else
    failed+=("$config")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "digests differ for: ${failed[*]}" >&2
  exit 1
fi
