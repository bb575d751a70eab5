#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `vesk monitor`'s speed on the scale benchmark's libraries and recording
# (bench/scale.sh makes them: the 8 real tracks played one after another):
# CPU, peak RSS and real-time factor of one run through the candidate index,
# of `--follow` fed the same recording through a pipe, and of the plain
# fingerprint of the recording (the floor under any monitor); then whether
# the one-pass timeline equals the slice-by-slice `--exhaustive` one, line
# for line (EXHAUSTIVE=0 skips that, which takes about a minute per 10,000
# references).
#
# Usage: bench/monitor.sh               (after bench/scale.sh)
#        SIZES="1000 10000" WORK=build-bench/scale BUILD=build-bench bench/monitor.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
work=${WORK:-$build/scale}
sizes=${SIZES:-"1000 10000"}
vesk=$build/tools/vesk/vesk
rec=$work/recording.wav
[ -x "$vesk" ] || { echo "bench/monitor.sh: $vesk not built (run bench/scale.sh)" >&2; exit 1; }
[ -f "$rec" ] || { echo "bench/monitor.sh: $rec missing (run bench/scale.sh)" >&2; exit 1; }
rec_s=$(soxi -D "$rec")

# user + sys (ms), peak RSS (MiB) and real-time factor from time's last line.
measure() { awk -v a="$rec_s" 'END {printf "%.0f ms / %.0f MiB / %.0fx", ($1 + $2) * 1000, $3 / 1024, a / ($1 + $2)}' "$1"; }

/usr/bin/time -f "%U %S %M" -o "$work/sig.time" "$vesk" signature --out "$work/recording.sig" "$rec"
echo "recording: $(printf '%.0f' "$rec_s") s; its fingerprint alone: $(measure "$work/sig.time") (CPU / peak RSS / real time)"
printf '| references | monitor: CPU / peak RSS / real time | --follow from a pipe | same lines as --exhaustive |\n|---|---|---|---|\n'
for n in $sizes; do
  db=$work/lib$n.db
  [ -f "$db.done" ] || { echo "bench/monitor.sh: $db missing (SIZES=$n bench/scale.sh)" >&2; exit 1; }
  /usr/bin/time -f "%U %S %M" -o "$work/mon$n.time" "$vesk" monitor -l "$db" "$rec" >"$work/mon$n.txt" || true
  /usr/bin/time -f "%U %S %M" -o "$work/follow$n.time" "$vesk" monitor --follow -l "$db" - <"$rec" \
    >"$work/follow$n.txt" || true
  same=-
  if [ "${EXHAUSTIVE:-1}" = 1 ]; then
    "$vesk" monitor --exhaustive -l "$db" "$rec" >"$work/mon_ex$n.txt" || true
    if cmp -s "$work/mon$n.txt" "$work/mon_ex$n.txt"; then
      same=yes
    else
      same="NO ($(diff "$work/mon$n.txt" "$work/mon_ex$n.txt" | grep -c '^[<>]') lines differ)"
    fi
  fi
  echo "| $n | $(measure "$work/mon$n.time") | $(measure "$work/follow$n.time") | $same |"
done
