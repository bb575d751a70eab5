# SPDX-License-Identifier: MIT
"""The Python API against the C library's own streams."""

import threading

import pathlib

import numpy as np
import pytest
from conftest import clip, cut, wav_bytes

import vesk_audio

STEREO = np.stack([clip(7, 3), clip(8, 3)], axis=1).reshape(-1)
EXTREMES = np.tile(np.array([-(2**31), 2**31 - 1, 0, 1, -1], dtype=np.int32), 3000)
CLIPS = [
    pytest.param(clip(1, 4), 1, id="mono"),
    pytest.param(STEREO, 2, id="stereo"),
    pytest.param(EXTREMES, 1, id="full-scale"),
    pytest.param(EXTREMES[:15000], 3, id="three-channels"),
    pytest.param(clip(2, 0.05), 1, id="shorter-than-a-window"),
    pytest.param(np.zeros(0, dtype=np.int32), 1, id="empty"),
]


@pytest.mark.parametrize("samples, channels", CLIPS)
def test_signature_is_the_c_librarys_stream(clib, samples, channels):
    expected = clib.signature_pcm(samples.astype("<i4").tobytes(), channels)
    sig = vesk_audio.signature(samples, channels)
    assert sig.stream == expected
    assert vesk_audio.signature(samples.astype("<i4").tobytes(), channels).stream == expected
    assert sig.windows == int.from_bytes(expected[:4], "big")
    assert len(sig.peaks) == int.from_bytes(expected[4:8], "big")


def test_array_layouts_give_the_same_signature():
    base = clip(3, 3)
    sig = vesk_audio.signature(base)
    doubled = np.repeat(base, 2)
    assert vesk_audio.signature(doubled[::2]) == sig, "a strided view"
    assert vesk_audio.signature(base.astype(">i4")) == sig, "big-endian int32"
    assert vesk_audio.signature(bytearray(base.astype("<i4").tobytes())) == sig
    assert vesk_audio.signature(memoryview(base.astype("<i4").tobytes())) == sig


def test_peaks_array_reads_the_stream():
    sig = vesk_audio.signature(clip(4, 3))
    assert sig.peaks.dtype.names == ("window", "band")
    raw = sig.stream[16:]
    for k in (0, len(sig.peaks) // 2, len(sig.peaks) - 1):
        assert sig.peaks["window"][k] == int.from_bytes(raw[6 * k : 6 * k + 4], "big")
        assert sig.peaks["band"][k] == int.from_bytes(raw[6 * k + 4 : 6 * k + 6], "big")
    order = sig.peaks["window"].astype(np.int64) * 64 + sig.peaks["band"]
    assert np.all(np.diff(order) > 0) and sig.peaks["band"].max() <= 58
    assert vesk_audio.Signature.from_stream(sig.stream) == sig


@pytest.mark.parametrize("seed, count", [(0, 0), (42, 10000), (2**64 - 1, 4097)])
def test_voices_are_the_c_librarys_samples(clib, seed, count):
    samples = vesk_audio.voices(seed, count)
    assert samples.dtype == np.int32 and samples.shape == (count,)
    assert samples.astype("<i4").tobytes() == clib.voices_pcm(seed, count)


@pytest.mark.parametrize("rate, channels", [(44100, 1), (48000, 2)])
def test_decode_wav_is_the_c_librarys_stream(clib, tmp_path, rate, channels):
    samples = (clip(5, 1)[: 2 * 9000] >> 16).astype(np.int16)
    wav = wav_bytes(samples, rate, channels)
    path = tmp_path / "clip.wav"
    path.write_bytes(wav)
    expected = clib.decode_wav(wav)
    for source in (wav, path, str(path)):
        audio = vesk_audio.decode_wav(source)
        assert audio.stream == expected
        assert (audio.sample_rate, audio.channels, audio.bits_per_sample) == (rate, channels, 16)
        assert audio.samples_per_channel == len(samples) // channels
        np.testing.assert_array_equal(audio.samples, samples.astype(np.int32))


REFERENCES = [(clip(10, 6), 1), (np.stack([clip(11, 6), clip(12, 6)], axis=1).reshape(-1), 2), (clip(13, 6), 1)]


@pytest.mark.parametrize(
    "query, channels",
    [
        pytest.param(cut(REFERENCES[0][0], 9, 3), 1, id="cut-of-0"),
        pytest.param(cut(REFERENCES[2][0], 20, 2.5), 1, id="cut-of-2"),
        pytest.param(REFERENCES[1][0][: 2 * 3 * 44100], 2, id="stereo-start-of-1"),
        pytest.param(clip(99, 3), 1, id="in-none"),
    ],
)
def test_match_is_the_c_librarys_stream(clib, query, channels):
    expected = clib.match([(s.astype("<i4").tobytes(), c) for s, c in REFERENCES], query.astype("<i4").tobytes(), channels)
    with vesk_audio.Index() as index:
        for k, (s, c) in enumerate(REFERENCES):
            assert index.add(s, c, label=f"ref{k}") == k
        result = index.match(query, channels)
        assert result.stream == expected
        assert index.match_signature(vesk_audio.signature(query, channels)).stream == expected
    n = int.from_bytes(expected[8:12], "big")
    assert len(result) == n
    assert result.labels == tuple(f"ref{i}" for i in result.rows["id"])
    assert result.query_peaks == int.from_bytes(expected[4:8], "big")


def test_stored_signatures_index_like_samples():
    with vesk_audio.Index() as by_samples, vesk_audio.Index() as by_streams:
        for s, c in REFERENCES:
            by_samples.add(s, c)
            by_streams.add_signature(vesk_audio.signature(s, c).stream)
        query = cut(REFERENCES[0][0], 4, 3)
        found = by_streams.match(query)
        assert found.stream == by_samples.match(query).stream
        best = found.top()
        assert (best.id, best.offset, best.label) == (0, -4, None)
        assert best.offset_seconds == pytest.approx(-4 * 2048 / 44100)


def test_threads_share_an_index_while_it_grows():
    queries = [cut(REFERENCES[k % 3][0], 3 + k, 2) for k in range(8)]
    with vesk_audio.Index() as index:
        for s, c in REFERENCES:
            index.add(s, c)
        expected = [index.match(q).stream for q in queries]
        failures = []

        def matcher(q, want):
            for _ in range(5):
                # Adds of clips in no query may run in between; the ranking
                # of the cuts must not change.
                got = index.match(q)
                if got.rows[0]["id"] != want.rows[0]["id"] or got.rows[0]["score"] != want.rows[0]["score"]:
                    failures.append((got, want))

        def adder():
            for k in range(4):
                index.add(clip(500 + k, 1))

        threads = [threading.Thread(target=matcher, args=(q, vesk_audio.MatchResult(e))) for q, e in zip(queries, expected)]
        threads.append(threading.Thread(target=adder))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        assert len(index) == 3 + 4


# The decision's table of cases, shared with the tool's and the Java port's
# tests; its figures come from an independent computation.
CASES = pathlib.Path(__file__).resolve().parents[2] / "tools" / "core" / "tests" / "evidence_cases.tsv"


def _cases():
    for line in CASES.read_text().splitlines():
        if line and not line.startswith("#"):
            f = line.split("\t")
            yield int(f[0]), float(f[1]), float(f[2]), float(f[3]), float(f[5])


@pytest.mark.parametrize("score, mean, variance, n, value", list(_cases()))
def test_evidence_table(score, mean, variance, n, value):
    assert vesk_audio.evidence(score, mean, variance, n) == pytest.approx(value, rel=1e-9, abs=1e-9)


def test_threshold_is_inclusive():
    assert vesk_audio.is_match(vesk_audio.MATCH_THRESHOLD)
    assert not vesk_audio.is_match(np.nextafter(vesk_audio.MATCH_THRESHOLD, 0.0))
    assert vesk_audio.is_match(2.0, threshold=1.5)
    assert vesk_audio.comparisons(3, 1000, 101) == 1300.0


def test_best_is_a_convincing_top_row_or_none():
    with vesk_audio.Index() as index:
        for k, (s, c) in enumerate(REFERENCES):
            index.add(s, c, label=f"ref{k}")
        hit = index.match(cut(REFERENCES[2][0], 11, 2))
        assert hit.best() == hit.top() and hit.best().label == "ref2"
        assert hit.confidence == hit.decision.confidence >= vesk_audio.MATCH_THRESHOLD
        assert hit.decision.order[0][0] == 0 and len(hit.decision.alignments) >= 1
        for seed in range(900, 904):
            miss = index.match(clip(seed, 3))
            assert miss.top() is not None and miss.best() is None, (seed, miss.confidence)
        index.add(REFERENCES[2][0], label="copy")
        tie = index.match(cut(REFERENCES[2][0], 11, 2))
        # A second copy neither splits the answer nor counts against it.
        assert tie.best().label == "ref2" and hit.confidence - 0.5 < tie.confidence <= hit.confidence
        assert vesk_audio.MatchResult(hit.stream).best() is None, "a bare stream lacks the signatures"
        assert index.match(np.zeros(0, dtype=np.int32)).best() is None
