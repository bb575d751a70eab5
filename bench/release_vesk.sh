# SPDX-License-Identifier: MIT
# Sourced by the benchmarks that run the vesk tool: `release_vesk ROOT [VESK]`
# prints VESK, or builds the tool with the bench preset (Release) and prints
# its path.
release_vesk() {
  local root=$1 vesk=${2:-}
  if [[ -z $vesk ]]; then
    (cd "$root" && cmake --preset bench -DVESK_AUDIO_BUILD_TESTS=OFF -DVESK_AUDIO_BUILD_JAVA=OFF \
      -DVESK_AUDIO_BUILD_EXAMPLES=OFF >/dev/null && cmake --build --preset bench -j 2 --target vesk >/dev/null) || return 1
    vesk=$root/build-bench/tools/vesk/vesk
  fi
  printf '%s\n' "$vesk"
}
