# SPDX-License-Identifier: MIT
"""Sharded identification on a LocalCluster of worker processes: the same
answers as one Library, through the shards' candidate indexes or voting over
every reference, also when a worker (or every worker) dies in the middle of
a batch; a shard that cannot load fails its batch, and nothing waits without
a bound."""

import functools
import gc
import logging
import os
import signal
import sqlite3
import time

import dask
import numpy as np
import pytest
from conftest import clip, cut, write_db

import vesk_audio
from vesk_audio import distributed as vd

distributed = pytest.importorskip("distributed")

SECONDS = 6
REFS = 14


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A database with a removed entry (a gap in the numbers) and two copies
    of one signature (equal scores, told apart by number only)."""
    path = tmp_path_factory.mktemp("store") / "refs.db"
    streams = [vesk_audio.signature(reference(k)).stream for k in range(REFS)]
    entries = [(f"track{k:02}.wav", s, 1, SECONDS) for k, s in enumerate(streams)]
    entries.append(("copy-of-track03.wav", streams[3], 1, SECONDS))
    write_db(path, entries)
    conn = sqlite3.connect(path)
    with conn:
        conn.execute("DELETE FROM reference WHERE id = ?", (6,))
    conn.close()
    return path


@functools.lru_cache(maxsize=None)
def reference(k):
    return clip(300 + k, SECONDS)


def queries(n):
    out = []
    for q in range(n):
        if q % 5 == 4:
            out.append(clip(900 + q, 2))  # in none of the references
        else:
            out.append(cut(reference(q % REFS), 3 + q % 40, 2))
    return out


def expected(store, qs):
    # The cluster votes over every reference and runs no factor search.
    with vesk_audio.Library(store) as lib:
        return [lib.identify(q, exhaustive=True, search=False) for q in qs]


@pytest.fixture(scope="module")
def indexed_store(store, tmp_path_factory):
    """The same database with its candidate index, filed from the stored
    signatures as a writer files a library that has none."""
    path = tmp_path_factory.mktemp("indexed") / "refs.db"
    path.write_bytes(store.read_bytes())
    vesk_audio.Library(path, create=True).close()
    with vesk_audio.Library(path) as lib:
        assert lib.stale == ""
    return path


def expected_indexed(store, qs, rescore=16):
    # One Library through its index, without the factor search.
    with vesk_audio.Library(store) as lib:
        return [lib.identify(q, rescore=rescore, search=False) for q in qs]


def assert_same(got, want):
    assert len(got) == len(want)
    for k, (g, w) in enumerate(zip(got, want)):
        assert (g.query_windows, g.query_peaks) == (w.query_windows, w.query_peaks), k
        assert g.rows.dtype == w.rows.dtype
        assert np.array_equal(g.rows, w.rows), f"query {k}:\n{g.rows}\n{w.rows}"
        assert g.names == w.names, k
        # The answer too: the cluster decides by the rule one Library applies.
        gd, wd = g.decision, w.decision
        assert (gd.match, gd.confidence, gd.offset, gd.order) == (wd.match, wd.confidence, wd.offset, wd.order), k
        assert g.best() == w.best(), k
        assert g.candidates == w.candidates and g.also == w.also, k


def local_cluster(workers):
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"), **vd.WORKER_ENVIRON)
    dask.config.set({"distributed.nanny.pre-spawn-environ": environ})
    return distributed.LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address=":0",
        silence_logs=logging.CRITICAL,
        memory_limit="1GiB",
    )


@pytest.fixture(scope="module")
def client():
    with local_cluster(2) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.mark.parametrize("shards", [1, 2, 3, 20])
def test_sharded_equals_one_index(client, store, shards):
    qs = queries(12)
    want = expected(store, qs)
    assert any(len(w) > 1 and w.rows["score"][0] == w.rows["score"][1] for w in want), "a tie across shards"
    assert any(w.best() is not None for w in want) and any(w.best() is None for w in want)
    with vd.ShardedLibrary(client, store, shards=shards, exhaustive=True) as lib:
        assert lib.size == REFS
        got = lib.identify(qs, chunk=5)  # the last chunk is short
    assert_same(got, want)


@pytest.mark.parametrize("shards, rescore", [(2, 4), (3, 5)])
def test_sharded_index_equals_one_library(client, indexed_store, shards, rescore):
    # With few candidates kept, the shards' best must make up the library's
    # best exactly, ties in hits told apart by number.
    qs = queries(12)
    want = expected_indexed(indexed_store, qs, rescore)
    assert any(0 < len(w) < REFS for w in want), "the index chose among the references"
    assert any(w.best() is not None for w in want) and any(w.best() is None for w in want)
    with vd.ShardedLibrary(client, indexed_store, shards=shards, rescore=rescore) as lib:
        assert lib.size == REFS
        got = lib.identify(qs, chunk=5)
    assert_same(got, want)


def test_shards_live_on_the_workers(client, store):
    with vd.ShardedLibrary(client, store, shards=2, exhaustive=True) as lib:
        holders = client.who_has(list(lib.shard_futures))
        assert sorted(a for f in lib.shard_futures for a in holders[f.key]) == sorted(client.scheduler_info()["workers"])
        sizes = client.run(lambda dask_worker: {k: len(v.refs) for k, v in dask_worker.data.items()
                                               if isinstance(v, vd.Shard)})
        # Numbers 1..15 without 6: eight odd, six even.
        assert sorted(n for per in sizes.values() for n in per.values()) == [6, 8]


@pytest.mark.parametrize("indexed", [False, True])
def test_a_shard_reloaded_after_a_removal_refuses(store, tmp_path, indexed):
    # What a shard rebuilt after a lost worker does when the store lost an
    # entry in the meantime: it would answer without it, so it refuses.
    path = tmp_path / "changing.db"
    path.write_bytes(store.read_bytes())
    conn = sqlite3.connect(path)
    ids = np.array([r[0] for r in conn.execute("SELECT id FROM reference ORDER BY id")], dtype=np.int64)
    recipe = (str(path), 2, 0, int(ids[-1]), vd._digest(ids[ids % 2 == 0]), indexed)
    assert list(vd.Shard(*recipe).refs) == list(ids[ids % 2 == 0])
    with conn:
        conn.execute("DELETE FROM reference WHERE id = ?", (int(ids[ids % 2 == 0][0]),))
    conn.close()
    with pytest.raises(vesk_audio.Error, match="removed since the library was opened"):
        vd.Shard(*recipe)


def test_an_indexed_shard_keeps_its_index_in_a_folder_of_its_own(store):
    ids = np.array([r[0] for r in vd._native.list_references(str(store))], dtype=np.int64)
    shard = vd.Shard(str(store), 3, 1, int(ids[-1]), vd._digest(ids[ids % 3 == 1]), True)
    folder = shard._loaded[3]
    assert os.path.isfile(os.path.join(folder, "data.mdb"))
    # Its counts are one per combination of the query; a query cut from one of
    # its references (numbered from 1 in entry order) finds postings, one of
    # silence has no combination.
    q = vesk_audio.signature(cut(reference(int(ids[ids % 3 == 1][0]) - 1), 1, 2))
    assert len(shard.counts(q.stream)) > 0 and shard.counts(q.stream).sum() > 0
    assert len(shard.counts(vesk_audio.signature(np.zeros(44100, dtype=np.int32)).stream)) == 0
    del shard
    gc.collect()
    assert not os.path.exists(folder), "the shard's folder goes with it"


def copy_store(store, tmp_path):
    path = tmp_path / "changing.db"
    path.write_bytes(store.read_bytes())
    return path


def kill_and_wait(client, addresses):
    """SIGKILLs the workers at `addresses` and waits for the nannies to bring
    as many back."""
    pids = client.run(os.getpid, workers=list(addresses))
    count = len(client.scheduler_info()["workers"])
    for pid in pids.values():
        os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        now = set(client.scheduler_info()["workers"])
        if now.isdisjoint(addresses) and len(now) == count:
            return
        time.sleep(0.1)
    raise AssertionError("the killed workers did not come back")


def test_a_shard_that_cannot_load_fails_its_batch(client, store, tmp_path):
    path = copy_store(store, tmp_path)
    qs = [vesk_audio.signature(q) for q in queries(4)]
    want = expected(path, qs)
    with vd.ShardedLibrary(client, path, shards=2, timeout=60, exhaustive=True) as lib:
        assert_same(lib.identify(qs), want)
        shard = lib.shard_futures[0]
        conn = sqlite3.connect(path)
        with conn:
            conn.execute("DELETE FROM reference WHERE id = (SELECT MIN(id) FROM reference WHERE id % 2 = 0)")
        conn.close()
        # A copy of the shard on another worker loads it there, finds the
        # entry gone and fails the task that needed it, not Dask's transfer.
        holder = next(iter(client.who_has([shard])[shard.key]))
        other = next(w for w in client.scheduler_info()["workers"] if w != holder)
        moved = client.submit(vd._match, shard, [qs[0].stream], workers=[other], allow_other_workers=False, pure=False)
        with pytest.raises(vesk_audio.Error, match="references were removed since the library was opened"):
            moved.result(timeout=30)
        # Its worker lost, the shard is rebuilt elsewhere, refuses, and the
        # batch fails with that reason.
        kill_and_wait(client, [holder])
        started = time.monotonic()
        with pytest.raises(vesk_audio.Error, match="references were removed since the library was opened"):
            lib.identify(qs)
        assert time.monotonic() - started < 30
    # The cluster is none the worse for it.
    with vd.ShardedLibrary(client, store, shards=2, timeout=60, exhaustive=True) as lib:
        assert_same(lib.identify(qs), expected(store, qs))


def test_waits_are_bounded(client, store):
    qs = [vesk_audio.signature(q) for q in queries(40)]
    with vd.ShardedLibrary(client, store, shards=2, exhaustive=True) as lib:
        batch = lib.submit(qs, chunk=1)
        with pytest.raises(TimeoutError, match=r"a batch of 40 queries did not finish within 0.001 s \(\d+ of 80 tasks"):
            batch.result(timeout=0.001)
        assert all(f.status == "cancelled" for per in batch.futures for f in per)
        assert_same(lib.identify(qs[:5]), expected(store, qs[:5]))
    with distributed.LocalCluster(n_workers=0, processes=True, dashboard_address=":0",
                                  silence_logs=logging.CRITICAL) as empty, distributed.Client(empty) as c:
        started = time.monotonic()
        with pytest.raises(TimeoutError, match="shard\\(s\\) did not finish within 2 s"):
            vd.ShardedLibrary(c, store, shards=2, timeout=2)
        assert time.monotonic() - started < 20


def test_timeout_is_checked(client, store):
    for bad, error in [(0, ValueError), (-1.0, ValueError), ("10", TypeError), (True, TypeError)]:
        with pytest.raises(error, match="timeout must be"):
            vd.ShardedLibrary(client, store, timeout=bad)


def mid_batch(client, lib, qs, victims):
    """Submits `qs` one query to a task, kills `victims` once the first task
    is done, and returns the batch's answers."""
    pids = client.run(os.getpid, workers=list(victims))
    batch = lib.submit(qs, chunk=1)  # many small tasks: the kill lands mid-batch
    flat = [f for per in batch.futures for f in per]
    next(distributed.as_completed(flat))
    done = sum(f.done() for f in flat)
    for pid in pids.values():
        os.kill(pid, signal.SIGKILL)
    assert done < len(flat), "the batch ended before the workers died; make it longer"
    return batch.result(timeout=120)


def test_killed_worker_mid_batch(client, store):
    qs = [vesk_audio.signature(q) for q in queries(80)]
    want = expected(store, qs)
    with vd.ShardedLibrary(client, store, shards=2, exhaustive=True) as lib:
        victim = next(iter(client.who_has([lib.shard_futures[0]])[lib.shard_futures[0].key]))
        assert_same(mid_batch(client, lib, qs, [victim]), want)
        deadline = time.monotonic() + 60
        while victim in client.scheduler_info()["workers"] and time.monotonic() < deadline:
            time.sleep(0.1)
        holder = client.who_has([lib.shard_futures[0]])[lib.shard_futures[0].key]
        assert holder and victim not in holder, "shard 0 was rebuilt elsewhere"
        assert_same(lib.identify(qs[:10]), want[:10])


def test_every_worker_killed_mid_batch(client, store):
    # The shards are lost with no worker left to hold them; they are loaded
    # again on the workers that come back.
    qs = [vesk_audio.signature(q) for q in queries(60)]
    want = expected(store, qs)
    client.wait_for_workers(2, timeout=60)
    with vd.ShardedLibrary(client, store, shards=3, timeout=120, exhaustive=True) as lib:
        before = set(client.scheduler_info()["workers"])
        assert_same(mid_batch(client, lib, qs, before), want)
        assert before.isdisjoint(client.scheduler_info()["workers"]), "every worker is a new one"
        assert_same(lib.identify(qs[:10]), want[:10])


def test_killed_worker_mid_batch_through_the_index(client, indexed_store):
    # The lost shard's candidate index is filed again from the store on
    # another worker; the lost counts and candidates are made again there.
    qs = [vesk_audio.signature(q) for q in queries(24)]
    want = expected_indexed(indexed_store, qs)
    client.wait_for_workers(2, timeout=60)
    with vd.ShardedLibrary(client, indexed_store, shards=2) as lib:
        victim = next(iter(client.who_has([lib.shard_futures[0]])[lib.shard_futures[0].key]))
        assert_same(mid_batch(client, lib, qs, [victim]), want)
        assert_same(lib.identify(qs[:10]), want[:10])
