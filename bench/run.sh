#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Release benchmarks, measures fingerprinting, the whole process
# against fpcalc and matching, and prints one table from this one run. Writes
# the plot of match time against index size to docs/match_time.png.
#
# Usage: bench/run.sh            (a few minutes on a 2-core machine)
# Needs: libbenchmark-dev, gnuplot-nox, libchromaprint-tools (fpcalc), time.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
results=$build/results
cd "$root"

for tool in fpcalc gnuplot /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool not found" >&2; exit 1; }
done

cmake --preset bench -DVESK_AUDIO_BUILD_TESTS=OFF -DVESK_AUDIO_BUILD_JAVA=OFF -DVESK_AUDIO_BUILD_EXAMPLES=OFF \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
cmake --build --preset bench -j 2 --target vesk_signature_bench vesk_match_bench vesk_bench_wav vesk \
  >"$build.build.log" 2>&1 || { tail -40 "$build.build.log" >&2; exit 1; }
rm -rf "$results"
mkdir -p "$results"

echo "fingerprinting in process..." >&2
"$build/bench/vesk_signature_bench" --benchmark_filter='^(BM_Signature(Library|Plain)|signature/)' \
  --benchmark_out="$results/signature.json" --benchmark_out_format=json >"$results/signature.log" 2>&1

echo "whole process against fpcalc..." >&2
wav=$results/three_minutes.wav
"$build/bench/vesk_bench_wav" "$wav" 180
for run in 1 2 3 4 5; do
  /usr/bin/time -v -o "$results/time.vesk.$run" "$build/tools/vesk/vesk" signature "$wav" --out /dev/null
  # Debian's fpcalc reports the end of the file as a decoding error and exits
  # with 3 after printing the whole fingerprint; the fingerprint is what counts.
  /usr/bin/time -v -o "$results/time.fpcalc.$run" fpcalc -length 0 "$wav" >"$results/fpcalc.out" 2>/dev/null || true
  grep -q '^FINGERPRINT=' "$results/fpcalc.out" || { echo "bench/run.sh: fpcalc gave no fingerprint" >&2; exit 1; }
done

echo "matching..." >&2
"$build/bench/vesk_match_bench" --benchmark_out="$results/match.json" --benchmark_out_format=json \
  >"$results/match.log" 2>&1

echo
echo "Measured on: $(lscpu | sed -n 's/^Model name:[[:space:]]*//p'), $(nproc) cores, $(date -u +%Y-%m-%d)"
echo "Times are CPU time on one core; the machine may be shared, so read the ratios."
echo
/usr/bin/python3 bench/report.py "$results"

mkdir -p docs
gnuplot <<PLOT
set terminal pngcairo noenhanced size 720,480 font ",10"
set output "docs/match_time.png"
set title "Matching a 10 s query against references of 60 s (CPU time, one core)"
set xlabel "references in the index"
set ylabel "time per match (ms)"
set logscale xy
set grid
set key bottom right
set datafile missing "NaN"
plot "$results/match.dat" using 1:2 with linespoints lw 2 title "vesk_audio_match: the band lists kept in the handle", \
     "" using 1:3 with linespoints title "band table rebuilt on every call", \
     "" using 1:4 with linespoints title "plain map of maps (voting only)"
PLOT
echo
echo "plot: docs/match_time.png" >&2
