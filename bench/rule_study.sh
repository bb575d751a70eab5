#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The candidate index's combination rule measured on a stored library (the
# scale benchmark's, whose real tracks are the 8 of Debian's
# extremetuxracer-data): queries cut from those tracks (10 s and 5 s from four
# places, clean and with white noise at 10, 5 and 0 dB SNR; 10 s changed in
# tempo, speed and pitch by sox) are looked up by each rule as the index looks
# them up; the study prints how often the right reference is among the 16
# rescored candidates and how many postings the lookups read.
#
# Usage: LIBRARY=build-bench/scale/lib10000.db bench/rule_study.sh [RULE...]
# RULE: PEAKS:PARTNERS:REACH:KEEP_IN:PROBES (see bench/rule_study.cpp); the
# default compares the index's former rule with its current one. About a
# minute per rule at 10,000 references, and 3 GB of memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
library=${LIBRARY:?set LIBRARY to a library made by bench/scale.sh}
work=${WORK:-$build/rule_study}
music=/usr/share/games/etr/music
rules=("$@")
[ ${#rules[@]} -gt 0 ] || rules=(3:3:31:2:256 5:5:31:2:4096)
command -v sox >/dev/null || { echo "bench/rule_study.sh: sox not found" >&2; exit 1; }
[ -d "$music" ] || { echo "bench/rule_study.sh: needs Debian's extremetuxracer-data" >&2; exit 1; }
cmake --build "$build" -j 2 --target vesk_rule_study >/dev/null
mkdir -p "$work"

tracks=(calmrace-ks credits1-cp freezingpoint options1-jt race1-jt spunkyrace-ks start1-jt wonrace1-jt)
list=$work/queries.txt
if [ ! -f "$list" ]; then
  : >"$list.new"
  for t in "${tracks[@]}"; do
    src=$work/$t.wav
    sox "$music/$t.ogg" -r 44100 -c 2 -b 16 "$src"
    length=$(soxi -D "$src")
    for k in 0 1 2 3; do
      # Four places spread over the track, 15 s from each end.
      start=$(awk -v l="$length" -v k="$k" 'BEGIN {printf "%.2f", 15 + k * (l - 40) / 4}')
      for seconds in 10 5; do
        clean=$work/${t}_${k}_${seconds}s_clean.wav
        sox "$src" "$clean" trim "$start" "$seconds"
        echo "$clean $t.wav ${seconds}s_clean" >>"$list.new"
        rms=$(sox "$clean" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
        for snr in 10 5 0; do
          noise=$work/noise.wav out=$work/${t}_${k}_${seconds}s_${snr}dB.wav
          vol=$(awk -v r="$rms" -v s="$snr" 'BEGIN {printf "%.6f", r / 10 ^ (s / 20) * 1.7320508}')
          sox -n -r 44100 -c 2 -b 16 "$noise" synth "$seconds" whitenoise vol "$vol"
          sox -m "$clean" "$noise" "$out"
          echo "$out $t.wav ${seconds}s_${snr}dB" >>"$list.new"
        done
      done
      [ "$k" -lt 2 ] || continue
      for effect in "tempo 0.9" "tempo 0.95" "tempo 1.05" "speed 0.95" "speed 1.05" "pitch -100" "pitch 100"; do
        name=$(echo "$effect" | tr ' ' '_')
        out=$work/${t}_${k}_${name}.wav
        sox "$src" "$out" trim "$start" 12 $effect trim 0 10
        echo "$out $t.wav $name" >>"$list.new"
      done
    done
    rm -f "$src" "$work/noise.wav"
  done
  mv "$list.new" "$list"
fi
"$build/bench/vesk_rule_study" "$library" "$list" "${rules[@]}"
