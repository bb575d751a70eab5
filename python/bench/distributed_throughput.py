#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Queries per second of ShardedLibrary on a LocalCluster of 1, 2 and 4
worker processes (one thread each, one shard per worker), for one batch of
queries against a synthesised reference database with its candidate index:
through the shards' candidate indexes (the default) and voting over every
reference (exhaustive), each checked against one Library's answers.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/distributed_throughput.py [REFS] [QUERIES]
"""

import logging
import os
import sys
import tempfile
import time

import dask
import distributed

import vesk_audio
from vesk_audio.distributed import WORKER_ENVIRON, ShardedLibrary

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from conftest import write_db  # noqa: E402  (the tests' database writer)

SECONDS = 30
QUERY_SECONDS = 5


def main():
    refs = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    nq = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rate = vesk_audio.SAMPLE_RATE
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "refs.db")
        entries, queries = [], []
        for k in range(refs):
            clip = vesk_audio.voices(k, SECONDS * rate)
            entries.append((f"track{k}.wav", vesk_audio.signature(clip).stream, 1, SECONDS))
            if len(queries) < nq:
                start = (k % 100) * vesk_audio.HOP
                queries.append(vesk_audio.signature(clip[start : start + QUERY_SECONDS * rate]))
        while len(queries) < nq:
            queries.append(queries[len(queries) % refs])
        write_db(db, entries)
        vesk_audio.Library(db, create=True).close()  # files its candidate index
        want, single = {}, {}
        with vesk_audio.Library(db) as lib:
            for exhaustive in (False, True):
                t = time.perf_counter()
                want[exhaustive] = [lib.identify(q, search=False, exhaustive=exhaustive) for q in queries]
                single[exhaustive] = time.perf_counter() - t
        print(f"{refs} references of {SECONDS} s, {nq} queries of {QUERY_SECONDS} s (signatures computed beforehand)")
        for exhaustive in (False, True):
            print(f"one Library in this process, {'exhaustive' if exhaustive else 'through its index'}: "
                  f"{nq / single[exhaustive]:7.1f} queries/s")
        environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"), **WORKER_ENVIRON)
        dask.config.set({"distributed.nanny.pre-spawn-environ": environ})
        for workers in (1, 2, 4):
            with distributed.LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                silence_logs=logging.CRITICAL,
            ) as cluster, distributed.Client(cluster) as client:
                for exhaustive in (False, True):
                    with ShardedLibrary(client, db, shards=workers, exhaustive=exhaustive, search=False) as sharded:
                        sharded.identify(queries[:10])  # warm up
                        t = time.perf_counter()
                        got = sharded.identify(queries)
                        took = time.perf_counter() - t
                    same = all(
                        len(g.rows) == len(w.rows) and (g.rows == w.rows).all() and g.names == w.names
                        and g.candidates == w.candidates
                        for g, w in zip(got, want[exhaustive])
                    )
                    print(f"{workers} worker process(es), {workers} shard(s), "
                          f"{'exhaustive' if exhaustive else 'candidate indexes'}: {nq / took:7.1f} queries/s"
                          f" ({'same answers' if same else 'DIFFERENT ANSWERS'})")


if __name__ == "__main__":
    main()
