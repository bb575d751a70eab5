# SPDX-License-Identifier: MIT
"""The reference library of the `vesk` tool, through the tool's own store.

The library file and its candidate index are opened by the tool's C++ code
(tools/core), so a Library answers exactly as ``vesk identify --json`` does
on the same library: the same candidates, decision, start in seconds,
confidence and recording group.
"""

from __future__ import annotations

import os
import warnings
from typing import List, Optional, Sequence, Tuple, Union

import numpy as np

from . import (
    HOP,
    MATCH_THRESHOLD,
    SAMPLE_RATE,
    Decision,
    DecodedAudio,
    Error,
    Index,
    Signature,
    _native,
    _samples_at_44100,
    signature,
)

IDENTIFIED_DTYPE = np.dtype([("ref", "<i8"), ("offset", "<i8"), ("score", "<u4"), ("votes", "<u4")])


def _store_needed():
    if not getattr(_native, "HAS_STORE", False):
        raise Error("this build of vesk_audio has no Library: it was built without the tool (VESK_AUDIO_BUILD_TOOLS)")


def start_seconds(offset: int) -> float:
    """Where a query starts in its reference for a row's offset, in seconds:
    positive when the query starts after the reference's start, 0 when it
    would start before it (the tool's `seconds`)."""
    return 0.0 if offset > 0 else -offset * HOP / SAMPLE_RATE


class Row:
    """One reference of an Identification: its number in the library, name,
    offset (query window minus reference window), score and votes, with
    ``seconds`` (where the query starts in it) and ``confidence`` (this
    row's own evidence; None for a row the decision did not judge)."""

    __slots__ = ("ref", "name", "offset", "score", "votes", "confidence")

    def __init__(self, ref: int, name: str, offset: int, score: int, votes: int, confidence: Optional[float] = None):
        self.ref, self.name, self.offset, self.score, self.votes = ref, name, offset, score, votes
        self.confidence = confidence

    @property
    def seconds(self) -> float:
        return start_seconds(self.offset)

    @property
    def offset_seconds(self) -> float:
        """Deprecated: the offset in seconds with the old sign (the negated
        start); use ``seconds``."""
        warnings.warn("Row.offset_seconds is deprecated; use Row.seconds (the opposite sign)", DeprecationWarning, 2)
        return self.offset * HOP / SAMPLE_RATE

    def __eq__(self, other) -> bool:
        return isinstance(other, Row) and all(getattr(self, f) == getattr(other, f) for f in self.__slots__)

    def __repr__(self) -> str:
        conf = "" if self.confidence is None else f", confidence={self.confidence:.3f}"
        return (
            f"Row(ref={self.ref}, name={self.name!r}, offset={self.offset}, seconds={self.seconds:.3f}, "
            f"score={self.score}, votes={self.votes}{conf})"
        )


class Answer(Row):
    """The identified reference: a Row at its chosen start, with ``path``,
    ``group`` and ``also`` (the names of the other references holding the
    same recording), and the tempo, speed or pitch change it was found at
    (``factor_kind`` "none" and ``factor`` 1 for the query as it is)."""

    __slots__ = ("path", "group", "also", "factor_kind", "factor")

    def __init__(self, row: Row, path: str, group: int, also, factor_kind: str, factor: float):
        super().__init__(row.ref, row.name, row.offset, row.score, row.votes, row.confidence)
        self.path, self.group, self.also = path, group, tuple(also)
        self.factor_kind, self.factor = factor_kind, factor

    def __eq__(self, other) -> bool:
        return (
            isinstance(other, Answer)
            and Row.__eq__(self, other)
            and all(getattr(self, f) == getattr(other, f) for f in Answer.__slots__)
        )

    def __repr__(self) -> str:
        also = f", also={self.also!r}" if self.also else ""
        factor = f", {self.factor_kind} {self.factor:.3f}" if self.factor_kind != "none" else ""
        return Row.__repr__(self)[:-1] + also + factor + ")"


class Identification:
    """A query's answer from a library.

    Attributes:
        query_windows, query_peaks: of the query's signature.
        match: whether the answer's confidence reaches the threshold.
        confidence: the answer's confidence; 0 without candidates.
        candidates: Rows as ``vesk identify --json`` lists them: best
            confidence first, one per recording, the first at its chosen
            start.
        also: the names of the other references of the answer's recording.
        factor: (kind, value, tries) of the tempo, speed or pitch search.
        rows: the ranking of the references looked at (every reference with
            ``exhaustive=True``, else the index's candidates): a structured
            array with fields ``ref``, ``offset``, ``score``, ``votes``, by
            score descending, then ref; names: their file names.
        references: the references in the library.
    """

    __slots__ = (
        "query_windows", "query_peaks", "match", "candidates", "also", "factor", "rows", "names",
        "references", "_paths", "_alignments",
    )

    def __init__(self, query: Signature, answer):
        match, references, cands, also, alignments, factor, ranking = answer
        self.query_windows = query.windows
        self.query_peaks = len(query.peaks)
        self.match = bool(match)
        self.references = int(references)
        self.candidates = tuple(Row(c[0], c[1], c[4], c[5], c[6], c[7]) for c in cands)
        self._paths = tuple((c[2], c[3]) for c in cands)
        self.also = tuple(also)
        self._alignments = tuple(alignments)
        self.factor = tuple(factor)
        rows = np.empty(len(ranking), dtype=IDENTIFIED_DTYPE)
        for k, r in enumerate(ranking):
            rows[k] = (r[0], r[2], r[3], r[4])
        rows.flags.writeable = False
        self.rows = rows
        self.names = tuple(r[1] for r in ranking)

    @property
    def confidence(self) -> float:
        return self.candidates[0].confidence if self.candidates else 0.0

    @property
    def decision(self) -> Decision:
        """The decision as a vesk_audio.Decision: order gives (position in
        rows, confidence) of the candidates found among the rows."""
        pos = {int(r): k for k, r in enumerate(self.rows["ref"])}
        order = [(pos[c.ref], c.confidence) for c in self.candidates if c.ref in pos]
        offset = self.candidates[0].offset if self.candidates else 0
        return Decision(self.match, self.confidence, offset, order, self._alignments)

    def best(self) -> Optional[Answer]:
        """The identified reference at its chosen start, or None when the
        answer does not convince."""
        if not self.match:
            return None
        path, group = self._paths[0]
        return Answer(self.candidates[0], path, group, self.also, self.factor[0], self.factor[1])

    def __len__(self) -> int:
        return len(self.rows)

    def __getitem__(self, k: int) -> Row:
        r = self.rows[k]
        return Row(int(r["ref"]), self.names[k], int(r["offset"]), int(r["score"]), int(r["votes"]))

    def __repr__(self) -> str:
        return f"Identification(match={self.match}, confidence={self.confidence:.3f}, candidates={len(self.candidates)})"


class Library:
    """A `vesk` reference library, opened through the tool's store.

    Reading never writes: the library is opened read-only, and through its
    candidate index when that is up to date (else every reference is loaded,
    as the tool falls back). ``add`` and ``remove`` write through the tool's
    writer, the index kept in step. Use it as a context manager or close() it.
    """

    def __init__(self, path, create: bool = False):
        """Opens the library file at `path`; with `create`, a missing one is
        made (with its candidate index), as `vesk library add` makes it."""
        _store_needed()
        self.path = os.fspath(path)
        if not create and not os.path.isfile(self.path):
            raise FileNotFoundError(f"{self.path}: no such database file")
        self._store = _native.Store(self.path, bool(create))

    def __enter__(self) -> "Library":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _live(self):
        if self._store is None:
            raise ValueError("the library is closed")
        return self._store

    def close(self) -> None:
        self._store = None

    def __len__(self) -> int:
        return self._live().size()

    @property
    def stale(self) -> str:
        """Why the candidate index is not used (empty when it is)."""
        return self._live().stale()

    @property
    def refs(self) -> np.ndarray:
        """The numbers of the stored references, ascending."""
        return np.array([r[0] for r in self._live().references()], dtype=np.int64)

    def references(self) -> List[dict]:
        """Every stored reference as `vesk library list --json` describes it
        (id, name, path, group, format, source_rate, channels, seconds,
        windows, peaks, hash)."""
        keys = ("id", "name", "path", "group", "format", "source_rate", "channels", "seconds", "windows", "peaks", "hash")
        return [dict(zip(keys, r)) for r in self._live().references()]

    def identify(
        self,
        samples,
        channels: Optional[int] = None,
        rate: Optional[int] = None,
        *,
        top: int = 3,
        threshold: float = MATCH_THRESHOLD,
        rescore: int = 16,
        search: bool = True,
        exhaustive: bool = False,
    ) -> Identification:
        """The answer for a query clip (samples as for vesk_audio.signature,
        a DecodedAudio, or a Signature, which cannot be searched at other
        speeds or pitches), as `vesk identify --json` gives it with the same
        options: --top, --threshold, --rescore, --no-search (search=False),
        --exhaustive."""
        store = self._live()
        if isinstance(samples, Signature):
            query, clip, ch = samples, None, 1
        else:
            clip, ch = _samples_at_44100(samples, channels, rate)
            query = signature(clip, ch)
        for name, v in (("top", top), ("rescore", rescore)):
            if not isinstance(v, int) or isinstance(v, bool) or v < 1:
                raise ValueError(f"{name} must be a positive int, got {v!r}")
        answer = store.identify(query.stream, clip, ch, top, float(threshold), rescore, bool(search), bool(exhaustive))
        return Identification(query, answer)

    def add(
        self,
        path_or_samples,
        name: Optional[str] = None,
        channels: Optional[int] = None,
        rate: Optional[int] = None,
        *,
        groups: bool = True,
    ) -> int:
        """Adds a reference as `vesk library add` does and returns its number:
        an audio file by its path (any format the tool reads; `name` instead
        of the file name), or samples with a `name` (channels and rate as for
        vesk_audio.signature; another rate is resampled as the tool
        resamples). Adding the same path (or samples under the same name)
        with other content replaces the entry; content already stored is not
        stored twice (its number is returned). With `groups`, a reference
        holding a stored recording joins its group."""
        store = self._live()
        if isinstance(path_or_samples, (str, os.PathLike)):
            if channels is not None or rate is not None:
                raise ValueError("channels and rate are for samples; a file brings its own")
            got = store.add_file(os.fspath(path_or_samples), name or "", bool(groups))
        else:
            if not name or not isinstance(name, str):
                raise ValueError("samples need a name (name=...)")
            source_rate = rate if rate is not None else (
                path_or_samples.sample_rate if isinstance(path_or_samples, DecodedAudio) else SAMPLE_RATE)
            clip, ch = _samples_at_44100(path_or_samples, channels, rate)
            got = store.add_samples(clip, ch, name, int(source_rate), bool(groups))
        return int(got[0])

    def remove(self, id_or_name: Union[int, str]) -> List[int]:
        """Removes the reference with that number, or every reference of that
        name, as `vesk library remove` does; returns the numbers removed."""
        if isinstance(id_or_name, bool) or not isinstance(id_or_name, (int, np.integer, str)):
            raise TypeError(f"id_or_name must be an int or a str, got {type(id_or_name).__name__}")
        return list(self._live().remove(str(id_or_name)))

    def __repr__(self) -> str:
        return f"Library({self.path!r}, references={len(self)})" if self._store else f"Library({self.path!r}, closed)"


def list_references(path) -> List[Tuple[int, int]]:
    """(id, windows) of every stored reference, in id order, read-only."""
    _store_needed()
    return [(r[0], r[8]) for r in _native.list_references(os.fspath(path))]


def load_index(path, ids: Sequence[int]) -> Tuple[Index, np.ndarray, List[str]]:
    """An Index of the stored references among `ids` (those still stored),
    with their numbers and names by position, read through the tool's store."""
    _store_needed()
    index = Index()
    got_ids: List[int] = []
    names: List[str] = []
    try:
        for ref, name, stream in _native.load_signatures(os.fspath(path), [int(i) for i in ids]):
            index.add_signature(stream)
            got_ids.append(ref)
            names.append(name)
    except BaseException:
        index.close()
        raise
    return index, np.array(got_ids, dtype=np.int64), names


def signature_streams(path, ids: List[int]) -> dict:
    """The signature stream of each stored reference among `ids`, by id; a
    missing id raises."""
    _store_needed()
    want = list(dict.fromkeys(int(i) for i in ids))
    out = {ref: stream for ref, _, stream in _native.load_signatures(os.fspath(path), want)}
    for ref in want:
        if ref not in out:
            raise Error(f"{os.fspath(path)}: entry {ref} was removed since the library was opened; open it again")
    return out


__all__ = ["Library", "Identification", "Row", "Answer", "IDENTIFIED_DTYPE", "start_seconds"]
