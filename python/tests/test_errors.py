# SPDX-License-Identifier: MIT
"""Every refusal of the API: bad arguments raise ValueError or TypeError,
failures inside the library raise vesk_audio.Error, each with its reason."""

import numpy as np
import pytest
from conftest import clip, wav_bytes

import vesk_audio

MONO = clip(1, 1)
STREAM = vesk_audio.signature(MONO).stream


def closed_index():
    index = vesk_audio.Index()
    index.close()
    return index


def damaged(stream: bytes, at: int, value: int) -> bytes:
    b = bytearray(stream)
    b[at] = value
    return bytes(b)


CASES = [
    # what, call, exception, message
    ("float samples", lambda: vesk_audio.signature(MONO.astype(np.float32)), TypeError, "int32 array, got dtype float32"),
    ("int16 samples", lambda: vesk_audio.signature(MONO.astype(np.int16)), TypeError, "dtype int16"),
    ("int64 samples", lambda: vesk_audio.signature(MONO.astype(np.int64)), TypeError, "dtype int64"),
    ("a list", lambda: vesk_audio.signature([1, 2, 3]), TypeError, "NumPy int32 array or PCM bytes, got <class 'list'>"),
    ("a str", lambda: vesk_audio.signature("abcd"), TypeError, "got <class 'str'>"),
    ("2-d samples", lambda: vesk_audio.signature(MONO.reshape(-1, 2), 2), ValueError, "one-dimensional"),
    ("6 bytes", lambda: vesk_audio.signature(b"\0" * 6), ValueError, "multiple of 4 long, got 6"),
    ("channels 0", lambda: vesk_audio.signature(MONO, 0), ValueError, "channels must be 1 to 65535, got 0"),
    ("channels 65536", lambda: vesk_audio.signature(MONO, 65536), ValueError, "got 65536"),
    ("channels -1", lambda: vesk_audio.signature(MONO, -1), ValueError, "got -1"),
    ("channels 1.5", lambda: vesk_audio.signature(MONO, 1.5), TypeError, "channels must be an int"),
    ("partial frame", lambda: vesk_audio.signature(MONO[:7], 2), ValueError, "7 samples are not a whole number of frames of 2"),
    ("voices count -1", lambda: vesk_audio.voices(1, -1), ValueError, "count must not be negative"),
    ("voices count huge", lambda: vesk_audio.voices(1, 2**62), ValueError, "count must be at most"),
    ("voices seed -1", lambda: vesk_audio.voices(-1, 10), ValueError, "seed must be 0 to 2\\*\\*64 - 1"),
    ("voices seed 2**64", lambda: vesk_audio.voices(2**64, 10), ValueError, "seed must be"),
    ("voices seed str", lambda: vesk_audio.voices("1", 10), TypeError, "seed must be an int"),
    ("empty wav", lambda: vesk_audio.decode_wav(b""), vesk_audio.Error, "^wav: "),
    ("not a wav", lambda: vesk_audio.decode_wav(b"RIFX" + bytes(40)), vesk_audio.Error, "^wav: "),
    ("wav of ints", lambda: vesk_audio.decode_wav(12), TypeError, "wav must be bytes-like"),
    ("missing wav", lambda: vesk_audio.decode_wav("/nonexistent/x.wav"), FileNotFoundError, "x.wav"),
    ("short stream", lambda: vesk_audio.Signature.from_stream(STREAM[:10]), vesk_audio.Error, "^signature stream: "),
    ("cut stream", lambda: vesk_audio.Signature.from_stream(STREAM[:-1]), vesk_audio.Error, "^signature stream: "),
    ("band 59", lambda: vesk_audio.Signature.from_stream(damaged(STREAM, 21, 59)), vesk_audio.Error, "^signature stream: "),
    ("stored damage", lambda: vesk_audio.Index().add_signature(damaged(STREAM, 3, 0)), vesk_audio.Error, "^signature stream: "),
    ("stream of str", lambda: vesk_audio.Index().add_signature("x"), TypeError, "stream must be bytes-like"),
    ("match closed", lambda: closed_index().match(MONO), ValueError, "the index is closed"),
    ("add closed", lambda: closed_index().add(MONO), ValueError, "the index is closed"),
    ("len closed", lambda: len(closed_index()), ValueError, "the index is closed"),
    ("evidence -1", lambda: vesk_audio.evidence(-1, 0.0, 0.0, 1.0), ValueError, "score must be 0 to 4294967295, got -1"),
    ("evidence 2**32", lambda: vesk_audio.evidence(2**32, 0.0, 0.0, 1.0), ValueError, "score must be 0 to"),
    ("evidence float", lambda: vesk_audio.evidence(5.0, 0.0, 0.0, 1.0), TypeError, "score must be an int"),
    ("match bad channels", lambda: vesk_audio.Index().match(MONO, 0), ValueError, "got 0"),
]


@pytest.mark.parametrize("call, error, message", [pytest.param(c, e, m, id=w) for w, c, e, m in CASES])
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_error_is_its_own_exception_type():
    assert issubclass(vesk_audio.Error, Exception)
    assert not issubclass(vesk_audio.Error, (ValueError, TypeError))


def test_file_errors_name_the_file(tmp_path):
    path = tmp_path / "broken.wav"
    path.write_bytes(wav_bytes(np.zeros(10, dtype=np.int16))[:30])
    with pytest.raises(vesk_audio.Error, match=f"^{path}: wav: "):
        vesk_audio.decode_wav(path)


def test_a_refused_add_takes_no_id():
    with vesk_audio.Index() as index:
        with pytest.raises(ValueError):
            index.add(MONO[:3], 2)
        with pytest.raises(vesk_audio.Error):
            index.add_signature(STREAM[:-2])
        assert len(index) == 0
        assert index.add(MONO) == 0
