"""Copying tables into SQLite: table definitions, loading rows, read-only queries.

Identifiers (table and column names come from the file and may hold any text)
are always double-quoted; values are always bound as parameters.
"""

from __future__ import annotations

import re
import sqlite3
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Iterator, List, Optional, Sequence, Set, Tuple

from . import values as V
from .outputs import output_path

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
            force: bool = True) -> List[Tuple[TablePlan, int]]:
    """Writes the tables into a new SQLite database at ``out_path``.

    The database is built under a temporary name beside ``out_path`` and moved
    into place only when complete, so a failed or interrupted run leaves no
    half-written file (see :mod:`sdfkit.outputs`). Without ``force`` an
    existing ``out_path`` is kept and OutputExists raised.
    ``on_table(plan)`` is called before each table and may return a progress
    callback taking a number of rows. Returns each table's plan and row count.
    """
    plans = plan_tables(db, tables)
    with output_path(out_path, force=force) as tmp_path:
        conn = sqlite3.connect(tmp_path)
        try:
            with conn:
                for plan in plans:
                    conn.execute(create_table_sql(plan))
            done = []
            for plan in plans:
                progress = on_table(plan) if on_table is not None else None
                done.append((plan, load_table(conn, db, plan, progress)))
        finally:
            conn.close()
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

# SQL functions a query may call: they compute values from their arguments
# and nothing else. Functions that reach outside the statement (loading
# extensions, fts3_tokenizer's native pointers, ...) or that exist only to
# allocate (zeroblob, randomblob) are left out.
ALLOWED_FUNCTIONS = frozenset("""
    abs avg changes char coalesce count cume_dist date datetime dense_rank first_value format glob
    group_concat hex ifnull iif instr julianday lag last_value lead length like likelihood likely lower
    ltrim max min nth_value ntile nullif percent_rank printf quote random rank replace round row_number
    rtrim sign soundex sqlite_version strftime string_agg substr substring sum time timediff total trim
    typeof unhex unicode unixepoch unlikely upper
    acos acosh asin asinh atan atan2 atanh ceil ceiling cos cosh degrees exp floor ln log log10 log2 mod
    pi pow power radians sin sinh sqrt tan tanh trunc
    json json_array json_array_length json_extract json_group_array json_group_object json_object
    json_quote json_type json_valid
""".split())

# EXPLAIN and EXPLAIN QUERY PLAN in front of a statement.
_EXPLAIN = re.compile(r"\s*EXPLAIN(\s+QUERY\s+PLAN)?\s+", re.IGNORECASE)

# SQLite virtual-machine steps between two looks for Ctrl-C.
_PROGRESS_STEPS = 10_000


def _keep_going() -> int:
    return 0


def _raise_if_interrupted(exc: sqlite3.OperationalError) -> None:
    if getattr(exc, "sqlite_errorcode", None) == sqlite3.SQLITE_INTERRUPT or str(exc) == "interrupted":
        raise KeyboardInterrupt from None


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
        if action == sqlite3.SQLITE_FUNCTION:
            if (arg2 or "").lower() in ALLOWED_FUNCTIONS:
                return sqlite3.SQLITE_OK
            refused.append(f"function {arg2}")
            return sqlite3.SQLITE_DENY
        if action in _READ_ACTIONS:
            return sqlite3.SQLITE_OK
        if action == sqlite3.SQLITE_PRAGMA and (arg2 is None or (arg1 or "").lower() in _READ_PRAGMAS):
            return sqlite3.SQLITE_OK
        refused.append(str(action))
        return sqlite3.SQLITE_DENY

    # Compiling the statement under EXPLAIN runs none of it; the authorizer
    # sees every table it reads. A statement that is itself an EXPLAIN is
    # compiled without its prefix.
    conn.set_authorizer(authorize)
    try:
        explained = _EXPLAIN.match(sql)
        conn.execute("EXPLAIN " + (sql[explained.end():] if explained else sql)).fetchall()
    except sqlite3.DatabaseError:
        functions = [r for r in refused if r.startswith("function ")]
        if functions:
            raise QueryRefused(f"{functions[0]} is not allowed: only functions that compute values") from None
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
    # A progress handler lets Python look at pending signals while SQLite
    # runs: Ctrl-C raises inside it, which makes SQLite stop the statement
    # with SQLITE_INTERRUPT; that is turned back into KeyboardInterrupt.
    conn.set_progress_handler(_keep_going, _PROGRESS_STEPS)
    try:
        cursor = conn.execute(sql)
    except sqlite3.OperationalError as exc:
        conn.close()
        _raise_if_interrupted(exc)
        raise
    names = [d[0] for d in cursor.description or ()]

    def rows() -> Iterator[Tuple[Any, ...]]:
        try:
            yield from cursor
        except sqlite3.OperationalError as exc:
            _raise_if_interrupted(exc)
            raise
        finally:
            conn.close()

    return names, rows(), loaded
