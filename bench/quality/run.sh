#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Identification quality on Debian's game music: builds the corpus, holds
# some tracks out, runs the seeded queries in process and prints the table;
# draws docs/quality.png from the same run.
#
#   bench/quality/run.sh            the reported run (seed 202)
#   bench/quality/run.sh --tune     the tuning run the threshold was chosen on (seed 101)
#
# Environment: BUILD (build folder, default build-quality), WORK (scratch,
# default /tmp/vesk-quality), EXCERPTS (library excerpts, default 25; 10 for
# --tune), OUTSIDE (out-of-library queries, default 2100; 700 for --tune), THREADS (default 2),
# BENCH_BIN (a quality_bench already built: skips the build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build-quality}
work=${WORK:-/tmp/vesk-quality}
seed=202
plot=1
excerpts=${EXCERPTS:-25}
outside=${OUTSIDE:-2100}
if [[ ${1:-} == --tune ]]; then
  seed=101
  plot=0
  excerpts=${EXCERPTS:-10}
  outside=${OUTSIDE:-700}
fi
for tool in sox ffmpeg espeak-ng gnuplot; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is needed (see .ci/packages)" >&2; exit 2; }
done
music=$(ls -d /usr/share/games/wesnoth/*/data/core/music /usr/share/games/etr/music 2>/dev/null || true)
[[ -n $music ]] || { echo "run.sh: install wesnoth-1.16-music and extremetuxracer-data" >&2; exit 2; }

bench=${BENCH_BIN:-}
if [[ -z $bench ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_AUDIO_BUILD_TOOLS=ON -DVESK_AUDIO_BUILD_BENCH=ON \
    -DVESK_AUDIO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target vesk_quality_bench -j"${THREADS:-2}" >/dev/null
  bench=$build/bench/vesk_quality_bench
fi
mkdir -p "$work"

# One track in six is held out, by a fixed shuffle: the same library for the
# tuning and the reported run.
# shellcheck disable=SC2086
find $music -name '*.ogg' | sort >"$work/all.txt"
/usr/bin/python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
tracks = open(f"{work}/all.txt").read().split()
random.Random(7).shuffle(tracks)
held = sorted(t for i, t in enumerate(tracks) if i % 6 == 0)
refs = sorted(t for i, t in enumerate(tracks) if i % 6 != 0)
open(f"{work}/heldout.txt", "w").write("".join(t + "\n" for t in held))
open(f"{work}/refs.txt", "w").write("".join(t + "\n" for t in refs))
PY

# Speech for babble and for out-of-library queries.
mkdir -p "$work/speech"
: >"$work/speech.txt"
i=0
voices=(en en-us en+f3 en+m3 de de+f2 fr fr+f4 es it)
while IFS= read -r line; do
  v=${voices[$((i % ${#voices[@]}))]}
  f="$work/speech/s$i.wav"
  [[ -s $f ]] || espeak-ng -v "$v" -s $((140 + i % 5 * 15)) -w "$f" "$line"
  echo "$f" >>"$work/speech.txt"
  i=$((i + 1))
done <"$here/sentences.txt"

"$bench" --refs "$work/refs.txt" --heldout "$work/heldout.txt" --speech "$work/speech.txt" \
  --seed "$seed" --excerpts "$excerpts" --outside "$outside" --threads "${THREADS:-2}" \
  --work "$work" --out "$work/results-$seed.tsv"
threshold=$(sed -n 's/^inline constexpr double kMatchThreshold = \([0-9.]*\);.*/\1/p' "$root/tools/core/confidence.hpp")
args=("$work/results-$seed.tsv" --threshold "$threshold")
if [[ $plot == 1 ]]; then args+=(--plot "$root/docs/quality.png"); fi
/usr/bin/python3 "$here/report.py" "${args[@]}"
