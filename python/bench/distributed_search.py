#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the tempo, speed and pitch search adds to a query of ShardedLibrary
(2 worker processes, one shard each) on real music: one batch of 6 s
queries cut from tracks the library holds, as they are and changed by sox
in tempo, speed and pitch, and clips from outside it, answered with and
without the search, each checked against one Library's answers in the same
mode. Prints wall and client CPU seconds per query.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/distributed_search.py LIBRARY TRACKS_DIR [QUERIES]

LIBRARY is read only (with its candidate index); TRACKS_DIR holds WAV files
the library holds.
"""

import logging
import os
import subprocess
import sys
import tempfile
import time

import dask
import distributed

import vesk_audio
from vesk_audio.distributed import WORKER_ENVIRON, ShardedLibrary

CHANGES = [[], ["tempo", "1.05"], ["tempo", "0.95"], ["speed", "0.96"], ["pitch", "60"], None]  # None: outside


def queries(tracks_dir, count, tmp):
    tracks = sorted(os.path.join(tracks_dir, f) for f in os.listdir(tracks_dir) if f.endswith(".wav"))
    out = []
    for k in range(count):
        change = CHANGES[k % len(CHANGES)]
        if change is None:
            out.append(vesk_audio.voices(k, 6 * vesk_audio.SAMPLE_RATE))
            continue
        track = tracks[k % len(tracks)]
        seconds = float(subprocess.run(["soxi", "-D", track], check=True, capture_output=True, text=True).stdout)
        path = os.path.join(tmp, f"q{k}.wav")
        subprocess.run(["sox", track, path, "trim", f"{(7.0 * k) % max(1.0, seconds - 7):.1f}", "6", *change],
                       check=True, capture_output=True)
        out.append(vesk_audio.decode(path))
    return out


def same(got, want):
    return all(
        len(g.rows) == len(w.rows) and (g.rows == w.rows).all() and g.candidates == w.candidates
        and g.factor == w.factor and g.decision.alignments == w.decision.alignments and g.match == w.match
        for g, w in zip(got, want)
    )


def timed(run):
    wall, cpu = time.perf_counter(), time.process_time()
    out = run()
    return out, time.perf_counter() - wall, time.process_time() - cpu


def main():
    library, tracks_dir = sys.argv[1], sys.argv[2]
    nq = int(sys.argv[3]) if len(sys.argv) > 3 else 36
    with tempfile.TemporaryDirectory() as tmp:
        qs = queries(tracks_dir, nq, tmp)
    want, lines = {}, []
    with vesk_audio.Library(library) as lib:
        print(f"{len(lib)} references, {nq} queries of 6 s")
        for search in (False, True):
            want[search], wall, cpu = timed(lambda: [lib.identify(q, search=search) for q in qs])
            lines.append(f"one Library, search={search}: {wall / nq:.3f} s wall, {cpu / nq:.3f} s CPU per query")
    kinds = [w.factor[0] for w in want[True]]
    print("searched answers: " + ", ".join(f"{k} {kinds.count(k)}" for k in ("none", "tempo", "speed", "pitch"))
          + f", {sum(w.match for w in want[True])} matched")
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"), **WORKER_ENVIRON)
    dask.config.set({"distributed.nanny.pre-spawn-environ": environ})
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  silence_logs=logging.CRITICAL) as cluster, distributed.Client(cluster) as client:
        for search in (False, True):
            with ShardedLibrary(client, library, shards=2, search=search) as sharded:
                sharded.identify(qs[:4])  # warm up
                got, wall, cpu = timed(lambda: sharded.identify(qs))
            verdict = "same answers" if same(got, want[search]) else "DIFFERENT ANSWERS"
            lines.append(f"ShardedLibrary, 2 shards, search={search}: {wall / nq:.3f} s wall, "
                         f"{cpu / nq:.3f} s client CPU per query ({verdict})")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
