#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The scale benchmark: libraries of SIZES references (default 1000 10000) of
# 4-minute tracks, each made of synthetic signatures at the peak density of
# real music written straight into the store plus 8 real tracks of Debian's
# extremetuxracer-data added as audio. For each size it measures a 10 s
# query cut from a real track: CPU and peak memory of a fresh `vesk identify`
# (open included) through the candidate index and, up to 10,000, through the
# exhaustive path; CPU per query in a warm process; the index's bytes per
# hour of audio; add and reindex throughput; `vesk monitor`'s real-time
# factor on the 8 real tracks played one after another. The queries are
# timed with --no-search: the tempo, speed and pitch search that follows a
# no-match has its own benchmark (bench/factor). Prints one table and writes
# the plot docs/scale_query_time.png.
#
# Usage: bench/scale.sh
#        SIZES="1000 10000 100000" BUILD=build WORK=/big/disk bench/scale.sh
# Time on a shared machine, the libraries made once and kept in WORK: about
# 1 minute at 1,000 references, 3 at 10,000 (72 s to fill the store, 40 s to
# index it) and 22 at 100,000 (13.5 to fill, 7 to index), which is why the
# default stops at 10,000; with the libraries kept, about 4 minutes for the
# three. Needs: sox, gnuplot-nox, time, extremetuxracer-data,
# wesnoth-1.16-music; about 300 MB of disk per 1,000 references kept, and
# 160 MB more while such a library is indexed (33 GB at the peak at 100,000).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
sizes=${SIZES:-"1000 10000"}
work=${WORK:-$build/scale}
music=/usr/share/games/etr/music
held_out=/usr/share/games/wesnoth/1.16/data/core/music/transience.ogg  # wesnoth-1.16-music
cd "$root"

timer=$root/bench/cpu_time.py  # CPU to the microsecond, as time -f "%U %S %M" writes it
for tool in sox gnuplot /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench/scale.sh: $tool not found" >&2; exit 1; }
done
[ -d "$music" ] && [ -f "$held_out" ] ||
  { echo "bench/scale.sh: needs Debian's extremetuxracer-data and wesnoth-1.16-music" >&2; exit 1; }

if [ -z "${BUILD:-}" ]; then
  cmake --preset bench -DVESK_AUDIO_BUILD_TESTS=OFF -DVESK_AUDIO_BUILD_JAVA=OFF -DVESK_AUDIO_BUILD_EXAMPLES=OFF \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
fi
cmake --build "$build" -j 2 --target vesk vesk_scale_tool >"$work.build.log" 2>&1 ||
  { tail -40 "$work.build.log" >&2; exit 1; }
vesk=$build/tools/vesk/vesk
helper=$build/bench/vesk_scale_tool
mkdir -p "$work/wav"

# Real tracks as 44.1 kHz 16-bit stereo WAV, the form `library add` hashes
# and fingerprints fastest, and the queries: 10 s from 20 s into a stored
# track, and 10 s of a track left out of every library.
tracks=(calmrace-ks credits1-cp freezingpoint options1-jt race1-jt spunkyrace-ks start1-jt wonrace1-jt)
wavs=()
for t in "${tracks[@]}"; do
  [ -f "$work/wav/$t.wav" ] || sox "$music/$t.ogg" -r 44100 -b 16 -c 2 "$work/wav/$t.wav" 2>/dev/null
  wavs+=("$work/wav/$t.wav")
done
sox "$work/wav/start1-jt.wav" "$work/query_in.wav" trim 20 10
sox "$held_out" -r 44100 -b 16 -c 2 "$work/query_out.wav" trim 30 10 2>/dev/null
[ -f "$work/recording.wav" ] || sox "${wavs[@]}" "$work/recording.wav"
rec_s=$(soxi -D "$work/recording.wav")

# The last line of time's output (a failing command adds one before it).
cpu() { awk 'END {printf "%.1f", ($1 + $2) * 1000}' "$1"; }  # user + sys, ms
rss() { awk 'END {printf "%.1f", $3 / 1024}' "$1"; }         # peak RSS, MiB
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

out=$work/results.txt
: >"$out"
# What a process costs on this machine before it searches, to compare runs
# on others: one that does nothing (/bin/true) and `vesk --version`, which
# loads the tool's libraries; the median of 3 each.
nothing=() start=()
for run in 1 2 3; do
  "$timer" -o "$work/t" /bin/true
  nothing+=("$(cpu "$work/t")")
  "$timer" -o "$work/t" "$vesk" --version >/dev/null
  start+=("$(cpu "$work/t")")
done
nothing_ms=$(median3 "${nothing[@]}")
# Disk for the libraries still to make: per reference about 80 kB of store,
# 90 kB of index and, while one past about 1,300 references is reindexed,
# 160 kB of temporary files in the index's folder (8 bytes a posting).
need_kb=0
for n in $sizes; do
  [ -f "$work/lib$n.db.filled" ] || [ -f "$work/lib$n.db.done" ] || need_kb=$((need_kb + n * 80))
  [ -f "$work/lib$n.db.done" ] || need_kb=$((need_kb + n * 250))
done
free_kb=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
[ "$free_kb" -gt "$need_kb" ] ||
  { echo "bench/scale.sh: needs about $((need_kb / 1048576 + 1)) GiB free in $work, has $((free_kb / 1048576))" >&2; exit 1; }

reindex() {
  echo "scale: indexing $1 references..." >&2
  "$timer" -o "$work/reindex$1.time" "$vesk" library reindex "$2" >/dev/null
}
for n in $sizes; do
  db=$work/lib$n.db
  # The store is kept once filled ($db.filled), the whole library once its
  # real tracks are added ($db.done); an index a later version finds stale
  # (another layout) is built again from the kept store, and timed again.
  if [ ! -f "$db.done" ] && [ ! -f "$db.filled" ]; then
    rm -rf "$db" "$db-wal" "$db-shm" "$db.idx"
    echo "scale: filling $n references..." >&2
    "$timer" -o "$work/fill$n.time" "$helper" fill "$db" $((n - ${#tracks[@]})) "$n"
    touch "$db.filled"
  fi
  if [ ! -f "$db.done" ]; then
    reindex "$n" "$db"
    "$vesk" library add "$db" "${wavs[@]}" >/dev/null
    touch "$db.done"
  elif ! "$helper" stale "$db" >"$work/stale$n.txt"; then
    echo "scale: index of $n references stale ($(cat "$work/stale$n.txt"))" >&2
    rm -rf "$db.idx"
    reindex "$n" "$db"
  fi
  # LMDB's file and the block file, before the postings the re-add below leaves waiting.
  idx_bytes=$(stat -c %s "$db.idx"/* | awk '{s += $1} END {print s}')
  # Add throughput, every run: the 8 real tracks taken out and added again
  # (their postings then wait outside the blocks, as a library's recent
  # additions do).
  "$vesk" library remove -l "$db" --all "${wavs[@]}" >/dev/null
  "$timer" -o "$work/add$n.time" "$vesk" library add "$db" "${wavs[@]}" --json >"$work/add$n.json"
  # The index's pages as queries fault them in: those the reindex or the
  # add just wrote are cached as large folios, which a fault maps whole,
  # and would count a query's peak RSS in hundreds of MiB and double its
  # system time. Untimed queries then read what the timed ones read.
  /usr/bin/python3 -c 'import os, sys
for f in sys.argv[1:]:
    fd = os.open(f, os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)' "$db.idx"/*
  "$vesk" identify --no-search -l "$db" "$work/query_in.wav" >/dev/null || true
  "$vesk" identify --no-search -l "$db" "$work/query_out.wav" >/dev/null || true
  audio_s=$(for t in "${tracks[@]}"; do soxi -D "$work/wav/$t.wav"; done | awk '{s += $1} END {print s}')
  hours=$(awk -v n="$n" -v k="${#tracks[@]}" -v a="$audio_s" 'BEGIN {print ((n - k) * 240 + a) / 3600}')

  cold=() cold_rss=() ex=() ex_rss=() out_cold=()
  for run in 1 2 3; do
    "$timer" -o "$work/t" "$vesk" identify --no-search -l "$db" "$work/query_in.wav" >"$work/fast$n.txt" || true
    cold+=("$(cpu "$work/t")") cold_rss+=("$(rss "$work/t")")
    "$timer" -o "$work/t" "$vesk" identify --no-search -l "$db" "$work/query_out.wav" >"$work/fast_out$n.txt" || true
    out_cold+=("$(cpu "$work/t")")
  done
  if [ "$n" -le 10000 ]; then
    "$timer" -o "$work/t" "$vesk" identify --no-search --exhaustive -l "$db" "$work/query_in.wav" \
      >"$work/slow$n.txt" || true
    ex+=("$(cpu "$work/t")") ex_rss+=("$(rss "$work/t")")
    "$vesk" identify --no-search --exhaustive -l "$db" "$work/query_out.wav" >"$work/slow_out$n.txt" || true
    # The answer line: the decision, the reference and time when matched, and the confidence.
    cmp -s <(head -1 "$work/fast$n.txt") <(head -1 "$work/slow$n.txt") && same=yes || same=NO
    [ "$(head -1 "$work/fast_out$n.txt" | cut -d' ' -f2-3)" = "$(head -1 "$work/slow_out$n.txt" | cut -d' ' -f2-3)" ] &&
      same_out=yes || same_out=NO
  else
    ex=(-) ex_rss=(-) same=- same_out=-  # one word each: results.txt is read by columns
  fi
  # Past 10,000 references the warm helper does not load the library whole for its check.
  warm=$("$helper" warm "$db" "$work/query_in.wav" 50 16 "$([ "$n" -le 10000 ] && echo 1 || echo 0)")
  # The warm figures: the median of that process and two more.
  warm_open=("$(awk '{print $2}' <<<"$warm")") warm_rows=("$(awk '{print $4}' <<<"$warm")")
  warm_answer=("$(awk '{print $6}' <<<"$warm")")
  for run in 2 3; do
    w=$("$helper" warm "$db" "$work/query_in.wav" 50 16 0)
    warm_open+=("$(awk '{print $2}' <<<"$w")") warm_rows+=("$(awk '{print $4}' <<<"$w")")
    warm_answer+=("$(awk '{print $6}' <<<"$w")")
  done
  # Timed with the index's pages cached, as the queries are: the first run
  # faults them in.
  "$vesk" monitor -l "$db" "$work/recording.wav" >/dev/null || true
  "$timer" -o "$work/monitor$n.time" "$vesk" monitor -l "$db" "$work/recording.wav" \
    >"$work/monitor$n.txt" || true
  mon_x=$(awk -v a="$rec_s" 'END {printf "%.0f", a / ($1 + $2)}' "$work/monitor$n.time")
  echo "$n $(median3 "${cold[@]}") $(median3 "${cold_rss[@]}") $(median3 "${out_cold[@]}") ${ex[0]} ${ex_rss[0]}" \
    "$(median3 "${warm_rows[@]}") $(median3 "${warm_open[@]}") $idx_bytes $hours $same $same_out" \
    "$(cpu "$work/reindex$n.time") $(cpu "$work/add$n.time") $audio_s $mon_x $(median3 "${warm_answer[@]}")" >>"$out"
done

printf '| references | fresh process, in-library 10 s query: CPU / peak RSS | out-of-library query: CPU | exhaustive (`--exhaustive`): CPU / peak RSS | warm: rows / whole answer | index on disk | index per hour of audio | same answer as exhaustive (in / out) |\n'
printf '|---|---|---|---|---|---|---|---|\n'
while read -r n c r o e er w op ib h s so ri ad as mx wa; do
  printf '| %s | %s ms / %s MiB | %s ms | %s / %s MiB | %s / %s ms | %s MiB | %s MB | %s / %s |\n' "$n" "$c" "$r" "$o" \
    "$([ "$e" = - ] && echo "not run" || echo "$e ms")" "$er" "$w" "$wa" \
    "$(awk -v b="$ib" 'BEGIN {printf "%.0f", b / 1048576}')" "$(awk -v b="$ib" -v h="$h" 'BEGIN {printf "%.2f", b / 1e6 / h}')" \
    "$s" "$so"
done <"$out"
echo
while read -r n c r o e er w op ib h s so ri ad as mx wa; do
  printf 'at %s: open %s ms; reindex %s s of CPU (%.0f references/s, %s MiB peak RSS); add of 8 real tracks (%.0f s of audio) %s s of CPU, %.0fx real time; monitor %sx real time\n' \
    "$n" "$op" "$(awk -v x="$ri" 'BEGIN {printf "%.1f", x / 1000}')" "$(awk -v x="$ri" -v n="$n" 'BEGIN {print n / (x / 1000)}')" \
    "$(rss "$work/reindex$n.time")" "$as" "$(awk -v x="$ad" 'BEGIN {printf "%.2f", x / 1000}')" "$(awk -v x="$ad" -v a="$as" 'BEGIN {print a / (x / 1000)}')" "$mx"
done <"$out"
echo "a process: /bin/true $nothing_ms ms of CPU, vesk --version $(median3 "${start[@]}") ms"

mkdir -p docs
gnuplot <<PLOT
set terminal pngcairo size 800,540
set output "docs/scale_query_time.png"
set logscale xy
set xlabel "references in the library (4-minute tracks)"
set ylabel "CPU per 10 s query (ms)"
set key below
set grid
plot "$out" using 1:2 with linespoints title "fresh process, through the index", \
     "$out" using 1:7 with linespoints title "warm process, rows through the index", \
     "$out" using 1:17 with linespoints title "warm process, whole answer", \
     "$out" using 1:(\$5 > 0 ? \$5 : 1/0) with linespoints title "fresh process, exhaustive", \
     $nothing_ms with lines dashtype 2 lc rgb "gray40" title "a process that does nothing (/bin/true)"
PLOT
