"""Writing table rows as CSV, JSON Lines, JSON or SQL.

Values take the forms listed in :mod:`sdfkit.values`. CSV follows RFC 4180:
fields holding a comma, a double quote, CR or LF are quoted with quotes
doubled, so text with line breaks (and NUL characters) reads back unchanged.
NULL is written as the ``null`` marker (empty by default) without quotes; a
text value that would look the same (an empty string, or text equal to the
marker) is always quoted, so NULL and empty text stay distinct.
"""

from __future__ import annotations

import json
import os
import re
from typing import IO, Any, Callable, Iterable, List, Optional, Sequence

import _sdfkit

from . import ddl
from . import values as V
from .names import file_names, sanitize
from .sqlite import TablePlan, create_table_sql, plan_tables, sqlite_rows

FORMATS = ("csv", "jsonl", "json", "sql")
EXTENSIONS = {"csv": ".csv", "jsonl": ".jsonl", "json": ".json", "sql": ".sql"}

_CSV_SPECIAL = re.compile(r'[",\r\n]')


# A cell a spreadsheet would read as a formula starts with one of these.
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")
# A number a spreadsheet reads as one (ASCII digits only); also used, as an
# RE2 pattern, by the batch writer.
NUMBER_PATTERN = r"[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?"
_NUMBER = re.compile(NUMBER_PATTERN)


def excel_safe(text: Optional[str]) -> Optional[str]:
    """Text a spreadsheet will not run as a formula: ``'`` before a cell
    that starts like one, numbers such as ``-5`` excepted."""
    if text and text.startswith(_FORMULA_START) and not _NUMBER.fullmatch(text):
        return "'" + text
    return text


class CsvWriter:
    """Writes CSV rows; see the module docstring for the quoting rules.

    Cells are written as stored. With ``excel_safe`` a cell that a
    spreadsheet would take for a formula (``=``, ``+``, ``-``, ``@`` first)
    gets a ``'`` in front, which spreadsheets hide and other readers keep.
    """

    def __init__(self, out: IO[str], null: str = "", excel_safe: bool = False) -> None:
        self.out = out
        self.null = null
        self.excel_safe = excel_safe

    def field(self, value: Optional[str]) -> str:
        if value is None:
            return self.null
        if value == "" or value == self.null or _CSV_SPECIAL.search(value):
            return '"' + value.replace('"', '""') + '"'
        return value

    def write_row(self, texts: Iterable[Optional[str]]) -> None:
        texts = [excel_safe(t) for t in texts] if self.excel_safe else list(texts)
        # Most rows need no quoting: no NULL, no empty text or text equal to
        # the marker, and no comma (the joined line has only the separators),
        # quote, CR or LF anywhere.
        if None not in texts and "" not in texts and (self.null == "" or self.null not in texts):
            line = ",".join(texts)  # type: ignore[arg-type]
            if line.count(",") == len(texts) - 1 and '"' not in line and "\r" not in line and "\n" not in line:
                self.out.write(line + "\r\n")
                return
        self.out.write(",".join(self.field(t) for t in texts) + "\r\n")


def json_line(obj: Any) -> str:
    """Compact JSON; non-ASCII text kept as is unless it holds a lone surrogate."""
    try:
        text = json.dumps(obj, ensure_ascii=False)
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        # A lone surrogate has no UTF-8 form; its \\u escape is exact JSON.
        return json.dumps(obj, ensure_ascii=True)


def export_table(db: Any, table: str, columns: Sequence[Any], fmt: str, out: IO[str], *,
                 limit: Optional[int] = None, header: bool = True, null: str = "",
                 excel_safe: bool = False, progress: Optional[Callable[[int], None]] = None) -> int:
    """Writes one table to ``out``; returns the number of rows written.

    ``columns`` are the ColumnSchema entries to write, in output order. CSV
    and JSON are written a record batch at a time from the columnar scan:
    the extension makes a batch's lines from its Arrow buffers (Arrow's
    kernels, for the rare batch it declines), and they go out in one write.
    A table the scan cannot type (a numeric value wider than its declared
    precision) goes on row by row from where the batches stopped, in the
    same forms; so does every table when pyarrow is not installed.
    """
    if fmt == "sql":
        return _export_sql(db, table, columns, out, limit, progress)
    if fmt not in ("csv", "jsonl", "json"):
        raise ValueError(f"unknown export format: {fmt}")
    from .batches import TableSource

    names = [c.name for c in columns]
    if fmt == "csv" and header:
        CsvWriter(out, null, excel_safe).write_row(names)
    if fmt == "json":
        out.write("[")
    done = [0]  # rows written so far
    source = TableSource(db, table, columns, limit=limit)
    _write_batches(source, names, fmt, out, null, excel_safe, progress, done)
    _write_rows(source.rest(), columns, fmt, out, null, excel_safe, progress, done)
    if fmt == "json":
        out.write("\n]\n" if done[0] else "]\n")
    return done[0]


def _write_batches(batches: Any, names: List[str], fmt: str, out: IO[str], null: str, excel_safe: bool,
                   progress: Optional[Callable[[int], None]], done: List[int]) -> None:
    if batches.batches is None:
        return  # no scan to read (pyarrow or numpy missing): the rows follow
    from . import arrow_text as T
    from .batches import holds_replacement_character

    if fmt == "csv":
        for batch in batches:
            if batch.num_columns == 0:
                # A table without columns (a damaged catalog's): an empty line a row.
                _write_bytes(out, memoryview(b"\r\n" * batch.num_rows))
            else:
                # Written natively; a batch with a column of a type the native
                # lines do not write goes through Arrow's kernels, to the same text.
                data: Any = _sdfkit.csv_lines(batch, null, excel_safe)
                if data is None:
                    fields = _one_string_type([T.csv_fields(column, null, excel_safe) for column in batch.columns])
                    lines = _join(fields, ",", null)
                    data = _text_bytes(_join([lines, "\r\n"], "", null))
                _write_bytes(out, data)
            done[0] += batch.num_rows
            if progress is not None:
                progress(batch.num_rows)
        return
    # One JSON object per row, '{"a": 1, "b": "x"}' as json.dumps writes it;
    # a name given twice appears once, where it first appears.
    keys = list(dict.fromkeys(names))
    first = [names.index(key) for key in keys]
    prefixes = [("{" if i == 0 else ", ") + json_line(key) + ": " for i, key in enumerate(keys)]
    parts: List[Any] = []
    for prefix in prefixes:
        parts.append(prefix)
        parts.append(None)  # the column's values go here
    for batch in batches:
        if holds_replacement_character(batch):
            # The scan's text is UTF-8, where a lone surrogate (a damaged
            # file's) became U+FFFD; JSON keeps it exactly, as a \ud800
            # escape, so the rows from this batch on are written from the
            # row reader's text.
            batches.hand_back(batch)
            return
        end = "}\n" if fmt == "jsonl" else "},\n"
        if keys:
            # Written natively; a batch with a column of a type the native
            # lines do not write goes through Arrow's kernels, to the same text.
            data = _sdfkit.json_lines(batch.select(first), prefixes, end)
            if data is None:
                values = iter(_one_string_type([T.json_array(batch.column(i)) for i in first]))
                row_parts = [next(values) if p is None else p for p in parts]
                data = _text_bytes(_join(row_parts + [end], "", "null"))
        else:  # a table without columns (a damaged catalog's): an empty object a row
            data = memoryview(("{" + end).encode("ascii") * batch.num_rows)
        if fmt == "json":
            # Objects separated by ",\n", the first after "[\n", the last before "\n]".
            out.write("\n" if done[0] == 0 else ",\n")
            data = memoryview(data)[:-2]
        _write_bytes(out, data)
        done[0] += batch.num_rows
        if progress is not None:
            progress(batch.num_rows)


def _write_rows(rows: Iterable[dict], columns: Sequence[Any], fmt: str, out: IO[str], null: str,
                excel_safe: bool, progress: Optional[Callable[[int], None]], done: List[int]) -> None:
    """The same output from row dicts."""
    names = [c.name for c in columns]
    read = V.text_reader(columns) if fmt == "csv" else V.json_reader(columns)
    writer = CsvWriter(out, null, excel_safe)
    for row in rows:
        values = read(row)
        if fmt == "csv":
            writer.write_row(values)
        else:
            line = json_line(dict(zip(names, values)))
            if fmt == "json":
                out.write(("\n" if done[0] == 0 else ",\n") + line)
            else:
                out.write(line + "\n")
        done[0] += 1
        if progress is not None:
            progress(1)


def _one_string_type(columns: List[Any]) -> List[Any]:
    """The columns as one string type, as Arrow joins them: large_string if any is."""
    import pyarrow as pa  # type: ignore[import]

    if any(pa.types.is_large_string(c.type) for c in columns):
        return [c.cast(pa.large_string()) for c in columns]
    return columns


def _join(parts: List[Any], sep: str, null: str) -> Any:
    """Row by row, the parts (string columns or literal text) joined by ``sep``, NULL as ``null``."""
    import pyarrow as pa  # type: ignore[import]
    import pyarrow.compute as pc  # type: ignore[import]

    from . import arrow_text as T

    string_type = pa.large_string() if any(
        not isinstance(p, str) and pa.types.is_large_string(p.type) for p in parts) else pa.string()
    args = [T.literal(p, string_type) if isinstance(p, str) else p for p in parts]
    return pc.binary_join_element_wise(*args, T.literal(sep, string_type), null_handling="replace",
                                       null_replacement=null)


def _text_bytes(lines: Any) -> Any:
    """The bytes of a string array without NULLs: its values back to back, not copied."""
    import numpy as np  # type: ignore[import]
    import pyarrow as pa  # type: ignore[import]

    if isinstance(lines, pa.ChunkedArray):
        lines = lines.combine_chunks()
    if len(lines) == 0:
        return memoryview(b"")
    offset_type = np.int64 if pa.types.is_large_string(lines.type) else np.int32
    offsets = np.frombuffer(lines.buffers()[1], dtype=offset_type)
    start, end = int(offsets[lines.offset]), int(offsets[lines.offset + len(lines)])
    return memoryview(lines.buffers()[2])[start:end]


def _write_bytes(out: IO[str], data: Any) -> None:
    # The scan's text is valid UTF-8. A stream writing UTF-8 takes the bytes
    # straight through its buffer; any other (a StringIO, another encoding)
    # takes the decoded text.
    buffer = getattr(out, "buffer", None)
    encoding = (getattr(out, "encoding", None) or "").lower().replace("-", "").replace("_", "")
    if buffer is not None and encoding == "utf8":
        out.flush()
        buffer.write(data)
    else:
        out.write(bytes(data).decode("utf-8", "replace"))


def _export_sql(db: Any, table: str, columns: Sequence[Any], out: IO[str],
                limit: Optional[int], progress: Optional[Callable[[int], None]]) -> int:
    """A script that rebuilds the table in SQLite: CREATE TABLE plus INSERTs in one transaction."""
    full = plan_tables(db, [table])[0]
    keep = {c.name for c in columns}
    picked = [(c, n) for c, n in zip(full.columns, full.column_names) if c.name in keep]
    order = {c.name: i for i, c in enumerate(columns)}
    picked.sort(key=lambda cn: order[cn[0].name])
    plan = TablePlan(source=table, name=full.name, columns=[c for c, _ in picked],
                     column_names=[n for _, n in picked])
    out.write("BEGIN TRANSACTION;\n")
    if not plan.columns:
        # SQL declares no table without columns; only a damaged catalog
        # leaves one, and its rows hold nothing to insert.
        out.write("-- " + ddl.without_columns(table) + "\nCOMMIT;\n")
        return 0
    out.write(create_table_sql(plan) + "\n")
    prefix = (f"INSERT INTO {V.quote_identifier(plan.name)} ("
              + ", ".join(V.quote_identifier(n) for n in plan.column_names) + ") VALUES (")
    count = 0
    for row in sqlite_rows(db, plan, limit):
        out.write(prefix + ", ".join(V.sql_literal(v) for v in row) + ");\n")
        count += 1
        if progress is not None:
            progress(1)
    out.write("COMMIT;\n")
    return count


def safe_file_name(table: str, extension: str) -> str:
    """A file name for a table that stays inside its directory (see names.sanitize)."""
    return sanitize(table) + extension


def output_paths(directory: str, tables: Sequence[str], extension: str) -> List[str]:
    """One distinct path per table inside ``directory`` (see names.file_names)."""
    paths = []
    for table, file_name in zip(tables, file_names(tables, extension)):
        path = os.path.join(directory, file_name)
        # The sanitised name has no separator, so this holds by construction; keep it checked.
        if os.path.dirname(os.path.abspath(path)) != os.path.abspath(directory):
            raise ValueError("unsafe output name for a table")
        paths.append(path)
    return paths


__all__ = ["FORMATS", "EXTENSIONS", "CsvWriter", "export_table", "safe_file_name", "output_paths",
           "json_line", "excel_safe"]
