"""Finding damage: ``check`` walks a whole file, and exports count what their walks skipped.

The reader skips what it cannot read and goes on, so a damaged file still
gives everything that is left. ``check`` says what was left out: it reads the
file as a full export would (every row, every large value in full) and lists
each problem with its kind and location.

Kinds of problem:

``truncated``         the page map names pages past the end of the file
``invalid_page``      a page the map names is not a valid page (wrong type, wrong id, zeroed)
``catalog_row``       a catalog row that cannot be used: its table or columns are missing
``column_layout``     a table whose columns cannot be laid out as the catalog says
``broken_chain``      a row stored in fragments whose chain breaks off: the row is read in part
``skipped_record``    a record skipped as malformed (its slot names bytes that cannot hold one): a row,
                      or part of one, is lost
``malformed_record``  a record too short for the cells it says it holds: the row is read in part
``row_count``         the row count the table's page stores differs from the rows read
``large_value``       a large value (ntext, image) whose pages cannot be found or give another length
``cell``              a cell whose bytes are no value (a datetime outside the years 1-9999, a numeric
                      with a bad precision or scale)
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

from . import files

KINDS = ("truncated", "invalid_page", "catalog_row", "column_layout", "broken_chain", "skipped_record",
         "malformed_record", "row_count", "large_value", "cell")


@dataclass(frozen=True)
class Problem:
    """One damage found in a file; the location fields are None where not known."""

    kind: str
    message: str
    table: Optional[str] = None
    page: Optional[int] = None
    slot: Optional[int] = None
    row: Optional[int] = None
    column: Optional[str] = None

    def location(self) -> str:
        parts = []
        if self.table is not None:
            parts.append(f"table {self.table}")
        if self.row is not None:
            parts.append(f"row {self.row}")
        if self.column is not None:
            parts.append(f"column {self.column}")
        if self.page is not None:
            parts.append(f"page {self.page}")
        if self.slot is not None:
            parts.append(f"slot {self.slot}")
        return ", ".join(parts)

    def __str__(self) -> str:
        where = self.location()
        return f"{self.kind}: {where}: {self.message}" if where else f"{self.kind}: {self.message}"


@dataclass(frozen=True)
class CheckReport:
    """What ``check`` found: ``ok`` when the file is free of damage."""

    path: str
    problems: List[Problem] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.problems

    def __bool__(self) -> bool:
        return self.ok


def check_database(db: Any, path: str = "") -> CheckReport:
    """The report of an open database."""
    return CheckReport(path=path, problems=[Problem(**entry) for entry in db.check()])


def check(path: Union[str, "os.PathLike[str]"], password: Optional[str] = None) -> CheckReport:
    """Reads the whole file and reports every problem found, without stopping at the first.

    Errors that keep the file from being opened at all (missing file, not a
    .sdf file, wrong password) raise as ``open`` does.
    """
    path = os.fspath(path)
    with files.open(path, password) as db:
        return check_database(db, path)


# -- what exports skipped ---------------------------------------------------------------------

class _Counted:
    """What a finished native read skipped, in the shape of a walk's ``damage``."""

    def __init__(self, damage: Dict[str, Any]) -> None:
        self._damage = dict(damage)

    @property
    def damage(self) -> Dict[str, Any]:
        return dict(self._damage)


class _QueryTable:
    """What the scan of one table of a query read straight from its scans skipped."""

    def __init__(self, rows: Any, k: int) -> None:
        self.rows = rows
        self._k = k

    @property
    def damage(self) -> Dict[str, Any]:
        return dict(self.rows.damage[self._k])


class TrackedDatabase:
    """A database whose table walks and scans are kept, to say afterwards what each one skipped.

    Walks made through it give None for a cell Python cannot hold (instead of
    raising); everything else is the database's own.
    """

    def __init__(self, db: Any) -> None:
        self._db = db
        self._walks: List[Tuple[str, Any]] = []

    def iterate_table(self, table_name: Any) -> Any:
        walk = self._db.iterate_table(table_name, undecodable_as_none=True)
        self._walks.append((str(table_name), walk))
        return walk

    def scan(self, table_name: Any, columns: Any = None, batch_rows: int = 65536) -> Any:
        stream = self._db.scan(table_name, columns, batch_rows)
        self._walks.append((str(table_name), stream))
        return stream

    def copy_to_sqlite(self, path: Any, tables: Any, progress: Any = None) -> Any:
        counts = self._db.copy_to_sqlite(path, tables, progress)
        if counts is not None:
            for table, damage in zip(tables, counts):
                if damage is not None:
                    self._walks.append((str(table[3]), _Counted(damage)))
        return counts

    def query_scans(self, sql: Any, tables: Any, allowed_functions: Any) -> Any:
        rows = self._db.query_scans(sql, tables, allowed_functions)
        if rows is not None:
            for k, table in enumerate(tables):
                if table[3] is not None:
                    self._walks.append((str(table[3]), _QueryTable(rows, k)))
        return rows

    def forget(self, walk: Any) -> None:
        """Leaves a walk, scan or query out of the counts (its rows are read again by another)."""
        self._walks = [(table, w) for table, w in self._walks
                       if w is not walk and not (isinstance(w, _QueryTable) and w.rows is walk)]

    def __getattr__(self, name: str) -> Any:
        return getattr(self._db, name)

    def __enter__(self) -> "TrackedDatabase":
        return self

    def __exit__(self, *exc: Any) -> None:
        self._db.close()

    def damage(self) -> Dict[str, Dict[str, int]]:
        """Per table, the sum of what its walks skipped (tables with nothing skipped left out).

        A walk that reached the table's end and read another number of rows
        than the table's page stores counts the difference: ``rows_missing``
        when it read fewer, ``rows_extra`` when it read more (rows of another
        table credited to it by damage), with that walk's ``rows_read`` and
        ``rows_stored`` beside it. Where the page stores no count, nothing is
        counted.
        """
        totals: Dict[str, Dict[str, int]] = {}
        for table, walk in self._walks:
            counts = walk.damage
            stored = counts.pop("rows_stored")
            read = counts.pop("rows_read")
            counts["rows_missing"] = max(0, stored - read) if stored is not None else 0
            counts["rows_extra"] = max(0, read - stored) if stored is not None else 0
            if not any(counts.values()):
                continue
            into = totals.setdefault(table, {})
            for key, value in counts.items():
                into[key] = into.get(key, 0) + value
            if counts["rows_extra"]:
                into["rows_read"], into["rows_stored"] = read, stored
        return totals

    def warnings(self) -> Iterator[str]:
        """Lines for the damage opening the file found (in the page map and the
        catalog), then one per table whose walks skipped something."""
        invalid = 0
        listed = 0
        unlisted = False
        for entry in self._db.check(walk_tables=False):
            if entry["kind"] == "invalid_page" and not entry["message"].startswith(_WHOLE_MAP):
                invalid += 1
            elif listed < OPEN_DAMAGE_LINES:
                listed += 1
                where = f"table {entry['table']}: " if entry["table"] is not None else ""
                yield f"{where}{entry['message']}; run `sdfkit check`"
            else:
                unlisted = True
        if unlisted:
            yield "more damage was found opening the file than is listed here; run `sdfkit check`"
        if invalid:
            yield (f"the page map names {_plural(invalid, 'page', 'pages')} that"
                   f" {'is' if invalid == 1 else 'are'} not valid (zeroed or overwritten); run `sdfkit check`")
        for table, counts in self.damage().items():
            yield f"{table}: {damage_text(counts)}; run `sdfkit check`"


# How the reader begins an invalid_page event about the page map as a whole
# (not one page it names): the file was then read page by page, stale copies
# of pages too, which deserves its own line.
_WHOLE_MAP = "the page map cannot be used"

# The lines warnings() gives for the damage opening a file found, the
# invalid pages aside (one line counts them): a damaged catalog can give one
# problem per catalog row, which ``check`` lists in full.
OPEN_DAMAGE_LINES = 5


def _plural(n: int, one: str, many: str) -> str:
    return f"{n} {one if n == 1 else many}"


def damage_text(counts: Dict[str, int]) -> str:
    parts = []
    if counts.get("rows_extra"):
        # As ``check`` says it: the numbers of the walk that read too many.
        parts.append(f"{counts['rows_read']} rows read, but the table page counts {counts['rows_stored']}")
    unreadable = counts.get("rows_missing", 0) or counts.get("records_skipped", 0)
    if unreadable:
        parts.append(_plural(unreadable, "row", "rows") + " could not be read")
    if counts.get("rows_in_part"):
        parts.append(_plural(counts["rows_in_part"], "row was", "rows were") + " read in part")
    if counts.get("large_values_unresolved"):
        parts.append(_plural(counts["large_values_unresolved"], "large value", "large values")
                     + " could not be resolved (written as NULL)")
    if counts.get("cells_undecodable"):
        parts.append(_plural(counts["cells_undecodable"], "cell", "cells") + " could not be decoded")
    return ", ".join(parts) if parts else "damage found"


__all__ = ["KINDS", "Problem", "CheckReport", "check", "check_database", "TrackedDatabase", "damage_text"]
