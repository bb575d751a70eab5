# SPDX-License-Identifier: MIT
"""Shared fixtures: the C library through ctypes, and reference databases
written in the tool's schema."""

import ctypes
import datetime
import hashlib
import os
import sqlite3

import numpy as np
import pytest

import vesk_audio

SCHEMA = """
CREATE TABLE reference (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  name        TEXT    NOT NULL,
  path        TEXT    NOT NULL,
  seconds     REAL    NOT NULL,
  format      TEXT    NOT NULL,
  source_rate INTEGER NOT NULL,
  channels    INTEGER NOT NULL,
  hash        TEXT    NOT NULL UNIQUE,
  frames      INTEGER NOT NULL,
  peaks       INTEGER NOT NULL,
  signature   BLOB    NOT NULL,
  added_at    TEXT    NOT NULL
);
"""


class CLibrary:
    """The nine C functions of libvesk_audio, for comparing streams."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        u8p = ctypes.POINTER(ctypes.c_uint8)
        out = [ctypes.POINTER(u8p), ctypes.POINTER(ctypes.c_size_t)]
        lib.vesk_audio_signature_pcm.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32] + out
        lib.vesk_audio_decode_wav.argtypes = [ctypes.c_char_p, ctypes.c_size_t] + out
        lib.vesk_audio_voices_pcm.argtypes = [ctypes.c_uint64, ctypes.c_size_t] + out
        lib.vesk_audio_index_new.restype = ctypes.c_void_p
        lib.vesk_audio_index_add.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32]
        lib.vesk_audio_index_free.argtypes = [ctypes.c_void_p]
        lib.vesk_audio_match.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32] + out
        lib.vesk_audio_free.argtypes = [u8p, ctypes.c_size_t]
        for f in ("signature_pcm", "decode_wav", "voices_pcm", "index_add", "match"):
            getattr(lib, "vesk_audio_" + f).restype = ctypes.c_int32
        self.lib = lib

    def _take(self, call, *args):
        p = ctypes.POINTER(ctypes.c_uint8)()
        n = ctypes.c_size_t(0)
        status = call(*args, ctypes.byref(p), ctypes.byref(n))
        assert status == 0, f"C call failed with status {status}"
        data = ctypes.string_at(p, n.value)
        self.lib.vesk_audio_free(p, n)
        return data

    def signature_pcm(self, pcm: bytes, channels: int) -> bytes:
        return self._take(self.lib.vesk_audio_signature_pcm, pcm, len(pcm), channels)

    def decode_wav(self, wav: bytes) -> bytes:
        return self._take(self.lib.vesk_audio_decode_wav, wav, len(wav))

    def voices_pcm(self, seed: int, count: int) -> bytes:
        return self._take(self.lib.vesk_audio_voices_pcm, seed, count)

    def match(self, references, query: bytes, channels: int) -> bytes:
        """The match stream of `query` against (pcm, channels) references."""
        h = self.lib.vesk_audio_index_new()
        try:
            for pcm, ch in references:
                assert self.lib.vesk_audio_index_add(h, pcm, len(pcm), ch) == 0
            return self._take(self.lib.vesk_audio_match, h, query, len(query), channels)
        finally:
            self.lib.vesk_audio_index_free(h)


@pytest.fixture(scope="session")
def clib():
    path = os.environ.get("VESK_AUDIO_LIBRARY")
    if not path:
        pytest.skip("VESK_AUDIO_LIBRARY does not name libvesk_audio.so (run through CTest)")
    return CLibrary(path)


def wav_bytes(samples: np.ndarray, rate: int = 44100, channels: int = 1) -> bytes:
    """A canonical 16-bit PCM WAV file."""
    data = np.asarray(samples, dtype="<i2").tobytes()
    fmt = (
        (1).to_bytes(2, "little")
        + channels.to_bytes(2, "little")
        + rate.to_bytes(4, "little")
        + (rate * channels * 2).to_bytes(4, "little")
        + (channels * 2).to_bytes(2, "little")
        + (16).to_bytes(2, "little")
    )
    body = b"WAVE" + b"fmt " + len(fmt).to_bytes(4, "little") + fmt + b"data" + len(data).to_bytes(4, "little") + data
    return b"RIFF" + len(body).to_bytes(4, "little") + body


def clip(seed: int, seconds: float) -> np.ndarray:
    return vesk_audio.voices(seed, int(seconds * vesk_audio.SAMPLE_RATE))


def cut(samples: np.ndarray, window: int, seconds: float) -> np.ndarray:
    start = window * vesk_audio.HOP
    return samples[start : start + int(seconds * vesk_audio.SAMPLE_RATE)]


def write_db(path, entries, app_id=0x5645534B, version=1):
    """A reference database of (name, signature stream, channels, seconds)
    entries, ids from 1 in the order given; returns the ids."""
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute(f"PRAGMA application_id = {int(app_id)}")
    conn.execute(f"PRAGMA user_version = {int(version)}")
    conn.executescript(SCHEMA)
    ids = []
    now = datetime.datetime.now(datetime.timezone.utc).isoformat()
    with conn:
        for name, stream, channels, seconds in entries:
            windows = int.from_bytes(stream[0:4], "big")
            peaks = int.from_bytes(stream[4:8], "big")
            cur = conn.execute(
                "INSERT INTO reference (name, path, seconds, format, source_rate, channels, hash, frames, peaks,"
                " signature, added_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (
                    name,
                    "/music/" + name,
                    seconds,
                    "WAV PCM 16-bit",
                    44100,
                    channels,
                    hashlib.sha256(name.encode() + stream).hexdigest(),
                    windows,
                    peaks,
                    stream,
                    now,
                ),
            )
            ids.append(cur.lastrowid)
    conn.close()
    return ids
