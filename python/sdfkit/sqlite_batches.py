"""The rows SQLite takes for a table, built a record batch at a time from the columnar scan.

Each column of a batch is turned into the values to bind at once (the forms
of ``values.to_sqlite``: see ``arrow_text.sqlite_values``); with a plan that
stores numbers, money and numeric values become integers or doubles where
that keeps every digit (``sqlite.exact_number``), and text otherwise, the
column then being noted in ``plan.kept_as_text``.

A table the scan cannot type (a numeric value wider than its column's
declared precision) goes on row by row from where the batches stopped;
so does every table when pyarrow is not installed.
"""

from __future__ import annotations

import decimal
import struct
from typing import Any, Callable, Iterator, List, Optional, Sequence

from . import batches as B
from . import values as V

# Rows per executemany call on the row-by-row path.
_ROWS = 500


class Chunk:
    """Rows to insert: as tuples of values to bind, or as one JSON array of
    rows for SQLite's json_each (``json``, with ``count`` rows)."""

    __slots__ = ("rows", "json", "count")

    def __init__(self, rows: Optional[List[tuple]] = None, json: Optional[str] = None, count: int = 0) -> None:
        self.rows = rows
        self.json = json
        self.count = len(rows) if rows is not None else count


# Column kinds whose values pass through JSON exactly: integers, and text
# (datetimes and GUIDs as their text) without characters JSON escapes.
_JSON_KINDS = frozenset((V.INTEGER, V.BOOL, V.TEXT, V.DATETIME, V.GUID))


def row_batches(db: Any, plan: Any, indices: Optional[Sequence[int]] = None,
                number: Optional[Callable[[decimal.Decimal], Any]] = None,
                json: bool = False) -> Iterator[Chunk]:
    """The rows of the columns of ``plan.columns`` at ``indices`` (all when
    None), a chunk at a time. ``number``: how a money or numeric value is
    stored when the plan stores numbers. With ``json``, a batch whose
    columns are all integers and plain text comes as one JSON text, which
    SQLite inserts without a Python object per value."""
    picked = list(range(len(plan.columns))) if indices is None else list(indices)
    columns = [plan.columns[i] for i in picked]
    as_json = json and bool(columns) and all(V.column_kind(c) in _JSON_KINDS for c in columns)
    source = B.TableSource(db, plan.source, columns)
    for batch in source:
        text = _json_rows(columns, batch) if as_json else None
        if text is not None:
            yield Chunk(json=text, count=batch.num_rows)
            continue
        values = [_column_values(plan, column, batch.column(k), number) for k, column in enumerate(columns)]
        yield Chunk(list(zip(*values)) if values else [()] * batch.num_rows)
    cells = [(c.name, row_cell(plan, c, number)) for c in columns]
    rows: List[tuple] = []
    for row in source.rest():
        rows.append(tuple(_clean(convert(row.get(name))) for name, convert in cells))
        if len(rows) >= _ROWS:
            yield Chunk(rows)
            rows = []
    if rows:
        yield Chunk(rows)


def _json_rows(columns: Sequence[Any], batch: Any) -> Optional[str]:
    """The batch as a JSON array of rows (``[[1,"a"],...]``; one column:
    ``[1,...]``); None when a text value holds a character JSON escapes."""
    import pyarrow as pa  # type: ignore[import]
    import pyarrow.compute as pc  # type: ignore[import]

    from . import arrow_text as T

    parts = []
    for k, column in enumerate(columns):
        array = batch.column(k)
        kind = V.column_kind(column)
        if kind in (V.INTEGER, V.BOOL):
            storage = pc.cast(array, pa.int8()) if kind == V.BOOL else array
            parts.append(pc.cast(storage, pa.string()))
            continue
        text = T.timestamp_text(array, sep=" ") if kind == V.DATETIME else T.text_array(array)
        if pc.any(pc.match_substring_regex(text, T.JSON_ESCAPED)).as_py():
            return None
        quote = T.literal('"', text.type)
        parts.append(pc.binary_join_element_wise(quote, text, quote, T.literal("", text.type)))
    large = any(pa.types.is_large_string(p.type) for p in parts)
    string_type = pa.large_string() if large else pa.string()
    parts = [p.cast(string_type) if p.type != string_type else p for p in parts]
    parts = [p.fill_null(T.literal("null", string_type)) for p in parts]
    if len(parts) == 1:
        rows = parts[0]
    else:
        rows = pc.binary_join_element_wise(*parts, T.literal(",", string_type))
        rows = pc.binary_join_element_wise(T.literal("[", string_type), rows, T.literal("]", string_type),
                                           T.literal("", string_type))
    # Built from a buffer: pa.array would look for pandas objects, importing pandas.
    offsets = pa.Array.from_buffers(pa.int64() if large else pa.int32(), 2,
                                    [None, pa.py_buffer(struct.pack("<qq" if large else "<ii", 0, len(rows)))])
    lists = (pa.LargeListArray if large else pa.ListArray).from_arrays(offsets, rows)
    joined = pc.binary_join(lists, T.literal(",", string_type))
    return "[" + joined[0].as_py() + "]"


def _column_values(plan: Any, column: Any, array: Any, number: Optional[Callable[[decimal.Decimal], Any]]) -> List[Any]:
    from . import arrow_text as T

    kind = V.column_kind(column)
    if plan.numbers and number is not None and kind in (V.MONEY, V.DECIMAL):
        import pyarrow as pa  # type: ignore[import]

        storage = array.storage if isinstance(array, pa.ExtensionArray) else array
        if pa.types.is_decimal(storage.type):
            out = [None if v is None else number(v) for v in storage.to_pylist()]
        else:  # a numeric kept as text by the scan
            out = [None if v is None else number(decimal.Decimal(v)) for v in storage.to_pylist()]
        if any(isinstance(v, str) for v in out):
            plan.kept_as_text.add(column.name)
        return out
    return T.sqlite_values(array)


def row_cell(plan: Any, column: Any, number: Optional[Callable[[decimal.Decimal], Any]]) -> Callable[[Any], Any]:
    """What a row dict's cell of ``column`` becomes (values.sqlite_cell; with
    a plan storing numbers, money and numeric through ``number``, noting the
    columns where a value stays text)."""
    kind = V.column_kind(column)
    if not (plan.numbers and number is not None and kind in (V.MONEY, V.DECIMAL)):
        return V.sqlite_cell(column)

    def convert(value: Any) -> Any:
        if value is None:
            return None
        value = V.materialize(value, kind)
        if not isinstance(value, decimal.Decimal):
            return V.to_sqlite(value)
        stored = number(value)  # type: ignore[misc]
        if isinstance(stored, str):
            plan.kept_as_text.add(column.name)
        return stored
    return convert


def _clean(value: Any) -> Any:
    # Text holding a lone surrogate cannot be bound.
    return V.replace_surrogates(value) if isinstance(value, str) else value


__all__ = ["Chunk", "row_batches", "row_cell"]
