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

from . import values as V
from .names import file_names, sanitize
from .sqlite import TablePlan, create_table_sql, plan_tables, sqlite_rows

FORMATS = ("csv", "jsonl", "json", "sql")
EXTENSIONS = {"csv": ".csv", "jsonl": ".jsonl", "json": ".json", "sql": ".sql"}

_CSV_SPECIAL = re.compile(r'[",\r\n]')


# A cell a spreadsheet would read as a formula starts with one of these.
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")
_NUMBER = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?")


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


def _rows(db: Any, table: str, read: Callable[[dict], List[Any]], limit: Optional[int]) -> Iterable[List[Any]]:
    for i, row in enumerate(db.iterate_table(table)):
        if limit is not None and i >= limit:
            return
        yield read(row)


def export_table(db: Any, table: str, columns: Sequence[Any], fmt: str, out: IO[str], *,
                 limit: Optional[int] = None, header: bool = True, null: str = "",
                 excel_safe: bool = False, progress: Optional[Callable[[int], None]] = None) -> int:
    """Writes one table to ``out``; returns the number of rows written.

    ``columns`` are the ColumnSchema entries to write, in output order.
    """
    names = [c.name for c in columns]
    count = 0
    if fmt == "sql":
        return _export_sql(db, table, columns, out, limit, progress)
    if fmt == "csv":
        writer = CsvWriter(out, null, excel_safe)
        if header:
            writer.write_row(names)
        for texts in _rows(db, table, V.text_reader(columns), limit):
            writer.write_row(texts)
            count += 1
            if progress is not None:
                progress(1)
    elif fmt in ("jsonl", "json"):
        if fmt == "json":
            out.write("[")
        for values in _rows(db, table, V.json_reader(columns), limit):
            line = json_line(dict(zip(names, values)))
            if fmt == "json":
                out.write(("\n" if count == 0 else ",\n") + line)
            else:
                out.write(line + "\n")
            count += 1
            if progress is not None:
                progress(1)
        if fmt == "json":
            out.write("\n]\n" if count else "]\n")
    else:
        raise ValueError(f"unknown export format: {fmt}")
    return count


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
