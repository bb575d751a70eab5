# SPDX-License-Identifier: MIT
"""The package against the tool on real music: Library answers equal to
`vesk identify --json`, add and remove seen by the tool, decode equal to
`vesk decode --out -`, resampling equal to the tool's."""

import json
import os
import shutil
import subprocess

import numpy as np
import pytest

import vesk_audio

MUSIC = "/usr/share/games/etr/music"  # extremetuxracer-data, in .ci/packages
TRACKS = ["race1-jt.ogg", "calmrace-ks.ogg", "freezingpoint.ogg", "spunkyrace-ks.ogg"]


def tool(*args, stdin=None):
    path = os.environ.get("VESK_TOOL")
    if not path:
        pytest.skip("VESK_TOOL does not name the vesk tool (run through CTest with the tool built)")
    return subprocess.run([path, *map(str, args)], capture_output=True, timeout=120, input=stdin)


def sox(*args):
    subprocess.run(["sox", *map(str, args)], check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def music(tmp_path_factory):
    """Four stereo references of 20 s in four formats (one at 48 kHz), a
    library the tool made of them, and queries cut from them in other
    formats, with one from music outside the library."""
    if shutil.which("sox") is None or not all(os.path.exists(f"{MUSIC}/{t}") for t in TRACKS + ["credits1-cp.ogg"]):
        pytest.skip("sox and extremetuxracer-data are needed")
    d = tmp_path_factory.mktemp("music")
    refs = [d / "r0.wav", d / "r1.flac", d / "r2.ogg", d / "r3.wav"]
    for k, (track, out) in enumerate(zip(TRACKS, refs)):
        extra = ["rate", "48000"] if k == 3 else []
        sox(f"{MUSIC}/{track}", "-c", "2", out, *extra, "trim", 30 if k == 3 else 5, 20)
    queries = [d / "q0.flac", d / "q1.ogg", d / "q2.wav", d / "q3.wav", d / "none.wav"]
    for k, q in enumerate(queries[:4]):
        extra = ["vol", "0.5"] if k == 2 else ["rate", "44100"] if k == 3 else []
        sox(refs[k], q, *extra, "trim", 3 + 2 * k, 5)
    sox(f"{MUSIC}/credits1-cp.ogg", "-c", "2", queries[4], "trim", 60, 5)
    db = d / "lib.db"
    added = tool("library", "add", db, *refs)
    assert added.returncode == 0, added.stderr
    return d, db, refs, queries


def tool_answers(db, queries, *flags):
    got = tool("identify", "--json", "-l", db, *flags, *queries)
    assert got.returncode in (0, 1), got.stderr
    return json.loads(got.stdout)["queries"]


def answer_key(rows):
    return [(r["id"], r["reference"], r["offset"], r["score"], r["votes"], r["seconds"], r["confidence"]) for r in rows]


def package_key(ident):
    return [(c.ref, c.name, c.offset, c.score, c.votes, c.seconds, c.confidence) for c in ident.candidates]


@pytest.mark.parametrize(
    "flags, keywords",
    [
        ((), {}),
        (("--exhaustive",), {"exhaustive": True}),
        (("--no-search", "--top", "5"), {"search": False, "top": 5}),
    ],
    ids=["two-stage", "exhaustive", "no-search-top-5"],
)
def test_answers_equal_vesk_identify(music, flags, keywords):
    _, db, _, queries = music
    answers = tool_answers(db, queries, *flags)
    with vesk_audio.Library(db) as lib:
        assert lib.stale == ""  # the tool's index is used
        for q, want in zip(queries, answers):
            got = lib.identify(vesk_audio.decode(q), **keywords)
            assert (got.query_windows, got.query_peaks) == (want["windows"], want["peaks"]), q.name
            assert package_key(got) == answer_key(want["candidates"]), q.name
            assert got.match == (want["status"] == "match"), q.name
            if got.match:
                assert got.confidence == want["confidence"]
                assert list(got.also) == [a["reference"] for a in want["also"]]
                assert got.factor[:2] == (want["factor"]["kind"], want["factor"]["value"])
    statuses = [a["status"] for a in answers]
    assert statuses[:3] == ["match"] * 3 and statuses[4] == "no match", statuses


def test_add_and_remove_are_seen_by_the_tool(music, tmp_path):
    d, db, refs, queries = music
    lib_path = tmp_path / "lib.db"
    assert tool("library", "add", lib_path, refs[0]).returncode == 0
    with vesk_audio.Library(lib_path) as lib:
        # A file, and samples under a name.
        added = lib.add(refs[1], name="second.flac")
        by_samples = lib.add(vesk_audio.decode(refs[2]).samples, name="third", channels=2)
        assert lib.add(refs[1]) == added, "content already stored is not stored twice"
        listed = json.loads(tool("library", "list", "--json", lib_path).stdout)
        assert [(r["id"], r["name"]) for r in listed] == [(1, "r0.wav"), (added, "second.flac"), (by_samples, "third")]
        # The tool finds them through its index, which the add kept in step.
        answers = tool_answers(lib_path, [queries[1], queries[2]])
        assert [a["candidates"][0]["reference"] for a in answers] == ["second.flac", "third"]
        assert all(a["status"] == "match" for a in answers)
        assert lib.identify(vesk_audio.decode(queries[2])).best().name == "third"
        # A copy of a stored recording joins its group; the answer names it.
        copy = lib.add(vesk_audio.decode(refs[0]).samples, name="copy-of-r0", channels=2)
        got = lib.identify(vesk_audio.decode(queries[0]))
        want = tool_answers(lib_path, [queries[0]])[0]
        assert got.best().also == ("copy-of-r0",) and [a["reference"] for a in want["also"]] == ["copy-of-r0"]
        # Samples added again under the same name replace the entry.
        again = lib.add(vesk_audio.decode(refs[3]).samples, name="third", channels=2)
        assert again > copy and by_samples not in lib.refs
        assert lib.remove("second.flac") == [added]
        assert lib.remove(copy) == [copy]
        assert lib.remove("no such name") == []
        assert list(lib.refs) == [1, again]
    listed = json.loads(tool("library", "list", "--json", lib_path).stdout)
    assert [r["id"] for r in listed] == [1, again]
    answers = tool_answers(lib_path, [queries[1], queries[2], queries[0]])
    assert [a["status"] for a in answers] == ["no match", "no match", "match"]
    assert answers[2]["candidates"][0]["reference"] == "r0.wav" and answers[2]["also"] == []


def test_add_refuses_what_it_cannot_store(music, tmp_path):
    _, db, refs, _ = music
    lib_path = tmp_path / "lib.db"
    shutil.copy(db, lib_path)
    junk = tmp_path / "junk.wav"
    junk.write_bytes(b"not audio" * 100)
    with vesk_audio.Library(lib_path) as lib:
        n = len(lib)
        with pytest.raises(vesk_audio.Error, match="junk.wav: not an audio file"):
            lib.add(junk)
        with pytest.raises(vesk_audio.Error, match="no such file"):
            lib.add(tmp_path / "missing.flac")
        with pytest.raises(ValueError, match="samples need a name"):
            lib.add(vesk_audio.voices(1, 44100))
        with pytest.raises(ValueError, match="channels and rate are for samples"):
            lib.add(refs[0], rate=48000)
        assert len(lib) == n


@pytest.mark.parametrize("which", [0, 1, 2, 3])
def test_decode_equals_the_tools_decode(music, which):
    _, _, refs, _ = music
    path = refs[which]
    out = tool("decode", "--out", "-", path)
    assert out.returncode == 0, out.stderr
    want = np.frombuffer(out.stdout, dtype="<i4")
    got = vesk_audio.decode(path)
    assert got.channels == 2 and got.sample_rate == 44100
    rate = subprocess.run(["soxi", "-r", path], capture_output=True, text=True, check=True).stdout
    assert got.source_rate == int(rate)
    assert np.array_equal(got.samples, want)
    assert np.array_equal(vesk_audio.decode(path.read_bytes()).samples, want), "from bytes too"


def test_decode_refuses_what_is_not_audio(tmp_path):
    junk = tmp_path / "junk.ogg"
    junk.write_bytes(b"OggS but not really" * 50)
    with pytest.raises(vesk_audio.Error, match="junk.ogg: not an audio file"):
        vesk_audio.decode(junk)
    with pytest.raises(vesk_audio.Error, match="not an audio file"):
        vesk_audio.decode(b"\0" * 1000)


def test_resample_equals_the_tools_resampler(tmp_path):
    # A 32-bit PCM WAV at 48 kHz: the tool's decoder reads it as x / 2^31 and
    # resamples it, which is what resample() does to the same samples.
    samples = np.stack([vesk_audio.voices(5, 48000 * 3), vesk_audio.voices(6, 48000 * 3)], axis=1).reshape(-1)
    raw = tmp_path / "s.raw"
    raw.write_bytes(samples.astype("<i4").tobytes())
    wav = tmp_path / "s.wav"
    sox("-t", "raw", "-e", "signed", "-b", 32, "-c", 2, "-r", 48000, raw, wav)
    out = tool("decode", "--out", "-", wav)
    assert out.returncode == 0, out.stderr
    want = np.frombuffer(out.stdout, dtype="<i4")
    assert np.array_equal(vesk_audio.resample(samples, 2, 48000), want)
