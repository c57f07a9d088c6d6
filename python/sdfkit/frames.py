"""Tables as pandas DataFrames and Arrow tables (optional extras ``pandas`` and ``arrow``).

Column types follow the table schema, not the values, so an empty or all-NULL
column still gets its proper type:

=====================  ==========================  ===========================
column type            pandas dtype                Arrow type
=====================  ==========================  ===========================
tinyint                ``UInt8``                   ``uint8``
smallint / int         ``Int16`` / ``Int32``       ``int16`` / ``int32``
bigint                 ``Int64``                   ``int64``
bit                    ``boolean``                 ``bool``
float                  ``float64``                 ``float64``
real                   ``float32``                 ``float32``
money                  object (``Decimal``)        ``decimal128(19, 4)``
numeric(p, s)          object (``Decimal``)        ``decimal128(p, s)``
datetime               ``datetime64[ms]``          ``timestamp[ms]``
uniqueidentifier       ``string``                  ``string``
nchar/nvarchar/ntext   ``string``                  ``string``
binary .. image        object (``bytes``)          ``binary``
=====================  ==========================  ===========================

Large values (ntext, image) are read in full.
"""

from __future__ import annotations

from typing import Any, List, Optional, Sequence

from . import values as V

_INTEGER_DTYPES = {"tinyint": "UInt8", "smallint": "Int16", "int": "Int32", "bigint": "Int64"}


def _import(module: str, extra: str) -> Any:
    try:
        return __import__(module)
    except ImportError:
        raise ImportError(
            f"{module} is not installed; install it with: pip install 'sdfkit[{extra}]'"
        ) from None


def _select(db: Any, table: str, columns: Optional[Sequence[str]]) -> List[Any]:
    schema = list(db.table_schema(table))
    if columns is None:
        return schema
    by_name = {c.name: c for c in schema}
    missing = [name for name in columns if name not in by_name]
    if missing:
        raise KeyError(f"no such column in table {table}: {', '.join(missing)}")
    return [by_name[name] for name in columns]


def _column_values(db: Any, table: str, schema: Sequence[Any], limit: Optional[int]) -> List[List[Any]]:
    read = V.row_reader(schema)
    columns: List[List[Any]] = [[] for _ in schema]
    for i, row in enumerate(db.iterate_table(table)):
        if limit is not None and i >= limit:
            break
        for target, value in zip(columns, read(row)):
            target.append(value)
    return columns


def to_dataframe(db: Any, table: str, *, columns: Optional[Sequence[str]] = None,
                 limit: Optional[int] = None) -> Any:
    """Reads a table into a pandas DataFrame with dtypes from the table schema."""
    pd = _import("pandas", "pandas")
    schema = _select(db, table, columns)
    data = _column_values(db, table, schema, limit)
    series = {}
    for column, values in zip(schema, data):
        series[column.name] = pd.Series(values, dtype=_pandas_dtype(pd, column), name=column.name)
    return pd.DataFrame(series, columns=[c.name for c in schema])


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


def to_arrow(db: Any, table: str, *, columns: Optional[Sequence[str]] = None,
             limit: Optional[int] = None) -> Any:
    """Reads a table into a ``pyarrow.Table`` with types from the table schema."""
    _import("pyarrow", "arrow")
    import pyarrow as pa  # type: ignore[import]

    schema = _select(db, table, columns)
    data = _column_values(db, table, schema, limit)
    arrays = []
    fields = []
    for column, values in zip(schema, data):
        array = _arrow_array(pa, column, values)
        arrays.append(array)
        fields.append(pa.field(column.name, array.type, nullable=True))
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields))


def _arrow_array(pa: Any, column: Any, values: List[Any]) -> Any:
    kind = V.column_kind(column)
    if kind == V.GUID:
        return pa.array([None if v is None else str(v) for v in values], type=pa.string())
    if kind in (V.MONEY, V.DECIMAL):
        precision, scale = (19, 4) if kind == V.MONEY else (column.precision, column.scale)
        try:
            return pa.array(values, type=pa.decimal128(precision, scale))
        except (pa.ArrowInvalid, pa.ArrowTypeError, ValueError, TypeError):
            # A declared precision Arrow cannot hold, or a value that does not fit
            # it: keep the exact digits as text rather than lose them.
            return pa.array([None if v is None else V.to_text(v) for v in values], type=pa.string())
    if kind == V.TEXT:
        return pa.array([None if v is None else V.replace_surrogates(v) for v in values],
                        type=pa.string())
    if kind in (V.FLOAT, V.REAL) and any(not isinstance(v, (float, type(None))) for v in values):
        values = [None if v is None else float(v) for v in values]
    arrow_type = {
        V.INTEGER: {"tinyint": pa.uint8(), "smallint": pa.int16(), "int": pa.int32(),
                    "bigint": pa.int64()}.get(column.type_name),
        V.BOOL: pa.bool_(),
        V.FLOAT: pa.float64(),
        V.REAL: pa.float32(),
        V.DATETIME: pa.timestamp("ms"),
        V.BINARY: pa.binary(),
    }[kind]
    return pa.array(values, type=arrow_type)


def write_parquet(db: Any, table: str, path: str) -> int:
    """Writes one table to a Parquet file; returns its number of rows."""
    _import("pyarrow", "arrow")
    import pyarrow.parquet as pq  # type: ignore[import]

    arrow_table = to_arrow(db, table)
    pq.write_table(arrow_table, path)
    return arrow_table.num_rows
