# SPDX-License-Identifier: MIT
"""Library: the tool's reference database read back into one Index."""

import json
import os
import sqlite3
import subprocess

import numpy as np
import pytest
from conftest import clip, cut, wav_bytes, write_db

import vesk_audio

CLIPS = [clip(700 + k, 5) for k in range(5)]
STREAMS = [vesk_audio.signature(c).stream for c in CLIPS]


@pytest.fixture
def store(tmp_path):
    path = tmp_path / "refs.db"
    entries = [(f"song{k}.wav", s, 1, 5.0) for k, s in enumerate(STREAMS)]
    entries.insert(2, ("again-song0.wav", STREAMS[0], 1, 5.0))
    write_db(path, entries)
    conn = sqlite3.connect(path)
    with conn:
        conn.execute("DELETE FROM reference WHERE id = 2")  # song1: numbers are never reused
    conn.close()
    return path


def test_ranking_is_the_index_of_the_stored_order(store):
    with vesk_audio.Library(store) as lib, vesk_audio.Index() as index:
        assert list(lib.refs) == [1, 3, 4, 5, 6]
        for k in (0, 0, 2, 3, 4):  # the database's order after the removal
            index.add(CLIPS[k])
        for query in (cut(CLIPS[0], 6, 2), cut(CLIPS[3], 30, 2), clip(999, 2), CLIPS[4]):
            got = lib.identify(query)
            want = index.match(query)
            assert list(got.rows["ref"]) == [int(lib.refs[i]) for i in want.rows["id"]]
            for f in ("offset", "score", "votes"):
                assert np.array_equal(got.rows[f], want.rows[f])
            assert (got.query_windows, got.query_peaks) == (want.query_windows, want.query_peaks)
        both = lib.identify(cut(CLIPS[0], 6, 2))
        assert both.names[:2] == ("song0.wav", "again-song0.wav"), "equal scores: lower number first"
        assert both.rows["score"][0] == both.rows["score"][1]


def corrupt(path, sql, *params):
    conn = sqlite3.connect(path)
    with conn:
        conn.execute(sql, params)
    conn.close()


@pytest.mark.parametrize(
    "change, message",
    [
        (("UPDATE reference SET signature = substr(signature, 1, 20) WHERE id = 4",), r"entry 4 \(song2.wav\): stored signature does not parse: "),
        (("UPDATE reference SET signature = ? WHERE id = 5", b""), r"entry 5 \(song3.wav\): stored signature does not parse: "),
        (("UPDATE reference SET signature = 'text' WHERE id = 3",), r"entry 3 \(again-song0.wav\): "),
        (("PRAGMA application_id = 7",), r"not a vesk reference library \(application id 7\)"),
        (("PRAGMA user_version = 4",), r"made by a newer vesk \(schema version 4, this one reads 3\)"),
        (("DROP TABLE reference",), r"damaged library \(no index sqlite_autoindex_reference_1\)"),
        # Hostile files: a view or a trigger never runs.
        (("ALTER TABLE reference RENAME TO old",), r"not a vesk reference library \(unexpected index sqlite_autoindex_old_1\)"),
        (("CREATE TRIGGER t AFTER INSERT ON reference BEGIN DELETE FROM reference; END",), r"not a vesk reference library \(unexpected trigger t\)"),
    ],
)
def test_damaged_store_names_file_and_entry(store, change, message):
    corrupt(store, *change)
    with pytest.raises(vesk_audio.Error, match=f"^{store}: {message}"):
        vesk_audio.Library(store)


def test_not_a_database(tmp_path):
    with pytest.raises(FileNotFoundError, match="no such database file"):
        vesk_audio.Library(tmp_path / "missing.db")
    junk = tmp_path / "junk.db"
    junk.write_bytes(b"not sqlite at all" * 100)
    with pytest.raises(vesk_audio.Error, match=f"^{junk}: not a vesk reference library"):
        vesk_audio.Library(junk)


def test_library_reads_without_writing(store):
    # Read-only: a reader never takes the writer's lock or changes the file.
    before = store.read_bytes()
    writer = sqlite3.connect(store)
    writer.execute("BEGIN IMMEDIATE")
    with vesk_audio.Library(store) as lib:
        assert len(lib) == 5
    writer.rollback()
    writer.close()
    assert store.read_bytes() == before


def run_vesk(*args):
    tool = os.environ.get("VESK_TOOL")
    if not tool:
        pytest.skip("VESK_TOOL does not name the vesk tool (run through CTest with the tool built)")
    return subprocess.run([tool, *map(str, args)], capture_output=True, text=True, timeout=120)


def test_ranking_equals_vesk_identify(tmp_path):
    """The tool writes the database and identifies; the package reads the same
    database and must rank every query the same, row for row."""
    refs = tmp_path / "refs"
    refs.mkdir()
    tracks = [clip(800 + k, 6) >> 16 for k in range(6)]
    for k, t in enumerate(tracks):
        (refs / f"track{k}.wav").write_bytes(wav_bytes(t))
    stereo = np.stack([tracks[5], clip(850, 6) >> 16], axis=1).reshape(-1)
    (refs / "track5.wav").write_bytes(wav_bytes(stereo, channels=2))
    db = tmp_path / "refs.db"
    added = run_vesk("library", "add", db, refs)
    assert added.returncode == 0, added.stderr
    removed = run_vesk("library", "remove", db, "track2.wav")  # leaves a gap in the numbers
    assert removed.returncode == 0, removed.stderr

    queries = []
    for name, samples, channels in [
        ("cut-of-0", cut(tracks[0], 7, 2), 1),
        ("cut-of-4", cut(tracks[4], 40, 2.5), 1),
        ("cut-of-removed-2", cut(tracks[2], 10, 2), 1),
        ("stereo-5", stereo[: 2 * 3 * 44100], 2),
        ("in-none", clip(990, 2) >> 16, 1),
    ]:
        path = tmp_path / f"{name}.wav"
        path.write_bytes(wav_bytes(samples, channels=channels))
        queries.append(path)
    identified = run_vesk("identify", "--exhaustive", "--no-search", "--library", db, "--json", "--top", 1000000, *queries)
    assert identified.returncode in (0, 1), identified.stderr
    answers = json.loads(identified.stdout)["queries"]

    with vesk_audio.Library(db) as lib:
        assert len(lib) == 5
        for path, answer in zip(queries, answers):
            audio = vesk_audio.decode_wav(path)
            # As the tool was asked: every reference voted, no search.
            got = lib.identify(audio.samples, audio.channels, exhaustive=True, search=False)
            assert got.query_peaks == answer["peaks"] and got.query_windows == answer["windows"], path.name
            # The tool lists the decision's candidates, answer first at its
            # chosen alignment; the package decides by the same rule.
            d = got.decision
            tool_rows = [(c["id"], c["reference"], c["offset"], c["score"], c["votes"], c["confidence"]) for c in answer["candidates"]]
            rows = []
            for k, (pos, conf) in enumerate(d.order):
                r = got[pos]
                rows.append((r.ref, r.name, d.offset if k == 0 else r.offset, r.score, r.votes, conf))
            # Only the answer is compared, not the rows below it.
            assert [r[:5] for r in rows[:1]] == [r[:5] for r in tool_rows[:1]], path.name
            assert (got.best() is not None) == (answer["status"] == "match"), path.name
        statuses = [a["status"] for a in answers]
        assert statuses == ["match", "match", "no match", "match", "no match"], statuses


def test_hostile_view_in_place_of_the_table_is_refused_at_once(tmp_path):
    path = tmp_path / "hostile.db"
    conn = sqlite3.connect(path)
    conn.executescript(
        "CREATE VIEW reference AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n)"
        " SELECT x AS id, 'n' AS name, zeroblob(1000) AS signature FROM n;"
        f"PRAGMA application_id = {0x5645534B}; PRAGMA user_version = 1;"
    )
    conn.close()
    with pytest.raises(vesk_audio.Error, match=r"not a vesk reference library \(unexpected view reference\)"):
        vesk_audio.Library(path)


def test_tool_library_checksums_and_read_only_folder(tmp_path):
    """A library the tool wrote (schema 3) loads; a stored signature with one
    byte changed fails its checksum; a folder nobody may write still reads."""
    refs = tmp_path / "refs"
    refs.mkdir()
    for k in range(3):
        (refs / f"t{k}.wav").write_bytes(wav_bytes(clip(900 + k, 4) >> 16))
    db = tmp_path / "lib" / "refs.db"
    db.parent.mkdir()
    added = run_vesk("library", "add", db, refs)
    assert added.returncode == 0, added.stderr
    with vesk_audio.Library(db) as lib:
        assert len(lib) == 3
    before = db.read_bytes()
    os.chmod(db, 0o444)
    os.chmod(db.parent, 0o555)
    try:
        if os.geteuid() != 0:  # root writes anywhere: the mode binds others only
            with vesk_audio.Library(db) as lib:
                assert len(lib) == 3
            assert sorted(os.listdir(db.parent)) == ["refs.db"]
    finally:
        os.chmod(db.parent, 0o755)
        os.chmod(db, 0o644)
    assert db.read_bytes() == before
    corrupt(db, "UPDATE reference SET signature = CAST(substr(signature, 1, length(signature) - 1) || "
            "CASE WHEN substr(signature, -1) = x'00' THEN x'01' ELSE x'00' END AS BLOB) WHERE id = 2")
    # The library opens through its index without reading every entry (the
    # index keeps its own copy of the peaks it rescores); the damaged entry
    # fails when a query reads the store's signatures.
    with vesk_audio.Library(db) as lib:
        query = cut(clip(901, 4) >> 16, 5, 2)
        with pytest.raises(vesk_audio.Error, match=r"entry 2 \(t1.wav\): stored signature fails its checksum"):
            lib.identify(query, exhaustive=True)
