"""A table's columns as Arrow record batches from the database's columnar scan.

The columns asked for are the entries of ``table_schema`` (where a name the
table repeats reads as ``NAME_2``, ``NAME_3``, ...): the scan is asked for
them by place, so a repeated name still gives its own column, and each
batch carries them in the order asked, under those readable names. A
column may be asked for twice; it is scanned once.
"""

from __future__ import annotations

import itertools
import re
from typing import Any, Iterator, List, Optional, Sequence

from . import values as V

# Rows per batch: large enough that per-batch work is negligible, small
# enough that a batch of wide rows stays a few megabytes.
BATCH_ROWS = 65536

_RENAMED = re.compile(r".*_[0-9]+$", re.DOTALL)


def columnar_available(db: Any = None) -> bool:
    """Whether the batch path can run: it needs pyarrow and numpy (the extra
    ``arrow``) and, when ``db`` is given, a database with a columnar scan."""
    if db is not None and not hasattr(db, "scan"):
        return False
    try:
        import numpy  # type: ignore[import]  # noqa: F401
        import pyarrow  # type: ignore[import]  # noqa: F401
    except ImportError:
        return False
    return True


def not_typeable(error: BaseException) -> bool:
    """Whether the scan stopped at a value its column's Arrow type cannot hold
    (a numeric wider than its declared precision)."""
    import pyarrow as pa  # type: ignore[import]

    return isinstance(error, pa.ArrowInvalid) and "does not fit decimal128" in str(error)


class TableBatches:
    """The record batches of ``columns`` of a table, at most ``limit`` rows in all.

    Iterate once. ``stream`` is the native scan, whose ``damage`` tells what
    it skipped; ``rows`` counts the rows handed out so far.
    """

    def __init__(self, db: Any, table: str, columns: Sequence[Any], *, limit: Optional[int] = None,
                 batch_rows: Optional[int] = None) -> None:
        import pyarrow as pa  # type: ignore[import]

        self.names = [c.name for c in columns]
        schema = [c.name for c in db.table_schema(table)]
        place = {name: i for i, name in enumerate(schema)}
        wanted = [place[name] for name in self.names]
        scanned = sorted(set(wanted))
        # The scan takes the table's own column names; a repeated one names
        # the first of its columns, so a table repeating a name is scanned
        # whole and its columns picked by place.
        raw = _raw_names(db, table, schema)
        picked = [raw[i] for i in scanned]
        if len(set(picked)) == len(picked):
            request: Optional[List[str]] = picked
            self._take = [scanned.index(i) for i in wanted]
        else:
            request = None
            self._take = wanted
        rows = batch_rows or BATCH_ROWS
        self.limit = limit
        if limit is not None:
            rows = max(1, min(rows, limit))
        self.db = db
        self.stream = db.scan(table, request, rows)
        self._reader = pa.RecordBatchReader.from_stream(self.stream)
        self.rows = 0
        fields = self._reader.schema
        # Arrow names are UTF-8: a lone surrogate in a damaged file's name becomes U+FFFD.
        self.schema = pa.schema([pa.field(V.replace_surrogates(name), fields.field(i).type)
                                 for name, i in zip(self.names, self._take)])

    def forget(self) -> None:
        """Leaves this scan out of a tracking database's damage counts, for
        a table whose rows the row walk reads (and counts) instead."""
        forget = getattr(self.db, "forget", None)
        if forget is not None:
            forget(self.stream)

    def __iter__(self) -> Iterator[Any]:
        import pyarrow as pa  # type: ignore[import]

        if self.limit is not None and self.limit <= 0:
            return
        for batch in self._reader:
            if self.limit is not None and batch.num_rows > self.limit - self.rows:
                batch = batch.slice(0, self.limit - self.rows)
            if batch.num_rows == 0:
                continue
            self.rows += batch.num_rows
            if self._take:
                batch = pa.RecordBatch.from_arrays([batch.column(i) for i in self._take], schema=self.schema)
            yield batch  # without a column, the rows are all it tells
            if self.limit is not None and self.rows >= self.limit:
                return


def holds_replacement_character(batch: Any) -> bool:
    """Whether a text column of the batch holds U+FFFD: the scan's text is
    UTF-8, where a lone surrogate (a damaged file's) became U+FFFD, so only
    the row walk's text tells the two apart."""
    import pyarrow as pa  # type: ignore[import]
    import pyarrow.compute as pc  # type: ignore[import]

    for column in batch.columns:
        if (pa.types.is_string(column.type) or pa.types.is_large_string(column.type)) and \
                pc.any(pc.match_substring(column, "\ufffd")).as_py():
            return True
    return False


class TableSource:
    """A table's rows for a writer that works a record batch at a time:
    iterate for the batches of the columnar scan, then take ``rest()``, the
    row dicts of ``iterate_table`` the batches did not give.

    The rest is empty unless there is no scan to read (no pyarrow, or a
    database object without one), the scan stopped at a value its column's
    Arrow type cannot hold (a numeric wider than its column declares), or
    the writer handed a batch back (``hand_back``).
    Then the stopped scan is left out of the damage counts of a tracking
    database, whose row walk counts the same rows again.
    """

    def __init__(self, db: Any, table: str, columns: Sequence[Any], *, limit: Optional[int] = None,
                 batch_rows: Optional[int] = None) -> None:
        self.db = db
        self.table = table
        self.limit = limit
        self.batches = TableBatches(db, table, columns, limit=limit, batch_rows=batch_rows) \
            if columnar_available(db) else None
        self._rest_from: Optional[int] = None  # where the rows go on once the batches stop

    @property
    def names(self) -> List[str]:
        return [] if self.batches is None else self.batches.names

    def __iter__(self) -> Iterator[Any]:
        if self.batches is None:
            return
        try:
            yield from self.batches
        except Exception as exc:
            if not not_typeable(exc):
                raise
            assert self.batches is not None
            self._stop(self.batches.rows)

    def hand_back(self, batch: Any) -> None:
        """Ends the batches at ``batch``, the last one handed out, unwritten:
        ``rest()`` then gives its rows and every row after them."""
        assert self.batches is not None
        self._stop(self.batches.rows - batch.num_rows)

    def _stop(self, rest_from: int) -> None:
        assert self.batches is not None
        self._rest_from = rest_from
        self.batches.forget()

    def rest(self) -> Iterator[dict]:
        if self.batches is None:
            start = 0
        elif self._rest_from is None:
            return iter(())
        else:
            start = self._rest_from
        return exact_rows(self.db, self.table, start, self.limit)


def exact_rows(db: Any, table: str, start: int = 0, limit: Optional[int] = None) -> Iterator[dict]:
    """The row dicts of ``iterate_table`` from row ``start`` up to row ``limit``
    (counted from the table's first row), money exact.

    The row walk gives money as a double, the stored count of
    ten-thousandths divided by 10000, which keeps every digit only below
    2**38. Where there is a columnar scan, each money column's value is
    taken instead from a scan of the money columns alone, as the exact
    decimal (a money column is decimal128(19,4) there, which holds every
    stored count). The scan and the walk find the same rows (both take
    every record the table's pages hold, one row each), so they go in step.
    Without a scan (no pyarrow), or in a table without money, the rows are
    the walk's own.
    """
    rows = itertools.islice(db.iterate_table(table), start, limit)
    if not columnar_available(db):
        return rows
    money = [c for c in db.table_schema(table) if V.column_kind(c) == V.MONEY]
    if not money:
        return rows
    return _with_exact_money(db, table, money, rows, start, limit)


def _with_exact_money(db: Any, table: str, money: Sequence[Any], rows: Iterator[dict], start: int,
                      limit: Optional[int]) -> Iterator[dict]:
    import pyarrow as pa  # type: ignore[import]

    scan = TableBatches(db, table, money, limit=limit)
    scan.forget()  # what it skips, the row walk counts
    names = scan.names
    skip = start
    for batch in scan:
        if skip >= batch.num_rows:
            skip -= batch.num_rows
            continue
        if skip:
            batch = batch.slice(skip)
            skip = 0
        columns = []
        for column in batch.columns:
            if isinstance(column, pa.ExtensionArray):
                column = column.storage
            columns.append(column.to_pylist())
        for values in zip(*columns):
            row = next(rows, None)
            if row is None:
                return
            for name, value in zip(names, values):
                row[name] = value
            yield row
    yield from rows


def _raw_names(db: Any, table: str, readable: List[str]) -> List[str]:
    """The table's column names as stored (a repeated name repeated)."""
    import pyarrow as pa  # type: ignore[import]

    # A repeated name reads as NAME_2, NAME_3, ...: without such a name, the
    # names are those stored.
    if not any(_RENAMED.match(name) for name in readable):
        return readable
    # Making a scan and reading its schema reads no page.
    return list(pa.RecordBatchReader.from_stream(db.scan(table, None, 1)).schema.names)


__all__ = ["BATCH_ROWS", "TableBatches", "TableSource", "exact_rows", "holds_replacement_character", "not_typeable", "columnar_available"]
