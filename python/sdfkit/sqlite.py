"""Copying tables into SQLite: table definitions, loading rows, read-only queries.

Identifiers (table and column names come from the file and may hold any text)
are always double-quoted; values are always bound as parameters.
"""

from __future__ import annotations

import os
import sqlite3
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Iterator, List, Optional, Sequence, Set, Tuple

from . import values as V

_BATCH = 500


@dataclass
class TablePlan:
    """One source table and the names it gets in SQLite."""

    source: str                       # table name in the .sdf file
    name: str                         # table name in SQLite
    columns: List[Any]                # ColumnSchema entries, in schema order
    column_names: List[str] = field(default_factory=list)   # names in SQLite
    renamed: List[Tuple[str, str]] = field(default_factory=list)  # (from, to) where they differ


def unique_names(names: Iterable[str], fallback: str) -> List[str]:
    """Names SQLite accepts side by side.

    SQLite compares identifiers without regard to ASCII case and cannot take a
    NUL inside a statement, so a NUL becomes U+FFFD, an empty name becomes
    ``fallback`` and a clash gets a ``_2``, ``_3``... suffix.
    """
    taken: Set[str] = set()
    out = []
    for name in names:
        base = V.replace_surrogates(name.replace("\0", "\ufffd")) or fallback
        candidate, n = base, 1
        while candidate.lower() in taken:
            n += 1
            candidate = f"{base}_{n}"
        taken.add(candidate.lower())
        out.append(candidate)
    return out


def plan_tables(db: Any, tables: Sequence[str]) -> List[TablePlan]:
    plans = []
    for source, name in zip(tables, unique_names(tables, "table")):
        columns = list(db.table_schema(source))
        plan = TablePlan(source=source, name=name, columns=columns)
        plan.column_names = unique_names([c.name for c in columns], "column")
        plan.renamed = [(c.name, n) for c, n in zip(columns, plan.column_names) if c.name != n]
        if source != name:
            plan.renamed.insert(0, (source, name))
        plans.append(plan)
    return plans


def create_table_sql(plan: TablePlan) -> str:
    """``CREATE TABLE`` in SQLite's dialect, the original type of each column as a comment."""
    lines = [f"CREATE TABLE {V.quote_identifier(plan.name)} ("]
    last = len(plan.columns) - 1
    for i, (column, name) in enumerate(zip(plan.columns, plan.column_names)):
        comma = "" if i == last else ","
        lines.append(f"  {V.quote_identifier(name)} {V.sqlite_type(column)}{comma}  -- {V.type_comment(column)}")
    lines.append(");")
    return "\n".join(lines)


def insert_sql(plan: TablePlan) -> str:
    names = ", ".join(V.quote_identifier(n) for n in plan.column_names)
    marks = ", ".join("?" for _ in plan.column_names)
    return f"INSERT INTO {V.quote_identifier(plan.name)} ({names}) VALUES ({marks})"


def sqlite_rows(db: Any, plan: TablePlan, limit: Optional[int] = None) -> Iterator[List[Any]]:
    """The rows of a table as SQLite values, read one at a time."""
    read = V.sqlite_reader(plan.columns)
    for i, row in enumerate(db.iterate_table(plan.source)):
        if limit is not None and i >= limit:
            break
        yield read(row)


def _clean(row: List[Any]) -> List[Any]:
    return [V.replace_surrogates(v) if isinstance(v, str) else v for v in row]


def load_table(conn: sqlite3.Connection, db: Any, plan: TablePlan,
               progress: Optional[Callable[[int], None]] = None) -> int:
    """Inserts every row of the table (its SQLite table must exist); one transaction.

    Returns the number of rows inserted.
    """
    sql = insert_sql(plan)
    count = 0
    batch: List[List[Any]] = []

    def flush() -> None:
        try:
            conn.executemany(sql, batch)
        except UnicodeEncodeError:
            # Text holding a lone surrogate cannot be bound; only then pay for cleaning.
            conn.executemany(sql, [_clean(r) for r in batch])
        if progress is not None:
            progress(len(batch))
        batch.clear()

    with conn:  # one transaction per table: committed on success, rolled back on error
        for row in sqlite_rows(db, plan):
            batch.append(row)
            count += 1
            if len(batch) >= _BATCH:
                flush()
        if batch:
            flush()
    return count


def convert(db: Any, out_path: str, tables: Sequence[str], *,
            on_table: Optional[Callable[[TablePlan], Optional[Callable[[int], None]]]] = None,
            ) -> List[Tuple[TablePlan, int]]:
    """Writes the tables into a new SQLite database at ``out_path``.

    The database is built under a temporary name beside ``out_path`` and moved
    into place only when complete, so a failed run leaves no half-written file.
    ``on_table(plan)`` is called before each table and may return a progress
    callback taking a number of rows. Returns each table's plan and row count.
    """
    plans = plan_tables(db, tables)
    directory = os.path.dirname(os.path.abspath(out_path))
    tmp_path = os.path.join(directory, f".{os.path.basename(out_path)}.{os.getpid()}.tmp")
    if os.path.exists(tmp_path):
        os.remove(tmp_path)
    conn = sqlite3.connect(tmp_path)
    try:
        with conn:
            for plan in plans:
                conn.execute(create_table_sql(plan))
        done = []
        for plan in plans:
            progress = on_table(plan) if on_table is not None else None
            done.append((plan, load_table(conn, db, plan, progress)))
        conn.close()
        os.replace(tmp_path, out_path)
    except BaseException:
        conn.close()
        if os.path.exists(tmp_path):
            os.remove(tmp_path)
        raise
    return done


# -- queries -------------------------------------------------------------------------------

# Authorizer actions a read-only query needs.
_READ_ACTIONS = {
    sqlite3.SQLITE_SELECT,
    sqlite3.SQLITE_READ,
    sqlite3.SQLITE_FUNCTION,
    getattr(sqlite3, "SQLITE_RECURSIVE", 33),
}
_READ_PRAGMAS = {"table_info", "table_xinfo", "table_list", "index_list"}


class QueryRefused(Exception):
    """The query does something other than read."""


def run_query(db: Any, sql: str) -> Tuple[List[str], Iterator[Tuple[Any, ...]], List[str]]:
    """Runs one read-only SQL statement over the tables of ``db``.

    Every table is declared in an in-memory SQLite database, the statement is
    compiled once to learn which tables it reads, and only those are loaded.
    Returns (column names, rows, names of the tables loaded).
    """
    tables = list(db.list_tables())
    plans = plan_tables(db, tables)
    by_sqlite_name = {p.name.lower(): p for p in plans}
    conn = sqlite3.connect(":memory:")
    for plan in plans:
        conn.execute(create_table_sql(plan))

    read: Set[str] = set()
    refused: List[str] = []

    def authorize(action: int, arg1: Optional[str], arg2: Optional[str],
                  dbname: Optional[str], source: Optional[str]) -> int:
        if action == sqlite3.SQLITE_READ and arg1 is not None:
            read.add(arg1.lower())
        if action in _READ_ACTIONS:
            return sqlite3.SQLITE_OK
        if action == sqlite3.SQLITE_PRAGMA and (arg2 is None or (arg1 or "").lower() in _READ_PRAGMAS):
            return sqlite3.SQLITE_OK
        refused.append(str(action))
        return sqlite3.SQLITE_DENY

    conn.set_authorizer(authorize)
    try:
        conn.execute("EXPLAIN " + sql).fetchall()
    except sqlite3.DatabaseError:
        if refused:
            raise QueryRefused("only read-only queries (SELECT) are allowed") from None
        raise
    conn.set_authorizer(None)

    loaded = []
    for key in sorted(read):
        needed = by_sqlite_name.get(key)
        if needed is not None:
            load_table(conn, db, needed)
            loaded.append(needed.source)

    conn.set_authorizer(authorize)
    cursor = conn.execute(sql)
    names = [d[0] for d in cursor.description or ()]

    def rows() -> Iterator[Tuple[Any, ...]]:
        try:
            yield from cursor
        finally:
            conn.close()

    return names, rows(), loaded
