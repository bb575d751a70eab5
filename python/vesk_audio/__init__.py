# SPDX-License-Identifier: MIT
"""Audio fingerprinting for 44.1 kHz PCM.

A clip (a one-dimensional NumPy int32 array of interleaved samples, or the
same as 4-byte little-endian PCM bytes, or a `DecodedAudio`) is fingerprinted
into a `Signature`:
its analysis windows and spectral peaks. References go into an `Index`, and a
query is matched against it to find the reference it comes from and where.
`Library` opens the reference database of the `vesk` tool; the module
`vesk_audio.distributed` spreads one over a Dask cluster.

Bad arguments raise ValueError or TypeError; a computation that fails inside
the library (a file it cannot read, a damaged signature) raises
`vesk_audio.Error`. Samples at a rate other than 44100 Hz (``rate=``, or a
`DecodedAudio`'s own) are resampled as the tool resamples (libsoxr, the
samples taken as 32-bit PCM), when the package was built with the tool;
rates the tool refuses, and any other rate in a build without it, raise
ValueError naming the rate. Long calls release the GIL.
"""

import os as _os
import threading as _threading
from typing import Optional as _Optional, Union as _Union

import numpy as _np

from . import _native
from ._native import Error
from ._version import __version__

__all__ = [
    "__version__",
    "Error",
    "SAMPLE_RATE",
    "HOP",
    "Signature",
    "DecodedAudio",
    "MatchResult",
    "Match",
    "Index",
    "Library",
    "signature",
    "decode",
    "decode_wav",
    "resample",
    "MIN_RATE",
    "MAX_RATE",
    "voices",
    "evidence",
    "comparisons",
    "is_match",
    "Decision",
    "MATCH_THRESHOLD",
    "DECISION_ROWS",
    "WINDOW",
    "PEAK_DTYPE",
    "ROW_DTYPE",
    "Samples",
]

MATCH_THRESHOLD = _native.MATCH_THRESHOLD  # a confidence of at least this is a match
DECISION_ROWS = 10  # the best rows the decision judges
SAMPLE_RATE = _native.SAMPLE_RATE  # the rate every clip is taken to have, in Hz
HOP = _native.HOP  # samples per channel between the starts of two analysis windows
WINDOW = _native.WINDOW  # samples per channel in one analysis window

# The streams' records as NumPy sees them (big-endian), and the native-order
# records handed to users.
_PEAK_STREAM = _np.dtype([("window", ">u4"), ("band", ">u2")])
PEAK_DTYPE = _np.dtype([("window", "<u4"), ("band", "<u2")])
_ROW_STREAM = _np.dtype([("id", ">u4"), ("offset", ">i8"), ("score", ">u4"), ("votes", ">u4")])
ROW_DTYPE = _np.dtype([("id", "<u4"), ("offset", "<i8"), ("score", "<u4"), ("votes", "<u4")])


def _u32(stream: bytes, at: int) -> int:
    return int.from_bytes(stream[at : at + 4], "big")


def _count(v, name: str) -> int:
    if not isinstance(v, (int, _np.integer)) or isinstance(v, bool):
        raise TypeError(f"{name} must be an int, got {type(v).__name__}")
    if not 0 <= v <= 0xFFFFFFFF:
        raise ValueError(f"{name} must be 0 to 4294967295, got {v}")
    return int(v)


def evidence(score: int, mean: float, variance: float, comparisons: float) -> float:
    """The evidence, in decimal digits, that a score is not chance, by the rule
    of the `vesk` tool: -log10 of the chance that the best of `comparisons`
    (reference, offset) pairs whose scores follow a negative binomial with
    this mean and variance (a Poisson when the variance does not exceed the
    mean) scores this high; at least 0."""
    return _native.evidence(_count(score, "score"), float(mean), float(variance), float(comparisons))


def comparisons(references: int, windows: int, query_windows: int, tries: int = 1) -> float:
    """The (reference, offset) pairs a query of `query_windows` windows is
    compared on in a library of `references` holding `windows` in all."""
    return _native.comparisons(int(references), int(windows), _count(query_windows, "query_windows"), _count(tries, "tries"))


def is_match(value: float, threshold: float = MATCH_THRESHOLD) -> bool:
    """Whether a confidence is that of a match (at least the threshold)."""
    return _native.is_match(float(value), float(threshold))


class Decision:
    """The decision on a ranking, by the tool's rule: each of the best rows'
    chance background is measured on its reference's own votes, and the row
    with the most evidence is the answer.

    Attributes:
        match: whether the answer's confidence reaches the threshold.
        confidence: the answer's evidence in decimal digits (10**-confidence
            bounds the chance that a query from outside the library scores as
            high against any reference); 0 without rows.
        offset: the answer's chosen alignment (query window minus reference
            window), among near-equal ones.
        order: (row position, confidence) of the judged rows, answer first,
            one per reference.
        alignments: (offset, score, exact, spread, confidence) of the
            near-equal alignments of the answer, the chosen one first.
    """

    __slots__ = ("match", "confidence", "offset", "order", "alignments")

    def __init__(self, match=False, confidence=0.0, offset=0, order=(), alignments=()):
        self.match, self.confidence, self.offset = bool(match), float(confidence), int(offset)
        self.order, self.alignments = tuple(order), tuple(alignments)

    def __repr__(self) -> str:
        return f"Decision(match={self.match}, confidence={self.confidence:.3f}, offset={self.offset})"


def _answer(ranking, d: Decision):
    """The decision's answer row of a ranking, at its chosen alignment; None
    when it is no match."""
    if not d.match:
        return None
    row = ranking[d.order[0][0]]
    row.offset = d.offset
    return row


def _decide(
    query_stream, rows, stream_of, references: int, windows: int, threshold=MATCH_THRESHOLD, groups=None
) -> Decision:
    """Decides on the first rows of a ranking (structured rows with fields id
    or ref, offset, score, votes); stream_of(position) gives the signature
    stream of a row's reference, groups[position] its recording group (by
    default each reference is its own)."""
    k = min(len(rows), DECISION_ROWS)
    if k == 0 or query_stream is None:
        return Decision()
    key = "id" if "id" in rows.dtype.names else "ref"
    tuples = [
        (int(r[key]), int(r[key]) if groups is None else int(groups[i]), int(r["offset"]), int(r["score"]), int(r["votes"]))
        for i, r in enumerate(rows[:k])
    ]
    streams = [stream_of(i) for i in range(k)]
    return Decision(*_native.decide(query_stream, tuples, streams, references, windows, float(threshold), 1))


class Signature:
    """The fingerprint of a clip.

    Attributes:
        windows: the number of analysis windows (4096 samples per channel,
            one every 2048); 0 for a clip shorter than one window.
        peaks: a structured array with fields ``window`` (uint32) and
            ``band`` (uint16, 0 to 58), ascending by window, then band.
        stream: the signature stream exactly as the C library writes it.
    """

    __slots__ = ("windows", "peaks", "stream")

    def __init__(self, stream: bytes):
        self.stream = bytes(stream)
        self.windows = _u32(self.stream, 0)
        peaks = _np.frombuffer(self.stream, dtype=_PEAK_STREAM, offset=16).astype(PEAK_DTYPE)
        peaks.flags.writeable = False
        self.peaks = peaks

    @classmethod
    def from_stream(cls, stream) -> "Signature":
        """Reads a stored signature stream; raises Error unless it is one the library could have written."""
        return cls(_native.checked_signature(stream))

    def __eq__(self, other) -> bool:
        return isinstance(other, Signature) and self.stream == other.stream

    def __hash__(self) -> int:
        return hash(self.stream)

    def __repr__(self) -> str:
        return f"Signature(windows={self.windows}, peaks={len(self.peaks)})"


class DecodedAudio:
    """The samples and format of an audio file: of a WAV file as the
    library's reader gives them (decode_wav), or as the tool reads any file
    (decode).

    Attributes:
        sample_rate: as the file states it, in Hz (decode: always 44100).
        source_rate: the file's own rate (decode_wav: sample_rate).
        format: what the file held, e.g. "FLAC 16-bit" (decode_wav: "WAV").
        channels: the channel count.
        bits_per_sample: as stored: 8, 16, 24 or 32 for integers, 32 or 64 for floats.
        samples_per_channel: the number of interleaved frames.
        samples: interleaved int32 samples; 8-, 16- and 24-bit integers keep
            their scale, 32-bit integers and floats span the 32-bit range.
        stream: the decoded-audio stream exactly as the C library writes it
            (decode: None).
        source_seconds, warning: decode only: the source's length, and a
            warning such as a file shorter than its header says.
        bits_per_sample for decode: 0 (the tool's samples; see format).
    """

    __slots__ = (
        "sample_rate", "channels", "bits_per_sample", "samples_per_channel", "samples", "stream",
        "source_rate", "format", "source_seconds", "warning",
    )

    def __init__(self, stream: bytes):
        self.source_seconds, self.warning, self.format = None, "", "WAV"
        self.stream = bytes(stream)
        self.sample_rate = _u32(self.stream, 0)
        self.channels = int.from_bytes(self.stream[4:6], "big")
        self.bits_per_sample = int.from_bytes(self.stream[6:8], "big")
        self.samples_per_channel = _u32(self.stream, 8)
        samples = _np.frombuffer(self.stream, dtype="<i4", offset=16).astype(_np.int32)
        samples.flags.writeable = False
        self.samples = samples
        self.source_rate = self.sample_rate

    @classmethod
    def _of(cls, samples, channels, source_rate, fmt, seconds, warning) -> "DecodedAudio":
        # Audio read by the tool's decoder: 44100 Hz, 32-bit samples.
        audio = cls.__new__(cls)
        samples.flags.writeable = False
        audio.samples, audio.channels, audio.sample_rate = samples, int(channels), SAMPLE_RATE
        audio.bits_per_sample, audio.samples_per_channel = 0, len(samples) // max(1, int(channels))
        audio.source_rate, audio.format, audio.source_seconds, audio.warning = int(source_rate), fmt, seconds, warning
        audio.stream = None
        return audio

    @property
    def seconds(self) -> float:
        return self.samples_per_channel / self.sample_rate

    def __repr__(self) -> str:
        return (
            f"DecodedAudio(sample_rate={self.sample_rate}, channels={self.channels}, "
            f"bits_per_sample={self.bits_per_sample}, samples_per_channel={self.samples_per_channel})"
        )


class Match:
    """One ranked reference: its id (the number of references added before
    it), optional label, best offset in analysis windows (query window minus
    reference window, so a query cut k windows into the reference has offset
    -k), score (votes at the offset and its two neighbours) and votes."""

    __slots__ = ("id", "label", "offset", "score", "votes")

    def __init__(self, id: int, label, offset: int, score: int, votes: int):
        self.id, self.label, self.offset, self.score, self.votes = id, label, offset, score, votes

    @property
    def seconds(self) -> float:
        """Where the query starts in the reference, in seconds (0 when it
        would start before it), as the tool's `seconds`."""
        return 0.0 if self.offset > 0 else -self.offset * HOP / SAMPLE_RATE

    @property
    def offset_seconds(self) -> float:
        """Deprecated: the offset in seconds, the negated start; use ``seconds``."""
        return self.offset * HOP / SAMPLE_RATE

    def _key(self):
        return (self.id, self.label, self.offset, self.score, self.votes)

    def __eq__(self, other) -> bool:
        return isinstance(other, Match) and self._key() == other._key()

    def __repr__(self) -> str:
        return f"Match(id={self.id}, label={self.label!r}, offset={self.offset}, score={self.score}, votes={self.votes})"


class MatchResult:
    """The outcome of a match: the query's window and peak counts and the
    references that got votes, ranked by score descending, then id.

    Attributes:
        query_windows, query_peaks: of the query's signature.
        rows: a structured array with fields ``id`` (uint32), ``offset``
            (int64), ``score`` and ``votes`` (uint32), in rank order.
        labels: the label given to each row's reference (None where none was).
        stream: the match stream exactly as the C library writes it.
    """

    __slots__ = ("query_windows", "query_peaks", "rows", "labels", "stream", "_judge", "_decision")

    def __init__(self, stream: bytes, labels: _Optional[dict] = None, judge=None):
        # judge(rows) -> Decision, given by the Index that made the result.
        self._judge = judge
        self._decision = None
        self.stream = bytes(stream)
        self.query_windows = _u32(self.stream, 0)
        self.query_peaks = _u32(self.stream, 4)
        rows = _np.frombuffer(self.stream, dtype=_ROW_STREAM, offset=12).astype(ROW_DTYPE)
        rows.flags.writeable = False
        self.rows = rows
        labels = labels or {}
        self.labels = tuple(labels.get(int(i)) for i in rows["id"])

    def __len__(self) -> int:
        return len(self.rows)

    def __getitem__(self, k: int) -> Match:
        r = self.rows[k]
        return Match(int(r["id"]), self.labels[k], int(r["offset"]), int(r["score"]), int(r["votes"]))

    def top(self) -> _Optional[Match]:
        """The highest-ranked row, whether or not it is a convincing match; None without rows."""
        return self[0] if len(self.rows) else None

    @property
    def decision(self) -> Decision:
        """The decision on this ranking (see Decision); no match for a result
        read from a bare stream, which lacks the references' signatures."""
        if self._decision is None:
            self._decision = self._judge(self.rows) if self._judge and len(self.rows) else Decision()
        return self._decision

    @property
    def confidence(self) -> float:
        """The answer's confidence (see Decision); 0 without rows."""
        return self.decision.confidence

    def best(self) -> _Optional[Match]:
        """The identified reference: the decision's answer, at its chosen
        alignment, if it is a match, else None (music that is in no reference)."""
        return _answer(self, self.decision)

    def __repr__(self) -> str:
        return f"MatchResult(query_windows={self.query_windows}, query_peaks={self.query_peaks}, rows={len(self.rows)})"


Samples = _Union[_np.ndarray, bytes, bytearray, memoryview, DecodedAudio]


def _int(v, name: str) -> int:
    if not isinstance(v, (int, _np.integer)) or isinstance(v, bool):
        raise TypeError(f"{name} must be an int, got {type(v).__name__}")
    return int(v)


def _clip(samples: Samples, channels: _Optional[int], rate: _Optional[int]):
    """The buffer and channel count to fingerprint, and its rate. A
    DecodedAudio brings its own channels and rate."""
    if isinstance(samples, DecodedAudio):
        for name, given, own in (("channels", channels, samples.channels), ("rate", rate, samples.sample_rate)):
            if given is not None and _int(given, name) != own:
                raise ValueError(f"{name}={given} given for decoded audio that has {name} {own}")
        samples, channels, rate = samples.samples, samples.channels, samples.sample_rate
    channels = 1 if channels is None else _int(channels, "channels")
    rate = SAMPLE_RATE if rate is None else _int(rate, "rate")
    return samples, channels, rate


# The source rates the tool resamples from.
MIN_RATE, MAX_RATE = 1000, 384000


def resample(samples: Samples, channels: _Optional[int] = None, rate: _Optional[int] = None) -> _np.ndarray:
    """Interleaved int32 samples at `rate` resampled to 44100 Hz as the tool
    resamples decoded audio (libsoxr at high quality), the samples taken as
    32-bit PCM; at 44100 Hz they are returned as they are. Rates outside
    1000 to 384000 Hz, or any other rate in a build without the tool, raise
    ValueError naming the rate."""
    samples, channels, rate = _clip(samples, channels, rate)
    if rate == SAMPLE_RATE:
        return samples
    if not getattr(_native, "HAS_STORE", False):
        raise ValueError(
            f"samples at {rate} Hz: only {SAMPLE_RATE} Hz audio can be fingerprinted by this build "
            f"(built without the tool's resampler); resample to {SAMPLE_RATE} Hz first (as `vesk decode --out` does)"
        )
    if not MIN_RATE <= rate <= MAX_RATE:
        raise ValueError(f"samples at {rate} Hz: the rate must be {MIN_RATE} to {MAX_RATE} Hz to be resampled to {SAMPLE_RATE} Hz")
    return _native.resample(samples, channels, rate)


def _samples_at_44100(samples: Samples, channels: _Optional[int], rate: _Optional[int]):
    """(samples at SAMPLE_RATE, channels): resampled when at another rate."""
    clip, ch, r = _clip(samples, channels, rate)
    return (clip if r == SAMPLE_RATE else resample(clip, ch, r)), ch


def signature(samples: Samples, channels: _Optional[int] = None, rate: _Optional[int] = None) -> Signature:
    """The signature of a clip of interleaved samples, or of a DecodedAudio.
    channels defaults to 1 and rate to SAMPLE_RATE (a DecodedAudio's own);
    another rate is resampled (see resample)."""
    return Signature(_native.signature_stream(*_samples_at_44100(samples, channels, rate)))


def decode_wav(path_or_bytes: _Union[str, _os.PathLike, bytes, bytearray, memoryview]) -> DecodedAudio:
    """Reads a RIFF/WAVE file (8/16/24/32-bit integer PCM, 32/64-bit float) at any rate,
    from a path or from its bytes. Raises Error for a file the reader refuses."""
    if isinstance(path_or_bytes, (str, _os.PathLike)):
        with open(path_or_bytes, "rb") as f:
            data = f.read()
        try:
            return DecodedAudio(_native.decode_wav_stream(data))
        except Error as e:
            raise Error(f"{_os.fspath(path_or_bytes)}: {e}") from None
    return DecodedAudio(_native.decode_wav_stream(path_or_bytes))


def decode(path_or_bytes: _Union[str, _os.PathLike, bytes, bytearray, memoryview]) -> DecodedAudio:
    """Reads an audio file of any format the `vesk` tool reads (WAV, FLAC,
    Ogg, Opus, MP3, AAC, ... through the tool's decoder), from a path or its
    bytes, as the 44100 Hz samples the tool fingerprints: a 44100 Hz WAV
    file the library reads keeps its samples, anything else is resampled to
    44100 Hz at full 32-bit scale. ``source_rate`` and ``format`` tell what
    the file held. Raises Error for a file that is not audio."""
    if not getattr(_native, "HAS_STORE", False):
        raise Error("this build of vesk_audio reads WAV only (decode_wav): it was built without the tool")
    source = _os.fspath(path_or_bytes) if isinstance(path_or_bytes, (str, _os.PathLike)) else path_or_bytes
    if isinstance(source, bytes) and not isinstance(path_or_bytes, bytes):
        source = _os.fsdecode(source)
    samples, channels, source_rate, fmt, seconds, warning = _native.decode(source)
    return DecodedAudio._of(samples, channels, source_rate, fmt, seconds, warning)


def voices(seed: int, count: int) -> _np.ndarray:
    """``count`` mono samples of the seeded ten-voice test signal (int32)."""
    return _native.voices(_int(seed, "seed"), _int(count, "count"))


class Index:
    """An in-memory index of reference clips, each known by its id: the number
    of references added before it. Use it as a context manager, or close()
    it; a closed index raises ValueError.

    Threads may share an index: matches run side by side, add and close wait
    for sole use.
    """

    def __init__(self):
        self._native = _native.Index()
        self._labels = {}
        self._labels_lock = _threading.Lock()
        # Every reference's signature stream, for the decision, by id; and
        # their windows together. Written under _labels_lock.
        self._streams = {}
        self._windows = 0

    def __enter__(self) -> "Index":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Frees the references; waits for running calls. Closing again does nothing."""
        self._native.close()

    @property
    def closed(self) -> bool:
        return self._native.closed

    def __len__(self) -> int:
        self._live()
        return self._native.size()

    def _live(self) -> None:
        if self._native.closed:
            raise ValueError("the index is closed")

    def _label(self, ref: int, label) -> int:
        if label is not None:
            with self._labels_lock:
                self._labels[ref] = label
        return ref

    def add(
        self, samples: Samples, channels: _Optional[int] = None, label=None, rate: _Optional[int] = None
    ) -> int:
        """Fingerprints a reference clip and adds it; returns its id. channels
        and rate as for signature()."""
        return self.add_signature(signature(samples, channels, rate), label)

    def add_signature(self, signature: _Union[Signature, bytes], label=None) -> int:
        """Adds a reference by its signature, or by a stored signature stream,
        which is read strictly (Error if damaged); returns its id."""
        stream = signature.stream if isinstance(signature, Signature) else signature
        with self._labels_lock:  # so that no match sees the reference without its stream
            ref = self._native.add_signature(stream)
            stream = self._streams[ref] = bytes(stream)
            self._windows += _u32(stream, 0)
        return self._label(ref, label)

    def _judge(self, query_stream: bytes):
        with self._labels_lock:
            streams, references, windows = dict(self._streams), len(self._streams), self._windows
        return lambda rows: _decide(query_stream, rows, lambda i: streams[int(rows["id"][i])], references, windows)

    def match(self, samples: Samples, channels: _Optional[int] = None, rate: _Optional[int] = None) -> MatchResult:
        """Fingerprints a query clip and ranks the references against it.
        channels and rate as for signature()."""
        return self.match_signature(signature(samples, channels, rate))

    def match_signature(self, signature: _Union[Signature, bytes]) -> MatchResult:
        """Ranks the references against a query's signature (or signature stream)."""
        stream = signature.stream if isinstance(signature, Signature) else signature
        result = self._native.match_signature(stream)
        return MatchResult(result, self._labels, self._judge(bytes(stream)))

    def __repr__(self) -> str:
        return "Index(closed)" if self.closed else f"Index(references={self._native.size()})"


from .library import Answer, Identification, Library, Row  # noqa: E402  (needs the names above)

__all__ += ["Identification", "Row", "Answer"]
