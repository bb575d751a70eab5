# SPDX-License-Identifier: MIT
"""The reference database of the `vesk` tool, read with the standard sqlite3 module."""

from __future__ import annotations

import hashlib
import os
import pathlib
import sqlite3
from typing import Iterator, List, Optional, Tuple

import numpy as np

from . import Decision, Error, Index, Signature, _answer

APPLICATION_ID = 0x5645534B  # "VESK"
SCHEMA_VERSION = 2  # the newest this package reads; 1 is read as it is

IDENTIFIED_DTYPE = np.dtype([("ref", "<i8"), ("offset", "<i8"), ("score", "<u4"), ("votes", "<u4")])

# The schema objects each version holds (type, name); the tool's store
# (tools/core/library_db) defines them.
_OBJECTS = {
    1: {("table", "reference"), ("table", "sqlite_sequence"), ("index", "sqlite_autoindex_reference_1")},
}
_OBJECTS[2] = _OBJECTS[1] | {("index", "reference_path"), ("index", "reference_group")}

# A read may cost a fixed amount plus a few steps for every byte of the file.
_STEPS_PER_CALL = 1000
_MAX_VALUE_BYTES = 64 << 20


def _open_read_only(path: str) -> sqlite3.Connection:
    uri = pathlib.Path(path).resolve().as_uri()
    conn = sqlite3.connect(uri + "?mode=ro", uri=True)
    try:
        conn.execute("PRAGMA application_id").fetchone()
        return conn
    except sqlite3.OperationalError:
        # A WAL library in a folder this user cannot write: no shared-memory
        # file can be made. With no log to read, no writer is at work, and
        # the file is read as it stands.
        conn.close()
        wal = path + "-wal"
        if os.path.exists(wal) and os.path.getsize(wal) > 0:
            raise
        return sqlite3.connect(uri + "?immutable=1", uri=True)


def connect(path) -> sqlite3.Connection:
    """Opens the database read-only and checks that it is one of ours: its
    application id, a schema version this package reads, and exactly the
    tables and indexes of that version (no views or triggers)."""
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{path}: no such database file")
    try:
        conn = _open_read_only(path)
        conn.execute("PRAGMA trusted_schema = OFF")
        conn.execute("PRAGMA query_only = ON")
        if hasattr(conn, "setlimit"):
            conn.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, _MAX_VALUE_BYTES)
            conn.setlimit(sqlite3.SQLITE_LIMIT_ATTACHED, 0)
        size = sum(os.path.getsize(p) for p in (path, path + "-wal") if os.path.exists(p))
        budget = {"left": 4_000_000 + 64 * size}

        def spend():
            budget["left"] -= _STEPS_PER_CALL
            return 1 if budget["left"] < 0 else 0

        conn.set_progress_handler(spend, _STEPS_PER_CALL)
        app = conn.execute("PRAGMA application_id").fetchone()[0]
        version = conn.execute("PRAGMA user_version").fetchone()[0]
        objects = set(conn.execute("SELECT type, name FROM sqlite_schema").fetchall())
    except sqlite3.Error as e:
        raise Error(f"{path}: cannot read the database: {e}") from None
    if app != APPLICATION_ID:
        conn.close()
        raise Error(f"{path}: not a vesk reference database (application id {app})")
    if version not in _OBJECTS:
        conn.close()
        raise Error(f"{path}: schema version {version}, this package reads versions 1 to {SCHEMA_VERSION}")
    extra = sorted(objects - _OBJECTS[version])
    missing = sorted(_OBJECTS[version] - objects)
    if extra or missing:
        conn.close()
        kind, name = extra[0] if extra else missing[0]
        why = f"unexpected {kind} {name}" if extra else f"no {kind} {name}"
        raise Error(f"{path}: not a vesk reference database ({why})")
    return conn


def references(
    conn: sqlite3.Connection,
    path,
    shards: int = 1,
    shard: int = 0,
    upto: Optional[int] = None,
    only: Optional[int] = None,
) -> Iterator[Tuple[int, str, bytes]]:
    """(id, name, signature stream) of the stored references in id order; with
    `shards`, only those whose id is `shard` modulo `shards`; with `upto`, only
    ids up to it; with `only`, that id alone. A stream whose stored checksum (version 2) disagrees raises."""
    version = conn.execute("PRAGMA user_version").fetchone()[0]
    checksum = "checksum" if version >= 2 else "NULL"
    sql = f"SELECT id, name, signature, {checksum} FROM reference WHERE id % ? = ?"
    params: list = [shards, shard]
    if upto is not None:
        sql += " AND id <= ?"
        params.append(upto)
    if only is not None:
        sql += " AND id = ?"
        params.append(only)
    sql += " ORDER BY id"
    try:
        for ref, name, blob, stored in conn.execute(sql, params):
            if version >= 2 and (
                not isinstance(blob, bytes) or stored != hashlib.sha256(blob).digest()
            ):
                raise Error(f"{os.fspath(path)}: entry {ref} ({name}): stored signature fails its checksum")
            yield ref, name, blob
    except sqlite3.Error as e:
        raise Error(f"{os.fspath(path)}: cannot read the references: {e}") from None


def signature_streams(conn: sqlite3.Connection, path, ids: List[int]) -> dict:
    """The signature stream of each stored reference among `ids`, by id,
    checked against its stored checksum (version 2); a missing id raises."""
    out = {}
    for ref in ids:
        if ref in out:
            continue
        for got, _, blob in references(conn, path, only=ref):
            out[got] = blob
        if ref not in out:
            raise Error(f"{os.fspath(path)}: entry {ref} was removed since the library was opened; open it again")
    return out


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
