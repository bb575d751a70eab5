# SPDX-License-Identifier: MIT
"""Identification against a reference database split over a Dask cluster.

The references are split into K shards by database number (id mod K). Each
shard is the result of a task that loads it from the store on the worker
that runs it, so the signatures never pass through the scheduler, and a
shard lost with its worker is loaded again by the scheduler from the same
task on another worker (an actor would not come back). A query's signature
is computed once, on the client, and sent to every shard.

By default each shard files its references into a candidate index of its
own (in a temporary folder of the worker's), and a query takes the two
stages of one Library's index: every shard counts the postings of the
query's peak combinations; then every shard sums those counts, picks the
probes one index of every reference would pick (every combination present,
the rarest first for a long query), ranks its references by their aligned
hits of those probes and returns its best candidates with their exact rows;
and the client keeps the best candidates of all (most hits, then number), as
one index keeps them. With ``exhaustive=True`` each shard votes over all of
its references instead. In both, the rows are merged by score descending,
then database number ascending, which is exactly the order of one Index
that holds them.

With the tempo, speed and pitch search on (the default through the
candidate indexes), the client reads the candidates kept over every shard
from the store and answers for them with the tool's own identify path,
search included, as one Library answers for its index's candidates. The
search's transformed queries, matched library-wide, get their candidates
from the shards as a query does (their signatures go to every shard; the
query's audio never leaves the client), and those join the ones it matches.

The store must be readable at the same path from every worker (a shared
file system, or a copy on each machine).

A batch never waits forever: the shard tasks carry no worker restrictions
(a restricted task whose workers all died stays unrunnable when new workers
join), a shard never fails inside Dask's serialisation (a shard moved to
another worker loads itself there on first use, and a shard that cannot load
fails the task that uses it), and every wait is bounded by the library's
``timeout``, after which the batch's tasks are cancelled and TimeoutError
says what was left.

Dask's nannies start workers with MALLOC_TRIM_THRESHOLD_=65536, which also
turns off glibc's adaptive mmap threshold: the large buffers of every match
(the band table is rebuilt per call) are then mapped, or trimmed from the
thread's arena, and faulted in afresh, which made matching on a worker
thread about six times slower here. Start the workers with WORKER_ENVIRON, e.g. ``dask.config.set({"distributed.nanny.pre-spawn-
environ": {**dask.config.get("distributed.nanny.pre-spawn-environ"),
**WORKER_ENVIRON}})`` before the cluster starts.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import tempfile
import uuid
from concurrent.futures import ThreadPoolExecutor
from typing import List, Optional, Sequence

import numpy as np

import distributed

from . import (
    DECISION_ROWS,
    MATCH_THRESHOLD,
    Decision,
    Error,
    Signature,
    _decide,
    _native,
    _samples_at_44100,
    decode,
    signature,
)
from .library import IDENTIFIED_DTYPE, Identification, _store_needed, load_index, signature_streams

__all__ = ["ShardedLibrary", "Shard", "Batch", "WORKER_ENVIRON"]

# Keeps the match's buffers on the heap between calls (see above), at the
# cost of up to 1 GiB of freed heap that a worker keeps.
WORKER_ENVIRON = {"MALLOC_TRIM_THRESHOLD_": str(1 << 30), "MALLOC_MMAP_THRESHOLD_": str(1 << 30)}


def _digest(ids: np.ndarray) -> str:
    return hashlib.blake2b(np.ascontiguousarray(ids, dtype="<i8").tobytes(), digest_size=16).hexdigest()


class Shard:
    """The references of one shard, loaded from the store where it lives:
    an Index of their signatures (exhaustive), or a candidate index of
    them in a temporary folder of the worker's, removed with the shard.

    It pickles as the recipe that loads it, so if Dask ever moves it to
    another worker (or spills it to disk) it is read again from the store
    there rather than shipped. That load waits for the shard's first use, so
    unpickling never fails: a shard that cannot load (the store lost an
    entry since the library was opened) raises Error in the task that uses
    it, where Dask reports it, not inside Dask's own protocol layer.
    """

    def __init__(self, database: str, shards: int, shard: int, upto: int, digest: str, indexed: bool = False):
        self._recipe = (database, shards, shard, upto, digest, indexed)
        self._loaded = None
        self._load()

    @classmethod
    def _unloaded(cls, *recipe) -> "Shard":
        shard = cls.__new__(cls)
        shard._recipe = recipe
        shard._loaded = None
        return shard

    def _load(self):
        if self._loaded is None:
            database, shards, shard, upto, digest, indexed = self._recipe
            ids = [r[0] for r in _native.list_references(database) if r[0] % shards == shard and r[0] <= upto]
            if indexed:
                folder = tempfile.mkdtemp(prefix="vesk-shard-")
                try:
                    index = _native.ShardIndex(database, folder, ids)
                except BaseException:
                    shutil.rmtree(folder, ignore_errors=True)
                    raise
                refs = np.array(index.ids(), dtype=np.int64)
                names = None
            else:
                folder = None
                index, refs, names = load_index(database, ids)
            if _digest(refs) != digest:
                self._drop(index, folder)
                raise Error(f"{database}: references were removed since the library was opened; open it again")
            self._loaded = (index, refs, names, folder)
        return self._loaded

    @staticmethod
    def _drop(index, folder) -> None:
        if folder is None:
            index.close()
        else:
            del index
            shutil.rmtree(folder, ignore_errors=True)

    def __del__(self):
        loaded, self._loaded = getattr(self, "_loaded", None), None
        if loaded is not None and loaded[3] is not None:
            self._drop(loaded[0], loaded[3])

    @property
    def index(self):
        return self._load()[0]

    @property
    def refs(self) -> np.ndarray:
        return self._load()[1]

    @property
    def names(self) -> List[str]:
        return self._load()[2]

    def __reduce__(self):
        return (Shard._unloaded, self._recipe)

    def __sizeof__(self) -> int:
        # The signatures' peaks (6 bytes each, 8 in memory) dominate; Dask
        # uses this to keep the shard where it is. A candidate index lives
        # in its folder, mapped.
        if self._loaded is None:
            return 1024
        index, refs, _, folder = self._loaded
        if folder is not None:
            return 16 * len(refs) + 1024
        return 8 * index._native.peaks() + 16 * len(refs) + 1024

    def match(self, stream: bytes):
        """This shard's rows for a query signature stream, with database numbers."""
        index, refs, names, _ = self._load()
        result = index.match_signature(stream)
        pos = result.rows["id"].astype(np.int64)
        rows = np.empty(len(pos), dtype=IDENTIFIED_DTYPE)
        rows["ref"] = refs[pos]
        for f in ("offset", "score", "votes"):
            rows[f] = result.rows[f]
        return rows, [names[p] for p in pos]

    def counts(self, stream: bytes) -> np.ndarray:
        """The shard's postings under each of the query's peak combinations."""
        return np.asarray(self._load()[0].counts(stream), dtype=np.uint64)

    def candidates(self, stream: bytes, probes: List[int], count: int, every: bool = False):
        """The shard's `count` best-hit references for the probes chosen over
        every shard: [(number, hits, [(offset, score, votes)])]; with `every`,
        its references without a hit follow them."""
        return self._load()[0].candidates(stream, probes, count, every)


def _hold(streams: List[bytes]) -> List[bytes]:
    # A task whose result is a chunk of query signatures, so that each enters
    # the graph once and every shard fetches it from there (and a lost copy
    # is made again).
    return streams


def _match(shard: Shard, streams: List[bytes]):
    return [shard.match(s) for s in streams]


def _counts(shard: Shard, streams: List[bytes]):
    return [shard.counts(s) for s in streams]


def _candidates(shard: Shard, streams: List[bytes], count: int, every: bool, *per_shard):
    # Each query's posting counts summed over the shards, the probes one
    # index of every reference takes for them, and this shard's best
    # candidates for those probes. Every shard sums the counts itself,
    # which costs less than a task of its own. With `every`, the library is
    # no larger than the rescoring and every reference is a candidate.
    out = []
    for q, s in enumerate(streams):
        probes = _native.shard_probes(sum(c[q] for c in per_shard))
        out.append(shard.candidates(s, probes, count, every))
    return out


def _chosen(parts, count: int) -> list:
    # The `count` candidates with the most hits over every shard (then the
    # lowest numbers), in number order, as one index keeps them.
    best = sorted((c for part in parts for c in part), key=lambda c: (-c[1], c[0]))[:count]
    return sorted(best, key=lambda c: c[0])


def merge(parts, query: Signature, judge=None, meta=None, references: int = 0, top: int = 3) -> Identification:
    """The rows of every shard for one query, ranked as one Index ranks them,
    and the answer judge(rows) decides on them (without it, no match), as
    Library.identify(..., exhaustive=True, search=False) gives it. `meta`
    maps a reference's number to its (name, path, group)."""
    rows = np.concatenate([p[0] for p in parts]) if parts else np.empty(0, dtype=IDENTIFIED_DTYPE)
    names = [n for p in parts for n in p[1]]
    order = np.lexsort((rows["ref"], -rows["score"].astype(np.int64)))
    rows = rows[order]
    names = [names[k] for k in order]
    meta = meta or {}
    d = judge(rows) if judge is not None and len(rows) else Decision()
    cands = []
    for k, (pos, conf) in enumerate(d.order[:top]):
        r = rows[pos]
        ref = int(r["ref"])
        _, path, group = meta.get(ref, (names[pos], "", ref))
        offset = d.offset if k == 0 else int(r["offset"])
        cands.append((ref, names[pos], path, group, offset, int(r["score"]), int(r["votes"]), conf))
    also = []
    if cands:
        also = [m[0] for ref, m in sorted(meta.items()) if m[2] == cands[0][3] and ref != cands[0][0]]
    ranking = [(int(r["ref"]), names[k], int(r["offset"]), int(r["score"]), int(r["votes"])) for k, r in enumerate(rows)]
    return Identification(query, (d.match, references, cands, also, d.alignments, ("none", 1.0, 0), ranking))


def _with_audio(query):
    """(signature, (samples at 44100 Hz, channels)) of a query, as
    Library.identify takes it; a Signature has no audio (None) and a path is
    decoded by the tool's decoder."""
    if isinstance(query, Signature):
        return query, None
    if isinstance(query, (str, os.PathLike)):
        query = decode(query)
    samples, channels, rate = (*query, None, None)[:3] if isinstance(query, tuple) else (query, None, None)
    clip = _samples_at_44100(samples, channels, rate)
    return signature(*clip), clip


def _as_signature(query) -> Signature:
    return _with_audio(query)[0]


def _bounded_wait(futures, timeout: Optional[float], what: str) -> None:
    """Waits for every future to finish or fail; past `timeout` seconds,
    raises TimeoutError saying how far they got."""
    try:
        distributed.wait(futures, timeout=timeout)
    except TimeoutError:  # distributed.TimeoutError is the builtin one
        done = sum(f.done() for f in futures)
        raise TimeoutError(
            f"{what} did not finish within {timeout:g} s ({done} of {len(futures)} tasks done; "
            "are the cluster's workers alive?); its tasks were cancelled"
        ) from None


class Batch:
    """Queries on their way through the cluster; result() waits for all."""

    def __init__(self, client, queries: list, futures: List[list], timeout: Optional[float] = None, finish=None):
        self._client = client
        # finish(parts of every shard, query) -> Identification
        self._finish = finish or (lambda parts, sig: merge(parts, sig))
        self._queries = queries
        self._timeout = timeout
        self.futures = futures  # per chunk of queries, one future per shard

    def result(self, timeout: Optional[float] = ...) -> List[Identification]:
        """The identifications in query order. Waits at most `timeout`
        seconds (by default the library's; None waits for ever), then raises
        TimeoutError; a shard that cannot load raises its Error. Either way
        the batch's tasks are cancelled."""
        if timeout is ...:
            timeout = self._timeout
        flat = [f for per_chunk in self.futures for f in per_chunk]
        try:
            _bounded_wait(flat, timeout, f"a batch of {len(self._queries)} queries")
            parts = iter(self._client.gather(flat))
        except BaseException:
            self._client.cancel(flat)
            raise
        per_query = []
        for per_chunk in self.futures:
            by_shard = [next(parts) for _ in per_chunk]
            per_query.extend([rows[q] for rows in by_shard] for q in range(len(by_shard[0])))
        # The answers read the store and search without the GIL, so the
        # client's cores share them.
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            return list(pool.map(self._finish, per_query, self._queries))


class ShardedLibrary:
    """A `vesk` reference database held in K shards on the workers of a Dask client.

    ``identify`` gives, query for query and row for row, what one
    ``Library(database).identify(query, top=top, threshold=threshold,
    rescore=rescore, search=search, exhaustive=exhaustive)`` gives: through
    the shards' candidate indexes (the default; equal to one Library whose
    index was built from the store as it is, without postings that removals
    left behind), or with every shard voting over all of its references
    (exhaustive, which runs no search: search=True is refused with it). The
    tempo, speed and pitch search is on by default through the indexes; it
    needs the queries' audio (a Signature is answered as Library answers it,
    without the speed and pitch search). The rows are merged and the answer
    decided by the tool's rule, with the library's recording groups. The
    shards stay on the workers until close(). Loading the shards and each
    batch wait at most `timeout` seconds (None: without a bound), then fail
    with TimeoutError.
    """

    def __init__(
        self,
        client: "distributed.Client",
        database,
        shards: Optional[int] = None,
        timeout: Optional[float] = 600.0,
        *,
        top: int = 3,
        threshold: float = MATCH_THRESHOLD,
        rescore: int = 16,
        exhaustive: bool = False,
        search: Optional[bool] = None,
    ):
        self.client = client
        self.database = os.path.abspath(os.fspath(database))
        workers = sorted(client.scheduler_info()["workers"])
        if shards is None:
            shards = max(1, len(workers))
        if not isinstance(shards, int) or isinstance(shards, bool):
            raise TypeError(f"shards must be an int, got {type(shards).__name__}")
        if shards < 1:
            raise ValueError(f"shards must be at least 1, got {shards}")
        if timeout is not None:
            if not isinstance(timeout, (int, float)) or isinstance(timeout, bool):
                raise TypeError(f"timeout must be a number of seconds or None, got {type(timeout).__name__}")
            if not timeout > 0:
                raise ValueError(f"timeout must be positive, got {timeout}")
        self.shards = shards
        self.timeout = timeout
        for name, v in (("top", top), ("rescore", rescore)):
            if not isinstance(v, int) or isinstance(v, bool) or v < 1:
                raise ValueError(f"{name} must be a positive int, got {v!r}")
        self.top, self.threshold, self.exhaustive = top, float(threshold), bool(exhaustive)
        if search and self.exhaustive:
            raise ValueError("the search runs through the shards' candidate indexes; exhaustive=True answers without it")
        self.search = not self.exhaustive if search is None else bool(search)
        self._rescored = max(rescore, top + 1)  # candidates kept, as one Library keeps them
        # Pin what a shard must hold: everything up to the highest number now
        # stored. References added later are left out of every shard alike; a
        # removal makes a shard that is loaded again refuse to serve.
        _store_needed()
        stored = _native.list_references(self.database)
        ids = np.array([r[0] for r in stored], dtype=np.int64)
        self.size = len(ids)
        self._windows = sum(int(r[8]) for r in stored)  # what the decision's chance model counts
        # (name, path, group) by number, for the answers' recording groups.
        self._meta = {int(r[0]): (r[1], r[2], int(r[3])) for r in stored}
        upto = int(ids[-1]) if len(ids) else 0
        tag = uuid.uuid4().hex[:12]
        self._shards = []
        for s in range(shards):
            digest = _digest(ids[ids % shards == s])
            # No worker restrictions: the scheduler spreads the shards over
            # idle workers, and places a lost one again on any worker, also
            # on workers that joined after every old one died.
            self._shards.append(
                client.submit(Shard, self.database, shards, s, upto, digest, not self.exhaustive,
                              key=f"vesk-shard-{tag}-{s}", pure=False)
            )
        try:
            _bounded_wait(self._shards, timeout, f"loading {self.database} in {shards} shard(s)")
        except BaseException:
            self.close()
            raise
        for f in self._shards:
            if f.status == "error":
                err = f.exception()
                self.close()
                raise err

    def __enter__(self) -> "ShardedLibrary":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Lets the workers drop the shards."""
        if self._shards:
            self.client.cancel(self._shards)
            self._shards = []

    @property
    def shard_futures(self) -> Sequence["distributed.Future"]:
        return tuple(self._shards)

    def submit(self, queries, chunk: int = 8) -> Batch:
        """Sends a batch of queries (int32 arrays of mono samples, (samples,
        channels) pairs or (samples, channels, rate) triples, DecodedAudio,
        paths of audio files, or Signatures) to every shard, `chunk` queries
        to a task (fewer, larger tasks spend less on scheduling); see
        identify. With the search on, the audio stays here for the answers."""
        if not self._shards:
            raise ValueError("the library is closed")
        if not isinstance(chunk, int) or isinstance(chunk, bool) or chunk < 1:
            raise ValueError(f"chunk must be a positive int, got {chunk!r}")
        queries = list(queries)
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            # Fingerprinting releases the GIL, so the client's cores share it.
            kept = list(pool.map(_with_audio if self.search else _as_signature, queries))
        sigs = [k[0] for k in kept] if self.search else kept
        futures = []
        submit = self.client.submit
        every = self.size <= self._rescored  # matched whole, as one Library matches it
        for at in range(0, len(sigs), chunk):
            held = submit(_hold, [s.stream for s in sigs[at : at + chunk]], pure=False)
            if self.exhaustive:
                futures.append([submit(_match, shard, held, pure=False) for shard in self._shards])
                continue
            counts = [submit(_counts, shard, held, pure=False) for shard in self._shards]
            futures.append(
                [
                    submit(_candidates, shard, held, self._rescored, every, *counts, pure=False)
                    for shard in self._shards
                ]
            )
        if self.search:
            return Batch(self.client, kept, futures, self.timeout, self._answer)
        return Batch(self.client, sigs, futures, self.timeout, self._merge if self.exhaustive else self._merge_candidates)

    def _answer(self, parts, query) -> Identification:
        """The answer over the candidates kept from every shard, searched, as
        one Library gives it for its index's candidates; `query` is the
        signature and the (samples, channels) of its audio, or None. The
        search's transformed queries get their candidates from the shards
        too (_widen), as one Library's get them from its index."""
        sig, clip = query
        ids = [c[0] for c in _chosen(parts, self._rescored)]
        samples, channels = clip if clip is not None else (None, 1)
        answer = _native.answer_candidates(
            self.database,
            sig.stream,
            samples,
            channels,
            ids,
            self.size,
            self._windows,
            self.top,
            self.threshold,
            True,
            self._widen,
        )
        return Identification(sig, answer)

    def _widen(self, stream: bytes) -> List[int]:
        """The candidates the shards choose for one signature stream, as
        submit chooses them for a query: their posting counts, then their
        best candidates for the probes of the counts summed."""
        if not self._shards:
            raise ValueError("the library is closed")
        submit = self.client.submit
        counts = [submit(_counts, shard, [stream], pure=False) for shard in self._shards]
        every = self.size <= self._rescored
        futures = [
            submit(_candidates, shard, [stream], self._rescored, every, *counts, pure=False) for shard in self._shards
        ]
        flat = counts + futures
        try:
            _bounded_wait(flat, self.timeout, "a search's candidates")
            parts = self.client.gather(futures)
        except BaseException:
            self.client.cancel(flat)
            raise
        return [c[0] for c in _chosen([p[0] for p in parts], self._rescored)]

    def _merge(self, parts, sig: Signature) -> Identification:
        judge = lambda rows: self._judge(sig.stream, rows, self._windows)  # noqa: E731
        return merge(parts, sig, judge, self._meta, self.size, self.top)

    def _merge_candidates(self, parts, sig: Signature) -> Identification:
        """The best candidates of every shard kept as one index keeps them
        (most hits, then number), their rows merged and judged against the
        library's references and windows, as one Library does."""
        chosen = _chosen(parts, self._rescored)
        flat = [(ref, offset, score, votes) for ref, _, rows in chosen for offset, score, votes in rows]
        rows = np.array(flat, dtype=IDENTIFIED_DTYPE) if flat else np.empty(0, dtype=IDENTIFIED_DTYPE)
        names = [self._meta[int(r)][0] for r in rows["ref"]]
        judge = lambda rows: self._judge(sig.stream, rows, self._windows)  # noqa: E731
        meta = {c[0]: self._meta[c[0]] for c in chosen}
        return merge([(rows, names)], sig, judge, meta, self.size, self.top)

    def _judge(self, query_stream: bytes, rows: np.ndarray, windows: int) -> Decision:
        """The decision on a merged ranking, by the rule one Library applies:
        the few rows it judges have their signatures read here, on the client."""
        if len(rows) == 0:
            return Decision()
        streams = signature_streams(self.database, [int(r) for r in rows["ref"][:DECISION_ROWS]])
        groups = [self._meta[int(r)][2] for r in rows["ref"][:DECISION_ROWS]]
        return _decide(
            query_stream, rows, lambda i: streams[int(rows["ref"][i])], self.size, windows, self.threshold, groups
        )

    def identify(self, queries, chunk: int = 8) -> List[Identification]:
        """The ranking of each query against every reference, in query order."""
        return self.submit(queries, chunk).result()

    def __repr__(self) -> str:
        mode = ", exhaustive=True" if self.exhaustive else "" if self.search else ", search=False"
        return f"ShardedLibrary({self.database!r}, shards={self.shards}, references={self.size}{mode})"
