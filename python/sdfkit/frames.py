"""Tables as pandas DataFrames and Arrow tables (optional extras ``pandas`` and ``arrow``).

Both are read through the native columnar scan (``SqlceDatabase.scan``): the
rows are decoded straight into Arrow buffers, only the requested columns, and
handed to pyarrow without a copy. Column types follow the table schema, not
the values, so an empty or all-NULL column still gets its proper type:

=====================  ==========================  ===================================
column type            pandas dtype                Arrow type
=====================  ==========================  ===================================
tinyint                ``UInt8``                   ``uint8``
smallint / int         ``Int16`` / ``Int32``       ``int16`` / ``int32``
bigint                 ``Int64``                   ``int64``
bit                    ``boolean``                 ``bool``
float                  ``float64``                 ``float64``
real                   ``float32``                 ``float32``
money                  object (``Decimal``)        ``decimal128(19, 4)``, exact
numeric(p, s)          object (``Decimal``)        ``decimal128(p, s)``, exact
datetime               ``datetime64[ms]``          ``timestamp[ms]``
uniqueidentifier       ``string``                  ``arrow.uuid`` (16 bytes, RFC 4122 order)
nchar / nvarchar       ``string``                  ``string``
ntext                  ``string``                  ``large_string``
binary / varbinary     object (``bytes``)          ``binary``
image                  object (``bytes``)          ``large_binary``
=====================  ==========================  ===================================

Text is valid UTF-8: a lone surrogate becomes U+FFFD, as in every export.
Large values (ntext, image) are read in full, and only when their column is
requested. A numeric value with more digits than its column declares cannot
be a ``decimal128(p, s)``; a table holding one is read row by row instead,
with that column as the exact decimal text.

Arguments are checked as ``scan`` checks them: a ``db`` that is no open
database, or ``columns`` that are not a sequence of names (a lone ``str``
is one name, not a sequence of letters), raise ``TypeError``; an unknown or repeated column raises
``ValueError``, whose message gives the column's position, not its name.
"""

from __future__ import annotations

import uuid
from collections.abc import Iterable
from typing import Any, Iterator, List, Optional, Sequence, Tuple

from . import values as V

_INTEGER_DTYPES = {"tinyint": "UInt8", "smallint": "Int16", "int": "Int32", "bigint": "Int64"}


def _import(module: str, extra: str) -> Any:
    try:
        return __import__(module)
    except ImportError:
        raise ImportError(
            f"{module} is not installed; install it with: pip install 'sdfkit[{extra}]'"
        ) from None


class NoSuchColumnError(ValueError, KeyError):
    """A requested column the table does not have: a ``ValueError``, as the
    scan raises, and a ``KeyError`` still for callers that caught that."""

    __str__ = ValueError.__str__  # a KeyError would quote its message


def column_names(columns: Optional[Sequence[str]]) -> Optional[List[str]]:
    """``columns`` as a list of names, or None for every column.

    A ``str`` is refused rather than taken as a sequence of one-letter names;
    the message names the argument's type, never its value."""
    if columns is None:
        return None
    if isinstance(columns, (str, bytes, bytearray)) or not isinstance(columns, Iterable):
        raise TypeError(f"columns must be a sequence of str or None, not {type(columns).__name__}")
    names = list(columns)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"columns must be a sequence of str, not of {type(name).__name__}")
    return names


def _select(db: Any, table: str, columns: Optional[Sequence[str]]) -> List[Any]:
    """The schema of the requested columns, checked as ``db.scan`` checks them."""
    if not callable(getattr(db, "table_schema", None)):
        raise TypeError(f"db must be an open database (from sdfkit.open), not {type(db).__name__}")
    names = column_names(columns)
    schema = list(db.table_schema(table))
    if names is None:
        return schema
    by_name = {c.name: c for c in schema}
    seen = set()
    for i, name in enumerate(names):
        if name not in by_name:
            raise NoSuchColumnError(f"columns[{i}] is not a column of table {table}")
        if name in seen:
            raise ValueError(f"columns[{i}] names a column already requested")
        seen.add(name)
    return [by_name[name] for name in names]


def _column_values(db: Any, table: str, schema: Sequence[Any],
                   limit: Optional[int]) -> Tuple[List[List[Any]], int]:
    """The values of each column, and the rows read (which a table without
    columns has too)."""
    return next(_column_chunks(db, table, schema, limit))


def _column_chunks(db: Any, table: str, schema: Sequence[Any], limit: Optional[int] = None,
                   rows: Optional[int] = None, size: Optional[int] = None) -> Iterator[Tuple[List[List[Any]], int]]:
    """The values of each column and the rows read, a chunk of rows at a
    time: a chunk ends after ``rows`` rows, or sooner once its text and
    binary values reach ``size`` characters and bytes (None: no end). There
    is one chunk at least, empty for an empty table."""
    from .batches import exact_rows

    read = V.row_reader(schema)
    columns: List[List[Any]] = [[] for _ in schema]
    count = held = 0
    given = False
    # Money as the exact decimal the scan gives, not the row walk's double.
    for row in exact_rows(db, table, 0, limit):
        values = read(row)
        for target, value in zip(columns, values):
            target.append(value)
        count += 1
        if size is not None:
            held += sum(len(v) for v in values if isinstance(v, (str, bytes)))
        if (rows is not None and count >= rows) or (size is not None and held >= size):
            yield columns, count
            given = True
            columns = [[] for _ in schema]
            count = held = 0
    if count or not given:
        yield columns, count


def _has_pyarrow() -> bool:
    try:
        import pyarrow  # type: ignore[import]  # noqa: F401
    except ImportError:
        return False
    return True


def to_dataframe(db: Any, table: str, *, columns: Optional[Sequence[str]] = None,
                 limit: Optional[int] = None) -> Any:
    """Reads a table into a pandas DataFrame with dtypes from the table schema."""
    pd = _import("pandas", "pandas")
    schema = _select(db, table, columns)
    if _has_pyarrow():
        # The names checked above: an iterator of them is read once only.
        names = None if columns is None else [c.name for c in schema]
        return _arrow_to_dataframe(pd, to_arrow(db, table, columns=names, limit=limit), schema)
    data, rows = _column_values(db, table, schema, limit)
    series = [pd.Series(values, dtype=_pandas_dtype(pd, column)) for column, values in zip(schema, data)]
    return _frame(pd, series, schema, rows)


def _frame(pd: Any, series: List[Any], schema: Sequence[Any], rows: int) -> Any:
    """The frame of the columns' series, named as ``to_arrow`` names them (a
    lone surrogate in a damaged file's name as U+FFFD, which pandas' string
    columns need), placed by position so that names made alike stay apart."""
    frame = pd.DataFrame(dict(enumerate(series)), columns=range(len(series)), index=pd.RangeIndex(rows))
    # The index keeps the rows of a frame without columns.
    frame.columns = pd.Index([V.replace_surrogates(c.name) for c in schema])
    return frame


def _pandas_dtype(pd: Any, column: Any) -> Any:
    kind = V.column_kind(column)
    if kind == V.INTEGER:
        return _INTEGER_DTYPES[column.type_name]
    if kind == V.BOOL:
        return "boolean"
    if kind == V.FLOAT:
        return "float64"
    if kind == V.REAL:
        return "float32"
    if kind == V.DATETIME:
        return "datetime64[ms]"
    if kind in (V.TEXT, V.GUID):
        return pd.StringDtype()
    return object  # Decimal, money and bytes keep their exact Python values


def _arrow_to_dataframe(pd: Any, arrow_table: Any, schema: Sequence[Any]) -> Any:
    import pyarrow as pa  # type: ignore[import]

    mapper = {
        pa.uint8(): pd.UInt8Dtype(), pa.int16(): pd.Int16Dtype(), pa.int32(): pd.Int32Dtype(),
        pa.int64(): pd.Int64Dtype(), pa.bool_(): pd.BooleanDtype(), pa.string(): pd.StringDtype(),
        pa.large_string(): pd.StringDtype(),
    }
    series = []
    for column, chunked in zip(schema, arrow_table.columns):
        if V.column_kind(column) == V.GUID:
            texts = [None if b is None else str(uuid.UUID(bytes=b)) for b in _uuid_bytes(chunked)]
            series.append(pd.Series(texts, dtype=pd.StringDtype()))
        else:
            series.append(chunked.to_pandas(types_mapper=mapper.get))
    return _frame(pd, series, schema, arrow_table.num_rows)


def _uuid_bytes(chunked: Any) -> List[Optional[bytes]]:
    import pyarrow as pa  # type: ignore[import]

    storage = [c.storage if isinstance(c, pa.ExtensionArray) else c for c in chunked.chunks]
    return [value for chunk in storage for value in chunk.to_pylist()]


def to_arrow(db: Any, table: str, *, columns: Optional[Sequence[str]] = None,
             limit: Optional[int] = None) -> Any:
    """Reads a table into a ``pyarrow.Table`` with types from the table schema."""
    _import("pyarrow", "arrow")
    import pyarrow as pa  # type: ignore[import]

    from .batches import TableBatches, not_typeable

    schema = _select(db, table, columns)
    batches = TableBatches(db, table, schema, limit=limit)
    try:
        return pa.Table.from_batches(list(batches), schema=batches.schema)
    except pa.ArrowInvalid as exc:
        if not not_typeable(exc):
            raise
    batches.forget()  # the row walk counts what it skipped
    return _to_arrow_by_rows(pa, db, table, schema, limit, batches.schema)


def _to_arrow_by_rows(pa: Any, db: Any, table: str, schema: Sequence[Any], limit: Optional[int],
                      arrow_schema: Any) -> Any:
    """Row by row, each column converted from Python values to the type the
    native scan gives it: for tables the native scan cannot type (a numeric
    value wider than its column's declared precision)."""
    data, _ = _column_values(db, table, schema, limit)
    arrays = _arrow_arrays(pa, schema, data, [field.type for field in arrow_schema])
    fields = [pa.field(field.name, array.type, nullable=True) for field, array in zip(arrow_schema, arrays)]
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields))


def _arrow_arrays(pa: Any, schema: Sequence[Any], data: Sequence[List[Any]], types: Sequence[Any]) -> List[Any]:
    """The columns' values (as ``_column_chunks`` gives them) as Arrow arrays
    of the types the native scan gives them. A money or numeric column
    asked for as ``string``, and one holding a value wider than its
    declared precision, is the exact decimal text."""
    return [_arrow_array(pa, column, values, kind) for column, values, kind in zip(schema, data, types)]


def _arrow_array(pa: Any, column: Any, values: List[Any], arrow_type: Any) -> Any:
    kind = V.column_kind(column)
    if kind == V.GUID:
        storage = pa.array([None if v is None else v.bytes for v in values], type=pa.binary(16))
        return pa.ExtensionArray.from_storage(arrow_type, storage)
    if kind in (V.MONEY, V.DECIMAL):
        if not pa.types.is_string(arrow_type):
            try:
                return pa.array(values, type=arrow_type)
            except (pa.ArrowInvalid, pa.ArrowTypeError, ValueError, TypeError):
                pass
        # A value that does not fit the declared precision: keep the exact
        # digits as text rather than lose them.
        return pa.array([None if v is None else V.to_text(v) for v in values], type=pa.string())
    if kind == V.TEXT:
        return pa.array([None if v is None else V.replace_surrogates(v) for v in values], type=arrow_type)
    if kind in (V.FLOAT, V.REAL) and any(not isinstance(v, (float, type(None))) for v in values):
        values = [None if v is None else float(v) for v in values]
    return pa.array(values, type=arrow_type)


def write_parquet(db: Any, table: str, path: str) -> int:
    """Writes one table to a Parquet file, streaming; returns its number of rows."""
    from .parquet import write_parquet as write

    return write(db, table, path)
