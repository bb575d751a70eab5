#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Load on `vesk serve` over the loopback address: 16 clients identify for
# 60 s (bounded in time and in requests) 10-s stereo cuts of real music in
# MP3 and Ogg, while a writer adds other real tracks; prints one Markdown
# table (p50/p99 latency, throughput, errors, peak RSS of the server) from
# this one run. Fails when any request failed.
#
# Usage: bench/serve_load.sh [VESK [SECONDS [CLIENTS]]]
#   VESK: a built vesk (default: a Release build in build-bench)
# Needs: ffmpeg, curl, wesnoth-1.16-music and extremetuxracer-data (real music).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
library_music=/usr/share/games/wesnoth/1.16/data/core/music
added_music=/usr/share/games/etr/music
for tool in ffmpeg ffprobe curl /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench/serve_load.sh: $tool not found" >&2; exit 1; }
done
for d in "$library_music" "$added_music"; do [[ -d $d ]] || { echo "bench/serve_load.sh: $d not found" >&2; exit 1; }; done

# shellcheck source=bench/release_vesk.sh
source "$root/bench/release_vesk.sh"
vesk=$(release_vesk "$root" "${1:-}")
seconds=${2:-60}
clients=${3:-16}

work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The library: 20 tracks. The queries: 10 s from 30 s into 8 of them that
# are long enough, as MP3 and as Ogg (stereo, as they are). The writer's
# files: other tracks.
mapfile -t tracks < <(ls "$library_music"/*.ogg | head -20)
"$vesk" library add -l "$work/lib.db" "${tracks[@]}" >/dev/null 2>&1
queries=()
for t in "${tracks[@]}"; do
  (( ${#queries[@]} < 16 )) || break
  length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$t")
  [[ ${length%.*} -ge 45 ]] || continue
  q=$work/q${#queries[@]}
  ffmpeg -loglevel error -ss 30 -t 10 -i "$t" -c:a libmp3lame "$q.mp3"
  ffmpeg -loglevel error -ss 30 -t 10 -i "$t" -c:a libvorbis "$q.ogg"
  queries+=("$q.mp3" "$q.ogg")
done
mkdir "$work/add"
for f in $(ls "$added_music"/*.ogg | head -40); do ln -s "$f" "$work/add/"; done
# The service reads the writer's files through the links: resolved, they
# must lie under an allowed folder.
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$token" >"$work/token"

"$vesk" serve --library "$work/lib.db" --listen 127.0.0.1:0 --token-file "$work/token" \
  --allow-path "$added_music" >"$work/address" 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do grep -q listening "$work/address" && break; sleep 0.1; done
port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/address")
curl -sf "http://127.0.0.1:$port/health" >/dev/null

echo "vesk serve on $(nproc) cores: ${#tracks[@]} references of real music, ${#queries[@]} queries, $clients clients, ${seconds} s"
/usr/bin/python3 "$root/bench/serve_load.py" "$port" "$server" "$token" "$seconds" "$clients" 100000 "$work/add" "${queries[@]}"
kill -TERM "$server"
wait "$server"
server=
