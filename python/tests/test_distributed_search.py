# SPDX-License-Identifier: MIT
"""Sharded identification with the tempo, speed and pitch search, on real
music: the same answers as one Library through its index (rows, decision,
factor, alignments), for queries from inside and outside the library and
changed in tempo, speed and pitch, also when a worker dies mid-batch."""

import os
import shutil
import subprocess

import pytest
from test_distributed import assert_same, local_cluster, mid_batch

import vesk_audio
from vesk_audio import distributed as vd

distributed = pytest.importorskip("distributed")

MUSIC = "/usr/share/games/etr/music"  # extremetuxracer-data, in .ci/packages
# Of other lengths, so that the library's windows are not the candidates'
# average times their number.
TRACKS = {"race1-jt": 30, "calmrace-ks": 24, "freezingpoint": 36, "spunkyrace-ks": 28, "start1-jt": 32}
# (file, track, start in the track in seconds, sox effects); None: a track
# the library does not hold.
QUERIES = [
    ("in.flac", "race1-jt", 9, []),
    ("tempo-up.wav", "calmrace-ks", 11, ["tempo", "1.04"]),
    ("tempo-down.wav", "start1-jt", 8, ["tempo", "0.94"]),
    ("speed.wav", "freezingpoint", 10, ["speed", "0.95"]),
    ("pitch.ogg", "spunkyrace-ks", 13, ["pitch", "70"]),
    ("out.wav", None, 30, []),
    ("out-tempo.wav", None, 50, ["tempo", "1.05"]),
]


def sox(*args):
    subprocess.run(["sox", *map(str, args)], check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def music(tmp_path_factory):
    """A library of five tracks' 24 to 36 s (and a stereo cut of the first, which
    joins its recording group) with its candidate index, and 6 s queries cut
    from the tracks and changed by sox."""
    if shutil.which("sox") is None or not all(os.path.exists(f"{MUSIC}/{t}.ogg") for t in TRACKS):
        pytest.skip("sox and extremetuxracer-data are needed")
    d = tmp_path_factory.mktemp("music")
    db = d / "lib.db"
    with vesk_audio.Library(db, create=True) as lib:
        for t, seconds in TRACKS.items():
            sox(f"{MUSIC}/{t}.ogg", "-c", "1", d / f"{t}.wav", "trim", 5, seconds)
            lib.add(d / f"{t}.wav")
        sox(f"{MUSIC}/race1-jt.ogg", "-c", "2", d / "race1-stereo.wav", "trim", 5, 30)
        lib.add(d / "race1-stereo.wav")
        assert lib.stale == ""
    queries = []
    for name, track, start, effects in QUERIES:
        source = f"{MUSIC}/{track or 'credits1-cp'}.ogg"
        sox(source, "-c", "2", d / name, "trim", start, 6, *effects)
        queries.append(d / name)
    return db, queries


def searched(db, queries, **options):
    with vesk_audio.Library(db) as lib:
        return [lib.identify(q if isinstance(q, vesk_audio.Signature) else vesk_audio.decode(q), **options)
                for q in queries]


def assert_same_answers(got, want):
    assert_same(got, want)
    for k, (g, w) in enumerate(zip(got, want)):
        assert g.factor == w.factor, k
        assert g.decision.alignments == w.decision.alignments, k
        assert g.references == w.references, k


@pytest.fixture(scope="module")
def client():
    with local_cluster(2) as cluster, distributed.Client(cluster) as c:
        yield c


def as_given(queries):
    # Every form a query with audio takes: a path, decoded audio, and
    # (samples, channels) of it.
    out = []
    for k, q in enumerate(queries):
        audio = vesk_audio.decode(q)
        out.append([q, audio, (audio.samples, audio.channels)][k % 3])
    return out


@pytest.mark.parametrize("shards, rescore", [(1, 16), (3, 16), (2, 4)])
def test_searched_answers_equal_one_library(client, music, shards, rescore):
    db, queries = music
    want = searched(db, queries, rescore=rescore)
    # The search decides here: with every reference a candidate each kind
    # is found (the plain match finding none of the last three), and with
    # four the search sees the four the index chose for each signature it
    # matches library-wide; queries from outside stay unmatched.
    kinds = [w.factor[0] for w in want]
    if rescore >= len(TRACKS) + 1:
        assert kinds[:5] == ["none", "tempo", "tempo", "speed", "pitch"], [w.factor for w in want]
        assert [w.match for w in want] == [True] * 5 + [False] * 2
        plain = searched(db, queries, rescore=rescore, search=False)
        assert [p.match for p in plain[2:5]] == [False] * 3
    assert {"tempo", "pitch"} <= set(kinds) and not any(w.match for w in want[5:])
    assert all(w.factor[2] > 0 for w in want[1:])
    # The slight tempo change is found by checking the plain answer's
    # reference alone, the others by the search over the candidates.
    assert want[1].factor[2] < want[2].factor[2]
    first = want[0].best()
    assert {first.name, *first.also} == {"race1-jt.wav", "race1-stereo.wav"}
    with vd.ShardedLibrary(client, db, shards=shards, rescore=rescore) as lib:
        assert lib.search
        got = lib.identify(as_given(queries), chunk=3)
    assert_same_answers(got, want)


@pytest.fixture(scope="module")
def crowded(music):
    """The five tracks among copies of them played far faster than the
    search reaches (sox tempo), which collect the most hits of any music
    query: with two candidates, the speed-changed query's own miss its
    reference. Returns the library and that query."""
    db, queries = music
    d = db.parent
    path = d / "crowded.db"
    with vesk_audio.Library(path, create=True) as lib:
        for t in TRACKS:
            lib.add(d / f"{t}.wav")
            for tempo in (1.4, 1.6):
                sox(d / f"{t}.wav", d / f"{t}-{tempo}.wav", "tempo", tempo)
                lib.add(d / f"{t}-{tempo}.wav")
        assert lib.stale == ""
    changed = [q for q in queries if q.name == "speed.wav"]
    return path, changed


def test_searched_candidates_come_from_every_shard(client, crowded):
    db, queries = crowded
    # top=1, rescore=1: two candidates per signature, of 15 references.
    plain = searched(db, queries, top=1, rescore=1, search=False)
    want = searched(db, queries, top=1, rescore=1)
    every = searched(db, queries, top=1, exhaustive=True)
    for q, p, w, e in zip(queries, plain, want, every):
        track = next(track for name, track, _, _ in QUERIES if name == q.name)
        assert f"{track}.wav" not in p.names, q.name
        assert w.match and w.best().name == f"{track}.wav", q.name
        assert w.factor[0] == e.factor[0] and w.factor[1] == e.factor[1], q.name
        assert (w.best(), w.decision.confidence, w.decision.offset) == (e.best(), e.decision.confidence, e.decision.offset)
    with vd.ShardedLibrary(client, db, shards=2, top=1, rescore=1) as lib:
        assert_same_answers(lib.identify(as_given(queries)), want)


def test_signatures_are_answered_without_audio(client, music):
    db, queries = music
    sigs = [vesk_audio.signature(vesk_audio.decode(q)) for q in queries]
    want = searched(db, sigs)
    # Without audio only the plain answer's tempo is checked, as in one
    # Library: the speed and pitch changes stay unmatched.
    assert want[1].factor[0] == "tempo" and not want[3].match and not want[4].match
    with vd.ShardedLibrary(client, db, shards=2) as lib:
        assert_same_answers(lib.identify(sigs), want)


def test_search_off_and_exhaustive_stay_plain(client, music):
    db, queries = music
    # Four candidates of six: the decision counts the library's windows, not
    # an estimate from the candidates'.
    with vd.ShardedLibrary(client, db, shards=2, rescore=4, search=False) as lib:
        assert_same_answers(lib.identify(as_given(queries)), searched(db, queries, rescore=4, search=False))
    with vd.ShardedLibrary(client, db, shards=2, exhaustive=True) as lib:
        assert not lib.search
        assert_same_answers(lib.identify(queries), searched(db, queries, search=False, exhaustive=True))
    with pytest.raises(ValueError, match="exhaustive=True answers without it"):
        vd.ShardedLibrary(client, db, exhaustive=True, search=True)


def test_searched_answers_survive_a_killed_worker(client, music):
    db, queries = music
    qs = [vesk_audio.decode(q) for q in queries] * 3
    want = searched(db, queries) * 3
    client.wait_for_workers(2, timeout=60)
    with vd.ShardedLibrary(client, db, shards=2) as lib:
        victim = next(iter(client.who_has([lib.shard_futures[0]])[lib.shard_futures[0].key]))
        assert_same_answers(mid_batch(client, lib, qs, [victim]), want)
        assert_same_answers(lib.identify(qs[:7]), want[:7])
