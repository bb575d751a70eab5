# SPDX-License-Identifier: MIT
"""Samples at another rate than 44.1 kHz are resampled as the tool resamples
by every entry point, or refused naming the rate where the tool refuses it,
never fingerprinted as if they were 44.1 kHz."""

import numpy as np
import pytest
from conftest import clip, wav_bytes, write_db

import vesk_audio

try:
    from vesk_audio import distributed
except ImportError:  # without Dask's distributed; its test reports the skip
    distributed = None

MONO = clip(11, 3)
STEREO = np.stack([MONO, clip(12, 3)], axis=1).reshape(-1)
DECODED = vesk_audio.decode_wav(wav_bytes(STEREO, 44100, 2))


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    path = tmp_path_factory.mktemp("rates") / "refs.db"
    write_db(path, [("song.wav", vesk_audio.signature(MONO).stream, 1, 3.0)])
    with vesk_audio.Library(path) as lib:
        yield lib


def index():
    ix = vesk_audio.Index()
    ix.add(MONO, label="song")
    return ix


# Every call that takes samples, as (samples, **keywords) -> answer.
ENTRY_POINTS = {
    "signature": lambda lib, s, **kw: vesk_audio.signature(s, **kw).stream,
    "Index.add": lambda lib, s, **kw: vesk_audio.Index().add(s, **kw),
    "Index.match": lambda lib, s, **kw: index().match(s, **kw).stream,
    "Library.identify": lambda lib, s, **kw: lib.identify(s, **kw).rows.tobytes(),
}
if distributed is not None:
    ENTRY_POINTS["ShardedLibrary query"] = lambda lib, s, **kw: distributed._as_signature(
        (s, kw.get("channels"), kw.get("rate"))
    ).stream
CALLS = [pytest.param(f, id=n) for n, f in ENTRY_POINTS.items()]


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("rate", [0, -44100, 999, 384001])
def test_rates_the_tool_refuses_are_refused_naming_the_rate(library, call, rate):
    with pytest.raises(ValueError, match=f"samples at {rate} Hz: the rate must be 1000 to 384000 Hz"):
        call(library, STEREO, channels=2, rate=rate)


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("rate", [8000, 22050, 44099, 48000, 96000])
def test_other_rates_are_resampled_first(library, call, rate):
    # The answer of the samples the tool's resampler makes, which differ
    # from the samples as given.
    resampled = vesk_audio.resample(STEREO, 2, rate)
    assert len(resampled) == 2 * round(len(STEREO) // 2 * 44100 / rate)
    assert call(library, STEREO, channels=2, rate=rate) == call(library, resampled, channels=2)
    if rate != 44099:
        assert vesk_audio.signature(STEREO, 2, rate) != vesk_audio.signature(STEREO, 2)


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("rate", [48000, 16000])
def test_decoded_audio_at_another_rate_is_resampled(library, call, rate):
    audio = vesk_audio.decode_wav(wav_bytes(STEREO, rate, 2))
    assert call(library, audio) == call(library, vesk_audio.resample(audio.samples, 2, rate), channels=2)


@pytest.mark.parametrize("call", CALLS)
def test_the_rate_and_decoded_audio_give_the_plain_answer(library, call):
    samples = DECODED.samples
    plain = call(library, samples, channels=2)
    assert call(library, samples, channels=2, rate=44100) == plain
    assert call(library, samples, channels=2, rate=np.int64(44100)) == plain
    assert call(library, DECODED) == plain
    assert call(library, DECODED, channels=2, rate=44100) == plain


@pytest.mark.parametrize(
    "samples, keywords, error, message",
    [
        (STEREO, {"rate": 44100.0}, TypeError, "rate must be an int, got float"),
        (STEREO, {"rate": "44100"}, TypeError, "rate must be an int, got str"),
        (STEREO, {"rate": True}, TypeError, "rate must be an int, got bool"),
        (DECODED, {"channels": 1}, ValueError, "channels=1 given for decoded audio that has channels 2"),
        (DECODED, {"rate": 48000}, ValueError, "rate=48000 given for decoded audio that has rate 44100"),
    ],
)
def test_bad_rate_arguments(samples, keywords, error, message):
    with pytest.raises(error, match=message):
        vesk_audio.signature(samples, **keywords)


def test_a_refused_rate_adds_nothing():
    with vesk_audio.Index() as ix:
        with pytest.raises(ValueError, match="400000 Hz"):
            ix.add(MONO, rate=400000)
        assert len(ix) == 0
        assert ix.add(MONO) == 0
