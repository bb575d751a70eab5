# SPDX-License-Identifier: MIT
"""Buffers that are not one contiguous run of bytes, in every entry point
that takes samples or bytes: each is read in its logical order (what
memoryview.tobytes() or numpy.ascontiguousarray gives), or refused with the
reason; never read past its end or as the bytes behind its pointer."""

import numpy as np
import pytest
from conftest import clip, cut, wav_bytes

import vesk_audio

REFS = [clip(40 + k, 4) for k in range(3)]
SAMPLES = cut(REFS[1], 20, 2)  # a query that matches REFS[1]
PCM = SAMPLES.astype("<i4").tobytes()


def index_of(refs):
    index = vesk_audio.Index()
    for r in refs:
        index.add(r)
    return index


def every_other(a):
    """A view of `a` at every second element of a buffer twice as long, the
    rest filled with other values."""
    a = np.asarray(a)
    wide = np.full(2 * len(a), 0x5A, dtype=a.dtype)
    wide[::2] = a
    return wide[::2]


def reversed_view(a):
    """A view of `a` with a negative stride over a reversed copy."""
    return np.ascontiguousarray(np.asarray(a)[::-1])[::-1]


def transposed(b: bytes, columns: int):
    """A 2-D uint8 view whose C-order bytes are `b`, stored column first."""
    rows = np.frombuffer(b, dtype=np.uint8).reshape(-1, columns)
    return np.ascontiguousarray(rows.T).T


def u8(b: bytes):
    return np.frombuffer(b, dtype=np.uint8)


# Views whose logical content is SAMPLES (or PCM, its bytes).
SAME_SAMPLES = [
    ("array every other", lambda: every_other(SAMPLES)),
    ("array reversed", lambda: reversed_view(SAMPLES)),
    ("memoryview of an int32 array, every other", lambda: memoryview(every_other(SAMPLES))),
    ("memoryview of an int32 array, reversed", lambda: memoryview(reversed_view(SAMPLES))),
    ("memoryview of a big-endian int32 array", lambda: memoryview(SAMPLES.astype(">i4"))),
    ("memoryview(bytes)[::4]", lambda: memoryview(np.repeat(u8(PCM), 4).tobytes())[::4]),
    ("memoryview of bytes, reversed", lambda: memoryview(PCM[::-1])[::-1]),
    ("memoryview of bytes, every other", lambda: memoryview(every_other(u8(PCM)))),
    ("memoryview of transposed bytes", lambda: memoryview(transposed(PCM, 4))),
]

REFUSED_SAMPLES = [
    ("memoryview of a float64 array", lambda: memoryview(SAMPLES.astype(np.float64)), TypeError, "dtype float64"),
    ("memoryview of an int16 array", lambda: memoryview(SAMPLES.astype(np.int16)), TypeError, "dtype int16"),
    ("memoryview of a uint32 array", lambda: memoryview(SAMPLES.astype(np.uint32)), TypeError, "dtype uint32"),
    ("transposed 2-D int32 array", lambda: np.stack([SAMPLES, SAMPLES]).T, ValueError, "one-dimensional"),
    ("memoryview of a transposed int32 array", lambda: memoryview(np.stack([SAMPLES, SAMPLES]).T), ValueError,
     "one-dimensional"),
    ("memoryview of bytes, a strided odd length", lambda: memoryview(PCM)[::2][1:], ValueError, "multiple of 4"),
]


def _add_then_match(samples):
    with vesk_audio.Index() as index:
        for r in REFS[:1]:
            index.add(r)
        index.add(samples)
        return index.match(REFS[1][: 6 * 44100]).stream


def _match(samples):
    with index_of(REFS) as index:
        return index.match(samples).stream


PCM_ENTRY_POINTS = [
    ("signature", lambda s: vesk_audio.signature(s).stream),
    ("Index.add", _add_then_match),
    ("Index.match", _match),
]


def test_the_views_are_what_they_claim():
    # Each view really is not one forward run over its data, and holds SAMPLES.
    for what, make in SAME_SAMPLES:
        view = make()
        contiguous = memoryview(view).c_contiguous if not isinstance(view, memoryview) else view.c_contiguous
        assert not contiguous or what.startswith("memoryview of a big-endian"), what
        data = np.asarray(view)
        if data.dtype == np.uint8:
            assert data.tobytes() == PCM, what
        else:
            assert np.array_equal(data.astype(np.int64), SAMPLES.astype(np.int64)), what


@pytest.mark.parametrize("entry", [pytest.param(f, id=n) for n, f in PCM_ENTRY_POINTS])
@pytest.mark.parametrize("make", [pytest.param(m, id=w) for w, m in SAME_SAMPLES])
def test_sample_views_read_in_their_order(entry, make):
    assert entry(make()) == entry(SAMPLES)


@pytest.mark.parametrize("entry", [pytest.param(f, id=n) for n, f in PCM_ENTRY_POINTS])
@pytest.mark.parametrize("make, error, message", [pytest.param(m, e, t, id=w) for w, m, e, t in REFUSED_SAMPLES])
def test_sample_views_refused(entry, make, error, message):
    with pytest.raises(error, match=message):
        entry(make())


def test_a_match_of_a_view_finds_its_reference():
    # Not merely equal to the contiguous call: right.
    with index_of(REFS) as index:
        for _, make in SAME_SAMPLES:
            assert index.match(make()).top().id == 1


WAV = wav_bytes(np.asarray(SAMPLES >> 16, dtype=np.int16))
STREAM = vesk_audio.signature(SAMPLES).stream
assert len(WAV) % 4 == 0 and len(STREAM) % 2 == 0


def byte_views(b: bytes):
    """Views whose logical bytes are `b` (of an even length)."""
    return [
        ("memoryview every other", memoryview(every_other(u8(b)))),
        ("memoryview(bytes)[::4]", memoryview(np.repeat(u8(b), 4).tobytes())[::4]),
        ("memoryview reversed", memoryview(b[::-1])[::-1]),
        ("uint8 array every other", every_other(u8(b))),
        ("uint8 array reversed", reversed_view(u8(b))),
        ("transposed uint8 array", transposed(b, 2)),
        ("memoryview of transposed uint8", memoryview(transposed(b, 2))),
        ("int16 array every other", every_other(np.frombuffer(b, dtype=np.int16))),
    ]


def _add_signature_then_match(stream):
    with vesk_audio.Index() as index:
        index.add(REFS[0])
        index.add_signature(stream)
        return index.match(SAMPLES).stream


def _match_signature(stream):
    with index_of(REFS) as index:
        return index.match_signature(stream).stream


BYTE_ENTRY_POINTS = [
    ("decode_wav", WAV, lambda b: vesk_audio.decode_wav(b).stream),
    ("Signature.from_stream", STREAM, lambda b: vesk_audio.Signature.from_stream(b).stream),
    ("Index.add_signature", STREAM, _add_signature_then_match),
    ("Index.match_signature", STREAM, _match_signature),
]


@pytest.mark.parametrize("data, entry", [pytest.param(d, f, id=n) for n, d, f in BYTE_ENTRY_POINTS])
def test_byte_views_read_in_their_order(data, entry):
    want = entry(data)
    for what, view in byte_views(data):
        assert memoryview(view).tobytes() == data, what
        assert entry(view) == want, what


def test_a_reversed_view_of_a_short_stream_is_refused_not_overread():
    # The last bytes before the view's pointer are all there is: a reader
    # going forward from it would leave the buffer.
    for make in (lambda b: memoryview(b[::-1])[::-1], lambda b: memoryview(np.repeat(u8(b), 4).tobytes())[::4]):
        with pytest.raises(vesk_audio.Error, match="^signature stream: "):
            vesk_audio.Signature.from_stream(make(STREAM[:10]))
        with pytest.raises(vesk_audio.Error, match="^wav: "):
            vesk_audio.decode_wav(make(WAV[:30]))
