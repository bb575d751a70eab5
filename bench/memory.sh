#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Peak memory (maximum resident set, /usr/bin/time -v) of the tool on long
# real recordings: monitor on a 60-minute MP3, library add of a 2-hour MP3,
# library add of a folder of real music on all cores, and how /dev/zero and
# /dev/urandom end. Prints one Markdown table from this one run.
#
# Usage: bench/memory.sh [VESK]   (VESK: a built vesk; default: a Release build in build-bench)
# Needs: ffmpeg, /usr/bin/time, wesnoth-1.16-music and extremetuxracer-data (real music).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
music=(/usr/share/games/wesnoth/1.16/data/core/music /usr/share/games/etr/music)
for tool in ffmpeg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench/memory.sh: $tool not found" >&2; exit 1; }
done
for d in "${music[@]}"; do [[ -d $d ]] || { echo "bench/memory.sh: $d not found" >&2; exit 1; }; done

# shellcheck source=bench/release_vesk.sh
source "$root/bench/release_vesk.sh"
vesk=$(release_vesk "$root" "${1:-}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
first=$(ls "${music[0]}"/*.ogg | head -1)
# One real track as MP3, looped without re-encoding to an hour and to two.
ffmpeg -v error -i "$first" -c:a libmp3lame -b:a 192k "$work/track.mp3"
len=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/track.mp3")
loops() { python3 -c "import math; print(math.ceil($1 / $len) - 1)"; }
ffmpeg -v error -stream_loop "$(loops 3600)" -i "$work/track.mp3" -t 3600 -c copy "$work/hour.mp3"
ffmpeg -v error -stream_loop "$(loops 7200)" -i "$work/track.mp3" -t 7200 -c copy "$work/two-hours.mp3"
mkdir "$work/folder"
n=0
for d in "${music[@]}"; do
  for f in "$d"/*.ogg; do cp "$f" "$work/folder/"; n=$((n + 1)); done
done

peak() {  # peak RSS in MB and wall seconds of a command; its exit code is ignored
  /usr/bin/time -v "$@" >/dev/null 2>"$work/time.log" || true
  local kb s
  kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.log")
  s=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.log")
  printf '%.1f MB | %s' "$(echo "$kb / 1024" | bc -l)" "$s"
}
ending() { timeout 60 "$@" 2>&1 >/dev/null | head -1 || true; }

"$vesk" library add "$work/lib.db" "$first" >/dev/null
echo "| run | peak RSS | wall | target |"
echo "|---|---|---|---|"
echo "| \`monitor\` on a 60-minute MP3 | $(peak "$vesk" monitor -l "$work/lib.db" "$work/hour.mp3") | < 50 MB |"
echo "| \`monitor --follow\` on the same MP3 piped in | $(peak bash -c "cat '$work/hour.mp3' | '$vesk' monitor --follow -l '$work/lib.db' -") | < 50 MB |"
echo "| \`library add\` of a 2-hour MP3 | $(peak "$vesk" library add "$work/two.db" "$work/two-hours.mp3") | < 50 MB |"
echo "| \`library add\` of a folder of $n real tracks, all cores | $(peak "$vesk" library add "$work/folder.db" "$work/folder") | < 100 MB |"
echo "| \`identify\` on \`/dev/zero\` | $(peak "$vesk" identify -l "$work/lib.db" /dev/zero) | ends: $(ending "$vesk" identify -l "$work/lib.db" /dev/zero) |"
echo "| \`identify\` on \`/dev/urandom\` | $(peak "$vesk" identify -l "$work/lib.db" /dev/urandom) | ends: $(ending "$vesk" identify -l "$work/lib.db" /dev/urandom) |"
