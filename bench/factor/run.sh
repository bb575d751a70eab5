#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tempo, speed and pitch search on real music: builds a library of the
# Ogg tracks of Debian's wesnoth-1.16-music and extremetuxracer-data (every
# sixth track held out), cuts seeded 5 s and 10 s queries, changes them with
# sox (tempo, speed, pitch), adds out-of-library queries (held-out music,
# espeak-ng speech, noise), and runs build/bench/vesk_factor_bench on them with
# the index padded to PAD references of 4 minutes.
#
# Usage: bench/factor/run.sh [BUILD_DIR] [PER_CONDITION] [PAD]
#        (defaults: build, 10 queries per condition and length, 1000)
# Needs: sox, espeak-ng, the two music packages; vesk_factor_bench built.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
per=${2:-10}
pad=${3:-1000}
bench=$build/bench/vesk_factor_bench
[[ -x $bench ]] || { echo "bench/factor/run.sh: build vesk_factor_bench first ($bench)" >&2; exit 1; }
for tool in sox espeak-ng; do
  command -v "$tool" >/dev/null || { echo "bench/factor/run.sh: $tool not found" >&2; exit 1; }
done
work=$build/factor-bench
rm -rf "$work"
mkdir -p "$work/q"

mapfile -t tracks < <(find /usr/share/games/wesnoth /usr/share/games/etr /usr/share/games/extremetuxracer \
  -name '*.ogg' 2>/dev/null | sort)
((${#tracks[@]} > 0)) || { echo "bench/factor/run.sh: no Ogg tracks under /usr/share/games" >&2; exit 1; }
refs=() held=()
for i in "${!tracks[@]}"; do
  if ((i % 6 == 5)); then held+=("${tracks[$i]}"); else refs+=("${tracks[$i]}"); fi
done
printf '%s\n' "${refs[@]}" >"$work/refs.txt"

RANDOM=15
: >"$work/queries.tsv"
# cut REF_INDEX LENGTH NAME EFFECT...: a query from a library track.
cut() {
  local ref=$1 len=$2 name=$3
  shift 3
  local file=${refs[$ref]}
  local total
  total=$(soxi -D "$file")
  local span=${total%.*}
  ((span > len + 2)) || return 0
  local start=$((1 + RANDOM % (span - len - 1)))
  local out=$work/q/$name-$len-$ref-$start.wav
  sox "$file" -r 44100 "$out" trim "$start" "$len" "$@" 2>/dev/null
  printf '%s\t%s\t%s\t%s\n' "$out" "$ref" "$start" "$name-${len}s" >>"$work/queries.tsv"
}
conditions=("clean:" "tempo0.98:tempo 0.98" "tempo1.02:tempo 1.02" "tempo0.95:tempo 0.95" "tempo1.05:tempo 1.05"
  "tempo0.90:tempo 0.90" "tempo1.10:tempo 1.10" "speed0.98:speed 0.98" "speed1.02:speed 1.02"
  "speed0.95:speed 0.95" "speed1.05:speed 1.05" "speed0.90:speed 0.90" "speed1.10:speed 1.10"
  "pitch-1st:pitch -100" "pitch+1st:pitch 100")
for len in 5 10; do
  for c in "${conditions[@]}"; do
    name=${c%%:*}
    read -r -a effect <<<"${c#*:}"
    for ((n = 0; n < per; ++n)); do cut $((RANDOM % ${#refs[@]})) "$len" "$name" "${effect[@]}"; done
  done
done
# Out of the library: held-out music, speech and noise.
for len in 5 10; do
  for ((n = 0; n < per; ++n)); do
    file=${held[$((RANDOM % ${#held[@]}))]}
    out=$work/q/held-$len-$n.wav
    sox "$file" -r 44100 "$out" trim $((5 + RANDOM % 60)) "$len" 2>/dev/null
    printf '%s\t-1\t0\t%s\n' "$out" "outside-music" >>"$work/queries.tsv"
    out=$work/q/speech-$len-$n.wav
    espeak-ng -s $((140 + RANDOM % 60)) -p $((RANDOM % 99)) -w "$work/speech.wav" \
      "The quick brown fox number $RANDOM jumps over the lazy dog $n times, while the band plays on and on."
    sox "$work/speech.wav" -r 44100 "$out" pad 0 "$len" trim 0 "$len" 2>/dev/null
    printf '%s\t-1\t0\t%s\n' "$out" "outside-speech" >>"$work/queries.tsv"
    for colour in white pink brown; do
      out=$work/q/$colour-$len-$n.wav
      sox -n -r 44100 -c 1 "$out" synth "$len" "${colour}noise" vol 0.3 2>/dev/null
      printf '%s\t-1\t0\t%s\n' "$out" "outside-noise" >>"$work/queries.tsv"
    done
  done
done
echo "bench/factor/run.sh: $(wc -l <"$work/queries.tsv") queries, ${#refs[@]} library tracks, index padded to $pad" >&2
"$bench" "$work/refs.txt" "$work/queries.tsv" --pad "$pad" | tee "$work/results.txt"
