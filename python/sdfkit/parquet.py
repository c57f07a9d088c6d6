"""Tables to Parquet, streamed from the native columnar scan.

Each batch of the scan becomes one row group and is written before the next
one is read, so memory stays flat (a batch at a time, of at most 8 MiB of
values unless one value is larger) whatever the size of the table:
converting the benchmark's 1,000,000-row, 140 MB file peaks about 60 MB above
the interpreter's baseline with the default 16384-row batches. Column types
are those of ``sdfkit.to_arrow``.

A table the scan cannot type (a numeric value wider than its column's
declared precision, in a damaged file) is written from the row walk
instead, as ``to_arrow`` reads it: the columns holding such a value as exact
decimal text. It streams too, a row group per chunk of rows as long as a
batch, ended sooner once its text and binary values reach ROW_CHUNK_BYTES.
"""

from __future__ import annotations

import itertools
import os
import struct
from contextlib import contextmanager
from typing import Any, Iterator, List, Optional, Sequence, Tuple

from . import values as V
from .batches import TableBatches, not_typeable
from .frames import _arrow_arrays, _column_chunks, _import, _select

DEFAULT_BATCH_ROWS = 16384

# Where a chunk of rows read from the row walk ends sooner than its batch
# length: once its text and binary values reach this many characters and
# bytes (the scan's batches end at 8 MiB of values too).
ROW_CHUNK_BYTES = 8 << 20


def write_parquet(db: Any, table: str, path: str, *, columns: Optional[Sequence[str]] = None,
                  batch_rows: int = DEFAULT_BATCH_ROWS, compression: str = "snappy",
                  constant: Optional[Tuple[str, str]] = None) -> int:
    """Writes one table (or the named columns) to a Parquet file at ``path``,
    one row group per scanned batch; returns the number of rows written.

    ``constant``, a (name, text) pair, adds a last string column holding that
    text in every row (a dataset's source file); the name must not be one
    of the table's columns. A partly written file is removed when the scan fails."""
    _import("pyarrow", "arrow")
    _import("numpy", "arrow")
    import pyarrow as pa  # type: ignore[import]
    import pyarrow.parquet as pq  # type: ignore[import]

    selected = _select(db, table, columns)
    reader = TableBatches(db, table, selected, batch_rows=batch_rows)
    schema = reader.schema
    if constant is not None:
        if constant[0] in schema.names:
            raise ValueError(f"table {table} has a column named {constant[0]} already")
        schema = schema.append(pa.field(constant[0], pa.string()))
        value = _text_scalar(pa, constant[1])
        # Made as long as the longest batch, sliced without a copy to each batch.
        filler = pa.repeat(value, 0)
    rows = 0
    try:
        rest = iter(reader)
        first = next(rest, None)
        dictionary = _dictionary_columns(pa, schema, first, constant[0] if constant is not None else None)
        # The first batch is let go once written, as every other is.
        batches = itertools.chain((first,) if first is not None else (), rest)
        del first
        with _sink(path) as sink, \
                pq.ParquetWriter(sink, schema, compression=compression, use_dictionary=dictionary) as writer:
            for batch in batches:
                if constant is not None:
                    if batch.num_rows > len(filler):
                        filler = pa.repeat(value, batch.num_rows)
                    batch = pa.RecordBatch.from_arrays(
                        batch.columns + [filler.slice(0, batch.num_rows)], schema=schema)
                writer.write_batch(batch)
                rows += batch.num_rows
        return rows
    except pa.ArrowInvalid as exc:
        _remove(path)
        if not not_typeable(exc):
            raise
    except BaseException:
        _remove(path)
        raise
    # A numeric value wider than its column's declared precision: the row
    # walk counts what it skips, not the scan it replaces.
    reader.forget()
    try:
        return _write_by_rows(pa, pq, db, table, path, selected, reader.schema, batch_rows=batch_rows,
                              compression=compression, constant=constant)
    except BaseException:
        _remove(path)
        raise


def _write_by_rows(pa: Any, pq: Any, db: Any, table: str, path: str, selected: Sequence[Any], scanned: Any, *,
                   batch_rows: int, compression: str, constant: Optional[Tuple[str, str]]) -> int:
    """Writes the table from the row walk, a row group per chunk of rows,
    each column of the type the scan gives it but for the numeric columns
    holding a value wider than declared: those are exact decimal text in
    every row group (the schema is the file's, fixed before the first)."""
    wide = _wide_columns(db, table, selected, scanned)
    fields = [pa.field(field.name, pa.string() if column.name in wide else field.type, nullable=True)
              for column, field in zip(selected, scanned)]
    if constant is not None:
        fields.append(pa.field(constant[0], pa.string()))
        value = _text_scalar(pa, constant[1])
    schema = pa.schema(fields)
    types = [field.type for field in fields[:len(selected)]]
    rows = 0
    chunks = _column_chunks(db, table, selected, rows=batch_rows, size=ROW_CHUNK_BYTES)
    writer = None
    with _sink(path) as sink:
        try:
            for data, count in chunks:
                arrays = _arrow_arrays(pa, selected, data, types)
                for column, array, kind in zip(selected, arrays, types):
                    if array.type != kind:
                        # The scans above found every value of the column to fit.
                        raise ValueError(f"table {table} changed while it was read: column {column.name}"
                                         " now holds a numeric wider than it declares")
                if constant is not None:
                    arrays.append(pa.repeat(value, count))
                batch = pa.RecordBatch.from_arrays(arrays, schema=schema)
                if writer is None:
                    dictionary = _dictionary_columns(pa, schema, batch if count else None,
                                                     constant[0] if constant is not None else None)
                    writer = pq.ParquetWriter(sink, schema, compression=compression, use_dictionary=dictionary)
                if count:
                    writer.write_batch(batch)
                rows += count
        finally:
            if writer is not None:
                writer.close()
    return rows


def _wide_columns(db: Any, table: str, selected: Sequence[Any], scanned: Any) -> List[str]:
    """The numeric columns of ``selected`` that hold a value wider than the
    column declares: each decimal column (``scanned`` gives the types) is
    scanned alone, to its end or to such a value (the scan reads a column
    of one table quickly, without the others' values). Money always fits
    its decimal, and a column of more digits than Arrow's decimals hold is
    text already."""
    import pyarrow as pa  # type: ignore[import]

    wide = []
    for column, field in zip(selected, scanned):
        if V.column_kind(column) != V.DECIMAL or not pa.types.is_decimal(field.type):
            continue
        scan = TableBatches(db, table, [column])
        try:
            for _ in scan:
                pass
        except pa.ArrowInvalid as exc:
            if not not_typeable(exc):
                raise
            wide.append(column.name)
        finally:
            scan.forget()  # the row walk counts what it skips
    return wide


@contextmanager
def _sink(path: Any) -> Iterator[Any]:
    """Where pyarrow writes the file at ``path``: the path itself, or, for a
    name that is not UTF-8 (a folder named in other bytes, which Python
    gives with lone surrogates) and that pyarrow cannot take, the file
    opened here."""
    if not isinstance(path, str) or not V.holds_surrogates(path):
        yield path
        return
    with open(path, "wb") as f:
        yield f


def _dictionary_columns(pa: Any, schema: Any, first: Any, constant: Optional[str]) -> List[str]:
    """The columns worth a dictionary, judged from the table's first batch.

    A dictionary pays where values repeat: a column whose first batch has at
    least two values for each distinct one gets it, as does the constant
    column. Unique values (keys, GUIDs, measurements) are written plain:
    encoded against a dictionary of a row group (16384 rows) they took
    twice the time to write and a fifth more room. Large values (ntext,
    image) never get one: values that big seldom repeat, and the attempt
    holds a copy of the row group.
    """
    chosen = []
    for field in schema:
        if pa.types.is_large_string(field.type) or pa.types.is_large_binary(field.type):
            continue
        if first is None or field.name == constant or \
                _repeats(pa, first.column(first.schema.get_field_index(field.name))):
            chosen.append(field.name)
    return chosen


def _repeats(pa: Any, column: Any) -> bool:
    """Whether the column's values come twice each at least, on average.

    Counted on the buffers' bytes, not through pyarrow.compute, whose first
    use costs about 20 MB and a tenth of a second in every process that
    converts. A NULL slot counts as one more value, which a judgement
    this rough can bear. Types not counted (bool) repeat by nature."""
    if isinstance(column.type, pa.BaseExtensionType):
        column = column.storage
    values = len(column) - column.null_count
    if values == 0:
        return True
    kind, buffers, first, n = column.type, column.buffers(), column.offset, len(column)
    try:
        if pa.types.is_string(kind) or pa.types.is_binary(kind):
            offsets = memoryview(buffers[1]).cast("B").cast("i")[first:first + n + 1]
            data = buffers[2].to_pybytes() if buffers[2] is not None else b""
            # The interpreter's own loops (set, map), not one in Python per value.
            distinct = len(set(map(data.__getitem__, map(slice, offsets[:-1], offsets[1:]))))
        elif kind.bit_width % 8 == 0:
            width = kind.bit_width // 8
            distinct = _distinct_slots(memoryview(buffers[1]).cast("B")[first * width:(first + n) * width], width)
        else:
            return True
    except (TypeError, ValueError, IndexError):
        return True  # a layout not looked into: a dictionary, as before
    return 2 * distinct <= values


def _distinct_slots(raw: memoryview, width: int) -> int:
    """How many distinct values of ``width`` bytes ``raw`` holds, counted by
    sorting them with numpy (a folder of small files asks this of every
    column of every table: a loop per value cost a third of their conversion)."""
    import numpy as np  # type: ignore[import]

    # Other widths (decimals, GUIDs) as byte strings: numpy compares those
    # without their trailing zero bytes, which keeps values of one width
    # distinct.
    kind = f"<u{width}" if width in (1, 2, 4, 8) else f"S{width}"
    ordered = np.sort(np.frombuffer(raw, dtype=kind))
    return int(len(ordered) > 0) + int(np.count_nonzero(ordered[1:] != ordered[:-1]))


def _text_scalar(pa: Any, text: str) -> Any:
    """``text`` as an Arrow string scalar, built from its bytes: ``pa.array``
    and ``pa.scalar`` import pandas on first use, a second of start-up in
    every worker that converts files."""
    data = V.replace_surrogates(text).encode("utf-8")
    one = pa.StringArray.from_buffers(1, pa.py_buffer(struct.pack("<ii", 0, len(data))), pa.py_buffer(data))
    return one[0]


def _remove(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        pass
