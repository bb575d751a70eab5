# SPDX-License-Identifier: MIT
"""The reference database of the `vesk` tool, read with the standard sqlite3 module."""

from __future__ import annotations

import os
import pathlib
import sqlite3
from typing import Iterator, List, Optional, Tuple

import numpy as np

from . import Decision, Error, Index, Signature, _answer

APPLICATION_ID = 0x5645534B  # "VESK"
SCHEMA_VERSION = 1

IDENTIFIED_DTYPE = np.dtype([("ref", "<i8"), ("offset", "<i8"), ("score", "<u4"), ("votes", "<u4")])


def connect(path) -> sqlite3.Connection:
    """Opens the database read-only and checks that it is one of ours."""
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{path}: no such database file")
    uri = pathlib.Path(path).resolve().as_uri() + "?mode=ro"
    try:
        conn = sqlite3.connect(uri, uri=True)
        app = conn.execute("PRAGMA application_id").fetchone()[0]
        version = conn.execute("PRAGMA user_version").fetchone()[0]
    except sqlite3.Error as e:
        raise Error(f"{path}: cannot read the database: {e}") from None
    if app != APPLICATION_ID:
        conn.close()
        raise Error(f"{path}: not a vesk reference database (application id {app})")
    if version != SCHEMA_VERSION:
        conn.close()
        raise Error(f"{path}: schema version {version}, this package reads version {SCHEMA_VERSION}")
    return conn


def references(
    conn: sqlite3.Connection, path, shards: int = 1, shard: int = 0, upto: Optional[int] = None
) -> Iterator[Tuple[int, str, bytes]]:
    """(id, name, signature stream) of the stored references in id order; with
    `shards`, only those whose id is `shard` modulo `shards`; with `upto`, only
    ids up to it."""
    sql = "SELECT id, name, signature FROM reference WHERE id % ? = ?"
    params: list = [shards, shard]
    if upto is not None:
        sql += " AND id <= ?"
        params.append(upto)
    sql += " ORDER BY id"
    try:
        yield from conn.execute(sql, params)
    except sqlite3.Error as e:
        raise Error(f"{os.fspath(path)}: cannot read the references: {e}") from None


def load_index(conn: sqlite3.Connection, path, **where) -> Tuple[Index, np.ndarray, List[str]]:
    """An Index of the selected references, with their ids and names by position."""
    index = Index()
    ids: List[int] = []
    names: List[str] = []
    try:
        for ref, name, blob in references(conn, path, **where):
            try:
                index.add_signature(blob)
            except (Error, TypeError) as e:
                raise Error(f"{os.fspath(path)}: entry {ref} ({name}): {e}") from None
            ids.append(ref)
            names.append(name)
    except BaseException:
        index.close()
        raise
    return index, np.array(ids, dtype=np.int64), names


class Row:
    """One ranked reference of an Identification."""

    __slots__ = ("ref", "name", "offset", "score", "votes")

    def __init__(self, ref: int, name: str, offset: int, score: int, votes: int):
        self.ref, self.name, self.offset, self.score, self.votes = ref, name, offset, score, votes

    def __eq__(self, other) -> bool:
        return isinstance(other, Row) and all(getattr(self, f) == getattr(other, f) for f in self.__slots__)

    def __repr__(self) -> str:
        return f"Row(ref={self.ref}, name={self.name!r}, offset={self.offset}, score={self.score}, votes={self.votes})"


class Identification:
    """A query's ranking against a library.

    Attributes:
        query_windows, query_peaks: of the query's signature.
        rows: a structured array with fields ``ref`` (int64, the reference's
            number in the database), ``offset`` (int64, analysis windows),
            ``score`` and ``votes`` (uint32), by score descending, then ref.
        names: the file name of each row's reference.
    """

    __slots__ = ("query_windows", "query_peaks", "rows", "names", "_result")

    def __init__(self, query_windows: int, query_peaks: int, rows: np.ndarray, names, result=None):
        self._result = result  # the MatchResult by position, which decides
        self.query_windows = query_windows
        self.query_peaks = query_peaks
        rows.flags.writeable = False
        self.rows = rows
        self.names = tuple(names)

    def __len__(self) -> int:
        return len(self.rows)

    def __getitem__(self, k: int) -> Row:
        r = self.rows[k]
        return Row(int(r["ref"]), self.names[k], int(r["offset"]), int(r["score"]), int(r["votes"]))

    @property
    def decision(self) -> Decision:
        """The decision on this ranking, by the tool's rule (see vesk_audio.Decision)."""
        return self._result.decision if self._result is not None else Decision()

    @property
    def confidence(self) -> float:
        """The answer's confidence, by the tool's rule; 0 without rows."""
        return self.decision.confidence

    def best(self) -> Optional[Row]:
        """The identified reference at its chosen start, or None when the
        answer does not convince."""
        return _answer(self, self.decision)

    def __repr__(self) -> str:
        return f"Identification(query_peaks={self.query_peaks}, rows={len(self.rows)})"


def identification(result, ids: np.ndarray, names: List[str]) -> Identification:
    """Turns the positions of a MatchResult into database numbers."""
    pos = result.rows["id"].astype(np.int64)
    rows = np.empty(len(pos), dtype=IDENTIFIED_DTYPE)
    rows["ref"] = ids[pos]
    for f in ("offset", "score", "votes"):
        rows[f] = result.rows[f]
    return Identification(result.query_windows, result.query_peaks, rows, [names[p] for p in pos], result)


class Library:
    """Every reference of a `vesk` database, loaded into one Index.

    ``identify`` ranks exactly as ``vesk identify`` does on the same database.
    Use it as a context manager or close() it.
    """

    def __init__(self, path):
        self.path = os.fspath(path)
        conn = connect(self.path)
        try:
            self._index, self._ids, self._names = load_index(conn, self.path)
        finally:
            conn.close()

    def __enter__(self) -> "Library":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self._index.close()

    def __len__(self) -> int:
        return len(self._ids)

    @property
    def refs(self) -> np.ndarray:
        """The database numbers of the references, in load order."""
        return self._ids

    def identify(self, samples, channels: Optional[int] = None, rate: Optional[int] = None) -> Identification:
        """Ranks the references against a query clip (or its Signature);
        channels and rate as for vesk_audio.signature()."""
        if isinstance(samples, Signature):
            result = self._index.match_signature(samples)
        else:
            result = self._index.match(samples, channels, rate)
        return identification(result, self._ids, self._names)

    def __repr__(self) -> str:
        return f"Library({self.path!r}, references={len(self._ids)})"


__all__ = ["Library", "Identification", "connect", "references", "load_index", "IDENTIFIED_DTYPE"]
