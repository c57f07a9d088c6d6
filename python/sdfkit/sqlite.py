"""Copying tables into SQLite: table definitions, loading rows, read-only queries.

``convert`` and ``query`` build their tables with the whole definition
(:class:`Builder`, DDL from :mod:`sdfkit.ddl`); ``export --format sql`` keeps
the plain column list of :func:`create_table_sql`. Identifiers (table and
column names come from the file and may hold any text) are always
double-quoted; values are always bound as parameters.
"""

from __future__ import annotations

import decimal
import errno
import math
import os
import re
import shutil
import sqlite3
import tempfile
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Tuple

import _sdfkit

from . import ddl
from . import values as V
from .batches import exact_rows
from .sqlite_batches import row_batches, row_cell
from .outputs import SCRATCH_SUFFIX, output_path, remove_file


@dataclass
class TablePlan:
    """One source table and the names it gets in SQLite."""

    source: str                       # table name in the .sdf file
    name: str                         # table name in SQLite
    columns: List[Any]                # ColumnSchema entries, in schema order
    column_names: List[str] = field(default_factory=list)   # names in SQLite
    renamed: List[Tuple[str, str]] = field(default_factory=list)  # (from, to) where they differ
    # Numeric and money values stored as numbers (see exact_number) rather than text;
    # the columns where a value had to stay text are collected in ``kept_as_text``.
    numbers: bool = False
    kept_as_text: Set[str] = field(default_factory=set)
    # Rows that break the table's own constraints are skipped (INSERT OR IGNORE) and counted.
    skip_bad_rows: bool = False
    skipped: int = 0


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
    # A name SQLite keeps to itself (sqlite_...) gets a _ in front, as in the DDL.
    spelled = ["_" + t if ddl.sqlite_keeps(t) else t for t in tables]
    for source, name in zip(tables, unique_names(spelled, "table")):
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


_INT64 = (-(1 << 63), (1 << 63) - 1)


def exact_number(value: decimal.Decimal) -> Any:
    """The SQLite value for an exact decimal that keeps every digit.

    An integral value that fits 64 bits becomes an integer; a value whose
    double reads back as the same decimal becomes that double; anything else
    (more digits than a double holds) stays text.
    """
    if not value.is_finite():
        return V.decimal_text(value)
    if value == value.to_integral_value() and value.adjusted() < 19:
        number = int(value)
        if _INT64[0] <= number <= _INT64[1]:
            return number
    as_float = float(value)
    if math.isfinite(as_float) and decimal.Decimal(repr(as_float)) == value:
        return as_float
    return V.decimal_text(value)


def _number_reader(plan: TablePlan) -> Callable[[dict], List[Any]]:
    """Like V.sqlite_reader, with numeric and money values as numbers where they fit exactly."""
    cells = [(column.name, row_cell(plan, column, exact_number)) for column in plan.columns]

    def read(row: dict) -> List[Any]:
        return [convert(row.get(name)) for name, convert in cells]

    return read


def sqlite_rows(db: Any, plan: TablePlan, limit: Optional[int] = None) -> Iterator[List[Any]]:
    """The rows of a table as SQLite values, read one at a time (money exact:
    see batches.exact_rows)."""
    read = _number_reader(plan) if plan.numbers else V.sqlite_reader(plan.columns)
    for row in exact_rows(db, plan.source, 0, limit):
        yield read(row)


def _clean(row: List[Any]) -> List[Any]:
    return [V.replace_surrogates(v) if isinstance(v, str) else v for v in row]


def load_table(conn: sqlite3.Connection, db: Any, plan: TablePlan,
               progress: Optional[Callable[[int], None]] = None,
               indices: Optional[Sequence[int]] = None) -> int:
    """Inserts every row of the table (its SQLite table must exist); one transaction.

    ``indices``: only the columns of ``plan.columns`` at those places (the
    others are left to their defaults; none at all still inserts one row per
    row read). Rows are built a record batch at a time from the columnar
    scan (see :mod:`sdfkit.sqlite_batches`); a batch of integers and plain
    text goes in as one JSON array through ``json_each``, without a Python
    object per value. Returns the number of rows read
    (with ``plan.skip_bad_rows``, those inserted are fewer by ``plan.skipped``).
    """
    picked = list(range(len(plan.columns))) if indices is None else list(indices)
    table = V.quote_identifier(plan.name)
    verb = "INSERT OR IGNORE" if plan.skip_bad_rows else "INSERT"
    if picked:
        names = ", ".join(V.quote_identifier(plan.column_names[i]) for i in picked)
        marks = ", ".join("?" for _ in picked)
        sql = f"{verb} INTO {table} ({names}) VALUES ({marks})"
        if len(picked) == 1:
            from_json = f"{verb} INTO {table} ({names}) SELECT value FROM json_each(?)"
        else:
            cells = ", ".join(f"json_extract(value, '$[{k}]')" for k in range(len(picked)))
            from_json = f"{verb} INTO {table} ({names}) SELECT {cells} FROM json_each(?)"
    else:
        sql = f"INSERT INTO {table} DEFAULT VALUES"
        from_json = ""
    count = 0
    with conn:  # one transaction per table: committed on success, rolled back on error
        for chunk in row_batches(db, plan, picked, exact_number, json=_has_json(conn)):
            if chunk.rows is None:
                cursor = conn.execute(from_json, (chunk.json,))
            else:
                try:
                    cursor = conn.executemany(sql, chunk.rows)
                except UnicodeEncodeError:
                    # Text holding a lone surrogate cannot be bound; only then pay for cleaning.
                    cursor = conn.executemany(sql, [_clean(list(r)) for r in chunk.rows])
            if plan.skip_bad_rows and cursor.rowcount >= 0:
                plan.skipped += chunk.count - cursor.rowcount
            count += chunk.count
            if progress is not None:
                progress(chunk.count)
    return count


def _has_json(conn: sqlite3.Connection) -> bool:
    """Whether this SQLite has its JSON functions (built in since 3.38)."""
    try:
        conn.execute("SELECT count(*) FROM json_each('[1]')").fetchone()
    except sqlite3.Error:
        return False
    return True


# -- whole databases ---------------------------------------------------------------------------

Warn = Callable[[str], None]


def kept_as_text_warning(table: str, column: str) -> str:
    """What is said of a numeric or money column whose values with more
    digits than a double are stored as text: they compare as text."""
    return ddl.comment_text(f"table {table}: column {column} holds values with more digits than a double; "
                            f"they are kept as text and the column has no numeric affinity", limit=400)


class Builder:
    """Builds a file's tables in a SQLite database with their whole definitions.

    Tables get NOT NULL, DEFAULT, PRIMARY KEY, UNIQUE and FOREIGN KEY as the
    file declares them (see :mod:`sdfkit.ddl`); numeric and money columns are
    ``NUMERIC(p,s)`` and their values numbers, so they compare as numbers.
    A value with more digits than a double holds would lose them to that
    column's numeric affinity, so a table holding one is loaded again with
    that column declared without affinity, where the value stays text.
    Foreign keys are not enforced while loading (the rows arrive table by
    table); afterwards, a key that rows of the file break is dropped from its
    table, with a warning, so that every row is kept and the database checks
    clean.
    """

    def __init__(self, conn: sqlite3.Connection, db: Any, tables: Sequence[str],
                 warn: Optional[Warn] = None, path: Optional[str] = None) -> None:
        self.conn = conn
        # The database's file: rows are copied beside it through a scratch
        # file; without it (an in-memory probe) they go in through SQL.
        self.path = path
        self.db = db
        self.warn: Warn = warn or (lambda message: None)
        self.schema = ddl.Schema(ddl.describe_readable(db, tables), "sqlite")
        self.plans: Dict[str, TablePlan] = {}
        self._types: Dict[str, Dict[str, str]] = {}       # column type overrides per table
        self._dropped_keys: Dict[str, Set[str]] = {}       # foreign keys left out per table
        for table in self.schema.tables:
            readable = {c.name: c for c in db.table_schema(table.source)}
            columns = [readable[c.name] for c in table.info.columns]
            self.plans[table.source] = TablePlan(source=table.source, name=table.name, columns=columns,
                                                 column_names=table.column_names, renamed=table.renamed,
                                                 numbers=True, skip_bad_rows=True)
        self._warned = 0

    def _pass_warnings(self) -> None:
        for message in self.schema.warnings[self._warned:]:
            self.warn(message)
        self._warned = len(self.schema.warnings)

    def _create(self, table: ddl.TableDdl) -> str:
        return self.schema.create_table(table, without_foreign_keys=self._dropped_keys.get(table.source, ()),
                                        column_types=self._types.get(table.source))

    def create_tables(self) -> None:
        with self.conn:
            for table in self.schema.tables:
                self.conn.execute(self._create(table))
        self._pass_warnings()

    def load(self, table: ddl.TableDdl, progress: Optional[Callable[[int], None]] = None) -> int:
        """Loads the table's rows; returns how many were read.

        A row that breaks the table's own NOT NULL, PRIMARY KEY or UNIQUE
        constraints is skipped and reported. When a numeric value has more
        digits than a double holds, the table is declared again with that
        column without numeric affinity and loaded again.
        """
        plan = self.plans[table.source]
        types = self._types.setdefault(table.source, {})
        copied = self._copy_rows(table, plan, progress)
        if copied is not None:
            count = copied
        while copied is None:
            count = load_table(self.conn, self.db, plan, progress)
            new = plan.kept_as_text - set(types)
            plan.kept_as_text.clear()
            if not new:
                break
            for name in sorted(new):
                precision, scale = ddl.parse_type(
                    next(c.sql_type for c in table.info.columns if c.name == name)).precision_scale
                types[name] = f"NUMERIC_BLOB({precision},{scale})"
                self.warn(kept_as_text_warning(table.source, name))
            plan.skipped = 0
            progress = None  # the rows were counted once already
            with self.conn:
                self.conn.execute(f"DROP TABLE {V.quote_identifier(table.name)}")
                self.conn.execute(self._create(table))
        if plan.skipped:
            self.warn(ddl.comment_text(
                f"table {table.source}: {plan.skipped} row(s) break its NOT NULL, PRIMARY KEY or UNIQUE "
                f"constraints and are left out", limit=400))
        return count

    def _copy_rows(self, table: ddl.TableDdl, plan: TablePlan,
                   progress: Optional[Callable[[int], None]] = None) -> Optional[int]:
        """Loads the table's rows through a scratch SQLite file written
        straight from the columnar scan (``copy_to_sqlite``), with columns of
        the table's own declared types, so that each value is stored as its
        insert through SQL would store it; SQLite then inserts them all with
        one INSERT ... SELECT, which keeps the table's constraints. Returns
        the rows read (``progress`` gets them a batch at a time, as they are
        read), or None, having loaded nothing, where the copy cannot
        (a value only SQLite's own insert stores exactly, such as a numeric
        with more digits than a double): the rows then go through SQL.

        The scratch file lies beside the database (its name and
        ``-rows``) and holds one table at a time."""
        copy = getattr(self.db, "copy_to_sqlite", None)
        main = self.path
        if copy is None or not plan.columns or not main:
            return None
        q = V.quote_identifier
        declared = [(row[1], row[2]) for row in self.conn.execute(f"PRAGMA main.table_xinfo({q(table.name)})")]
        if [name for name, _ in declared] != plan.column_names:
            return None
        scratch = main + SCRATCH_SUFFIX
        try:
            counts = copy(scratch, [(table.name, _plain_table_sql(table.name, declared), [t for _, t in declared],
                                     table.source, _places(self.db, plan, range(len(plan.columns))))],
                          progress)
        except FileExistsError:
            return None  # a file of that name, not this conversion's: left alone
        except OSError as exc:
            remove_file(scratch)
            if exc.errno in (errno.ENOSPC, errno.EDQUOT):
                return None  # no room for the copy beside the database: the rows go through SQL
            if exc.filename is None:
                exc.filename = scratch  # the scratch file's disk, not the database
            raise
        except BaseException:
            remove_file(scratch)
            raise
        try:
            if counts is None:
                return None
            names = ", ".join(q(n) for n in plan.column_names)
            verb = "INSERT OR IGNORE" if plan.skip_bad_rows else "INSERT"
            # Bound as bytes, which SQLite takes as the name's own bytes: a
            # name need not be UTF-8 (a folder named in other bytes).
            self.conn.execute("ATTACH DATABASE ? AS sdfkit_rows", (os.fsencode(scratch),))
            try:
                with self.conn:
                    cursor = self.conn.execute(
                        f"{verb} INTO main.{q(table.name)} ({names}) SELECT {names} FROM sdfkit_rows.{q(table.name)}")
            finally:
                self.conn.execute("DETACH DATABASE sdfkit_rows")
        finally:
            remove_file(scratch)
        count = int(counts[0]["rows_read"])
        if plan.skip_bad_rows and cursor.rowcount >= 0:
            plan.skipped = count - cursor.rowcount
        return count

    def create_indexes(self, tables: Optional[Sequence[ddl.TableDdl]] = None) -> None:
        with self.conn:
            for table in tables if tables is not None else self.schema.tables:
                for statement in self.schema.indexes(table):
                    if not statement.startswith("--"):
                        self.conn.execute(statement)
        self._pass_warnings()

    def set_sequences(self) -> None:
        """Identity keys continue at the file's next value where SQLite can number them so.

        Only a key of one integer column (``INTEGER PRIMARY KEY
        AUTOINCREMENT``) is numbered by SQLite, upward by 1: its next key is
        one past the larger of the table's largest key and its
        ``sqlite_sequence`` entry (which may be set to any value, lower ones
        included), and 1 in an empty table at the least. The entry is set
        one below the file's next value; where SQLite still cannot go on as
        the file would (another increment, a next value at or below a key
        already held, a negative next value in an empty table), or numbers no
        identity at all (a column beside or inside a key of several columns),
        a warning says so.
        """
        with self.conn:
            for table in self.schema.tables:
                column = table.rowid_key()
                for other in table.info.columns:
                    if other.identity is None or not ddl.identity_kept(other) \
                            or (column is not None and other.name == column.name):
                        continue
                    self.warn(ddl.comment_text(
                        f"table {table.source}: column {other.name}: identity ({int(other.identity.seed)}, "
                        f"{int(other.identity.increment)}) is not kept; SQLite numbers only a primary key "
                        f"of one integer column", limit=400))
                if column is not None:
                    self._continue_identity(table, column)

    def _continue_identity(self, table: ddl.TableDdl, column: Any) -> None:
        increment = int(column.identity.increment)
        following = None if column.identity.next is None else int(column.identity.next)
        name = table.name
        if following is not None and increment > 0 and _INT64[0] <= following - 1 <= _INT64[1]:
            updated = self.conn.execute("UPDATE sqlite_sequence SET seq = ? WHERE name = ?", (following - 1, name))
            if updated.rowcount == 0:
                self.conn.execute("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", (name, following - 1))
        problems = []
        if following is not None:
            key = V.quote_identifier(table.column(column.name) or column.name)
            largest = self.conn.execute(f"SELECT max({key}) FROM {V.quote_identifier(name)}").fetchone()[0]
            row = self.conn.execute("SELECT seq FROM sqlite_sequence WHERE name = ?", (name,)).fetchone()
            given = max(1 if largest is None else int(largest) + 1, 1 if row is None else int(row[0]) + 1)
            if given != following:
                problems.append(f"goes on at {given}, not at the file's next value {following}")
        if increment != 1:
            problems.append(f"counts by 1, not by {increment}")
        if problems:
            self.warn(ddl.comment_text(f"table {table.source}: column {column.name}: the identity key in SQLite "
                                       + ", and ".join(problems), limit=400))

    def check_foreign_keys(self) -> None:
        """Drops each foreign key that loaded rows break (the table is rebuilt without it).

        ``PRAGMA foreign_key_check`` names a broken key by its id in
        ``PRAGMA foreign_key_list``, which gives its child columns, parent
        table and parent columns as the table declares them: the key dropped
        is the file's key declared so, not merely one on the same columns.
        """
        broken: Dict[str, Dict[int, int]] = {}
        for table_name, _, _, fk_id in self.conn.execute("PRAGMA foreign_key_check"):
            per_table = broken.setdefault(table_name.lower(), {})
            per_table[fk_id] = per_table.get(fk_id, 0) + 1
        for table in self.schema.tables:
            ids = broken.get(table.name.lower())
            if not ids:
                continue
            listed: Dict[int, Tuple[str, List[str], List[Optional[str]]]] = {}
            for fk_id, _, parent, child_column, parent_column, *_ in self.conn.execute(
                    f"PRAGMA foreign_key_list({V.quote_identifier(table.name)})"):
                entry = listed.setdefault(fk_id, (parent, [], []))
                entry[1].append(child_column)
                entry[2].append(parent_column)
            dropped = self._dropped_keys.setdefault(table.source, set())
            for fk_id, rows in sorted(ids.items()):
                parent, child_columns, parent_columns = listed[fk_id]
                for fk in table.info.foreign_keys:
                    if fk.name in dropped or [table.column(c) for c in fk.columns] != child_columns:
                        continue
                    ref_table, ref_columns = self.schema.reference(fk)
                    if ref_table == parent and ref_columns == parent_columns:
                        dropped.add(fk.name)
                        self.warn(ddl.comment_text(
                            f"table {table.source}: {rows} row(s) break foreign key {fk.name} "
                            f"(references {fk.ref_table}); the key is left out and every row kept", limit=400))
                        break
            self._rebuild(table)

    def _rebuild(self, table: ddl.TableDdl) -> None:
        """Re-creates a table from its own rows under its current definition.

        The rows move through a scratch table named after the table, with a
        number where that name is taken: SQLite keeps tables, indexes, views
        and triggers in one namespace and compares names without regard to
        ASCII case."""
        q = V.quote_identifier
        taken = {str(name).lower() for name, in self.conn.execute("SELECT name FROM sqlite_master")}
        scratch, number = f"{table.name} (rebuilt by sdfkit)", 1
        while scratch.lower() in taken:
            number += 1
            scratch = f"{table.name} (rebuilt by sdfkit, {number})"
        create = self._create(table).replace(f"CREATE TABLE {q(table.name)} (", f"CREATE TABLE {q(scratch)} (", 1)
        columns = ", ".join(q(n) for n in table.column_names)
        self.conn.execute("PRAGMA legacy_alter_table = ON")  # leave other tables' references alone
        try:
            with self.conn:
                self.conn.execute(create)
                self.conn.execute(f"INSERT INTO {q(scratch)} ({columns}) SELECT {columns} FROM {q(table.name)}")
                self.conn.execute(f"DROP TABLE {q(table.name)}")
                self.conn.execute(f"ALTER TABLE {q(scratch)} RENAME TO {q(table.name)}")
        finally:
            self.conn.execute("PRAGMA legacy_alter_table = OFF")
        self.create_indexes([table])


def convert(db: Any, out_path: str, tables: Sequence[str], *,
            on_table: Optional[Callable[[TablePlan], Optional[Callable[[int], None]]]] = None,
            warn: Optional[Warn] = None, force: bool = True) -> List[Tuple[TablePlan, int]]:
    """Writes the tables into a new SQLite database at ``out_path``.

    The database is built under a temporary name beside ``out_path`` and moved
    into place only when complete, so a failed or interrupted run leaves no
    half-written file (see :mod:`sdfkit.outputs`). Without ``force`` an
    existing ``out_path`` is kept and OutputExists raised.
    ``on_table(plan)`` is called before each table and may return a progress
    callback taking a number of rows; ``warn`` receives a message for each
    part of the definition SQLite cannot take as it is. Returns each table's
    plan and row count.
    """
    with output_path(out_path, force=force) as tmp_path:
        conn = sqlite3.connect(tmp_path)
        try:
            # The file is a scratch copy until it is renamed into place: no need
            # to sync each transaction to disk; it is synced once when complete.
            conn.execute("PRAGMA synchronous = OFF")
            builder = Builder(conn, db, tables, warn, path=tmp_path)
            builder.create_tables()
            done = []
            for table in builder.schema.tables:
                plan = builder.plans[table.source]
                progress = on_table(plan) if on_table is not None else None
                done.append((plan, builder.load(table, progress)))
            builder.create_indexes()
            builder.check_foreign_keys()
            builder.set_sequences()
        finally:
            conn.close()
        fd = os.open(tmp_path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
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


def run_query(db: Any, sql: str,
              warn: Optional[Warn] = None) -> Tuple[List[str], Iterator[Tuple[Any, ...]], List[str]]:
    """Runs one read-only SQL statement over the tables of ``db``.

    Every table is declared in an in-memory SQLite database as ``convert``
    declares it (so numeric columns compare as numbers) and the statement is
    compiled once, under EXPLAIN, to learn which columns of which tables it
    reads. A statement that reads one table once runs with SQLite reading
    that table's columns straight from their scan, as it goes (see
    _one_pass). Otherwise only the columns read are scanned and loaded, into
    tables of the same column types without constraints (a table loaded in
    part would break its NOT NULL and keys), in a database file inside a
    private temporary directory: a large table costs disk, not memory. The
    directory goes when the rows are consumed or dropped.
    A numeric or money value with more digits than a double is stored as
    text, as ``convert`` stores it, so it compares as text: ``warn`` (by
    default a Python warning) is told of each column read that holds one.
    Returns (column names, rows, names of the tables loaded). Failing to
    write the working file (a full disk, ...) raises OSError naming it.
    """
    say: Warn = warn or (lambda message: warnings.warn(message))
    tables = list(db.list_tables())
    probe = sqlite3.connect(":memory:")
    try:
        builder = Builder(probe, db, tables)
        builder.create_tables()
        declared = {t.source: _column_types(probe, t.name) for t in builder.schema.tables}
    finally:
        probe.close()
    # The statement is compiled against tables shaped as those it will run
    # on: the same columns and types, with no key, index or rowid alias.
    probe = sqlite3.connect(":memory:")
    try:
        _create_plain_tables(probe, builder, declared)
        read, one_pass = _columns_read(probe, sql)
    finally:
        probe.close()
    by_sqlite_name = {t.name.lower(): t for t in builder.schema.tables}

    wanted = [(by_sqlite_name[key], read[key]) for key in sorted(read) if key in by_sqlite_name]
    loaded: List[str] = [table.source for table, _ in wanted]
    if one_pass:
        served = _query_scans(db, sql, _native_tables(db, builder, declared, wanted))
        if served is not None:
            return served[0], served[1], loaded

    workdir = tempfile.mkdtemp(prefix="sdfkit-query-")  # private: mode 0700
    path = os.path.join(workdir, "query.sqlite")
    conn: Optional[sqlite3.Connection] = None

    def close() -> None:
        if conn is not None:
            conn.close()
        shutil.rmtree(workdir, ignore_errors=True)

    try:
        if _copy_natively(db, path, builder, declared, wanted):
            conn = sqlite3.connect(path)
        else:
            try:
                conn = _load_through_sql(db, path, builder, declared, wanted, say)
            except sqlite3.Error as exc:
                # Building the working file failed (a full disk, ...): an
                # output's error, as convert reports its own, not the statement's.
                raise OSError(None, str(exc), path) from exc
        conn.set_authorizer(_read_only_authorizer([]))
        # A progress handler lets Python look at pending signals while SQLite
        # runs: Ctrl-C raises inside it, which makes SQLite stop the statement
        # with SQLITE_INTERRUPT; that is turned back into KeyboardInterrupt.
        conn.set_progress_handler(_keep_going, _PROGRESS_STEPS)
        try:
            cursor = conn.execute(sql)
        except sqlite3.OperationalError as exc:
            _raise_if_interrupted(exc)
            raise
    except BaseException:
        close()
        raise
    names = [d[0] for d in cursor.description or ()]

    def rows() -> Iterator[Tuple[Any, ...]]:
        try:
            yield from cursor
        except sqlite3.OperationalError as exc:
            _raise_if_interrupted(exc)
            raise
        finally:
            close()

    return names, rows(), loaded


def _read_indices(plan: TablePlan, columns: Set[str]) -> List[int]:
    return [i for i, name in enumerate(plan.column_names) if name.lower() in columns]


_NativeTable = Tuple[str, str, List[str], Optional[str], List[Tuple[int, int]]]


def _places(db: Any, plan: TablePlan, indices: Iterable[int]) -> List[Tuple[int, int]]:
    """(place in the source table, position in the SQLite table) of the plan's columns at ``indices``."""
    place = {c.name: i for i, c in enumerate(db.table_schema(plan.source))}
    return [(place[plan.columns[i].name], i) for i in indices]


def _native_tables(db: Any, builder: "Builder", declared: Dict[str, List[Tuple[str, str]]],
                   wanted: List[Tuple[Any, Set[str]]]) -> List[_NativeTable]:
    """Every table as the native query paths take it: (SQLite name, CREATE
    TABLE statement, declared types, source table or None when none of its
    columns is read, [(place in the source table, position in the SQLite
    table)] of the columns read)."""
    read = {table.source: columns for table, columns in wanted}
    tables: List[_NativeTable] = []
    for table in builder.schema.tables:
        types = declared[table.source]
        columns = read.get(table.source)
        places: List[Tuple[int, int]] = []
        if columns is not None:
            plan = builder.plans[table.source]
            places = _places(db, plan, _read_indices(plan, columns))
        tables.append((table.name, _plain_table_sql(table.name, types), [t for _, t in types],
                       table.source if columns is not None else None, places))
    return tables


def _query_scans(db: Any, sql: str,
                 tables: List[_NativeTable]) -> Optional[Tuple[List[str], Iterator[Tuple[Any, ...]]]]:
    """Runs the statement with SQLite reading its table straight from the
    scan (``query_scans``): (column names, rows). None when it cannot, before
    any row is given: a column SQLite would store otherwise, or a value
    found to need SQLite's own conversion before the first row. Such a value
    found later (a numeric wider than its column, in a damaged file) stops
    the rows with sqlite3.OperationalError naming it."""
    run = getattr(db, "query_scans", None)
    if run is None:
        return None
    result = run(sql, tables, sorted(ALLOWED_FUNCTIONS))
    if result is None:
        return None
    not_exact = _sdfkit.QueryNotExact
    try:
        first = next(result, None)
    except not_exact:
        forget = getattr(db, "forget", None)
        if forget is not None:
            forget(result)  # the copy reads the rows again
        return None

    def rows() -> Iterator[Tuple[Any, ...]]:
        if first is None:
            return
        yield first
        try:
            yield from result
        except not_exact as exc:
            raise sqlite3.OperationalError(str(exc)) from None

    return list(result.names), rows()


def _copy_natively(db: Any, path: str, builder: "Builder", declared: Dict[str, List[Tuple[str, str]]],
                   wanted: List[Tuple[Any, Set[str]]]) -> bool:
    """Writes the query database at ``path`` straight from the columnar scan
    (``copy_to_sqlite``): every table declared, the columns read filled in.
    False, leaving no file, when the database cannot (a value only SQLite's
    own insert stores as the SQL path would). Failing to write raises
    OSError naming ``path``."""
    copy = getattr(db, "copy_to_sqlite", None)
    if copy is None:
        return False
    tables = _native_tables(db, builder, declared, wanted)
    try:
        copied = copy(path, tables)
    except OSError as exc:  # the working file's disk, not the database
        if exc.filename is None:
            exc.filename = path
        raise
    if copied is not None:
        return True
    if os.path.exists(path):
        os.remove(path)
    return False


def _load_through_sql(db: Any, path: str, builder: "Builder", declared: Dict[str, List[Tuple[str, str]]],
                      wanted: List[Tuple[Any, Set[str]]], warn: Optional[Warn] = None) -> sqlite3.Connection:
    """The query database at ``path`` built with SQL: every table declared,
    the columns read inserted a batch at a time; ``warn`` is told of each
    column whose values stay text."""
    conn = sqlite3.connect(path)
    try:
        # Nothing here needs to outlive the statement: no journal, no syncing.
        conn.execute("PRAGMA journal_mode=OFF")
        conn.execute("PRAGMA synchronous=OFF")
        _create_plain_tables(conn, builder, declared)
        for table, columns in wanted:
            plan = builder.plans[table.source]
            indices = _read_indices(plan, columns)
            plan.kept_as_text.clear()
            load_table(conn, db, plan, indices=indices)
            if plan.kept_as_text:
                # A value with more digits than a double holds: its column
                # is declared without numeric affinity, where it stays text.
                types = declared[table.source]
                for i, column in enumerate(plan.columns):
                    if column.name in plan.kept_as_text:
                        types[i] = (types[i][0], "NUMERIC_BLOB")
                        if warn is not None:
                            warn(kept_as_text_warning(table.source, column.name))
                plan.kept_as_text.clear()
                with conn:
                    conn.execute(f"DROP TABLE {V.quote_identifier(table.name)}")
                    conn.execute(_plain_table_sql(table.name, types))
                load_table(conn, db, plan, indices=indices)
    except BaseException:
        conn.close()
        raise
    return conn


def _read_only_authorizer(refused: List[str], read: Optional[Dict[str, Set[str]]] = None) -> Callable[..., int]:
    """An authorizer allowing reads and value functions only; with ``read``,
    it notes there the columns read, by table (lower case)."""

    def authorize(action: int, arg1: Optional[str], arg2: Optional[str],
                  dbname: Optional[str], source: Optional[str]) -> int:
        if read is not None and action == sqlite3.SQLITE_READ and arg1 is not None:
            # arg2 is the column; empty when a table is read for its rows
            # only (count(*)).
            columns = read.setdefault(arg1.lower(), set())
            if arg2:
                columns.add(arg2.lower())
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

    return authorize


def _columns_read(conn: sqlite3.Connection, sql: str) -> Tuple[Dict[str, Set[str]], bool]:
    """The columns the statement reads, by table (lower case), from compiling
    it under EXPLAIN, which runs none of it, and whether it can read its rows
    straight from a scan (see _one_pass; never for a statement that is itself
    an EXPLAIN, whose output would show the scan). A statement that is itself
    an EXPLAIN is compiled without its prefix."""
    read: Dict[str, Set[str]] = {}
    refused: List[str] = []
    conn.set_authorizer(_read_only_authorizer(refused, read))
    try:
        explained = _EXPLAIN.match(sql)
        program = conn.execute("EXPLAIN " + (sql[explained.end():] if explained else sql)).fetchall()
    except sqlite3.DatabaseError:
        functions = [r for r in refused if r.startswith("function ")]
        if functions:
            raise QueryRefused(f"{functions[0]} is not allowed: only functions that compute values") from None
        if refused:
            raise QueryRefused("only read-only queries (SELECT) are allowed") from None
        raise
    finally:
        conn.set_authorizer(None)
    for table, columns in _columns_in_program(conn, program).items():
        read.setdefault(table, set()).update(columns)
    return read, not explained and _one_pass(conn, program)


# Opcodes whose P2 is an address they may jump to.
_JUMPS = frozenset("""
    Goto Gosub Next Prev SorterNext VNext If IfNot IfPos IfNotZero DecrJumpZero Eq Ne Lt Le Gt Ge
    IsNull NotNull Once Yield
""".split())


def _one_pass(conn: sqlite3.Connection, program: Sequence[Tuple[Any, ...]]) -> bool:
    """Whether a compiled program reads exactly one table, once: then its
    rows can come straight from the table's scan, as they are read, instead
    of from a copy. A scan gives its rows in one order only and cannot seek,
    so a table read twice, or inside another loop (a join, a correlated
    subquery over a list of values), would be scanned again for each outer
    row; and a program that reads the schema would see the scan's
    declarations. Such programs run over a copy.

    The table's loop starts at the Rewind (or Last) on its cursor, or at the
    OpenRead when there is none (a count). Code runs more than once when a
    jump after it goes back to or before it. The loop runs once when it does
    not, and when whatever enters code that holds it runs once too: the
    InitCoroutine of a coroutine whose body holds it (a subquery in FROM, a
    window's input), which starts the body again each time it runs. A
    subroutine that may hold it (a Gosub to an address before it) is taken
    as run more than once. The jumps of the program's last block, which
    Init enters once to start a transaction, are left out, and so is a P2 of
    0, which jumps nowhere (a coroutine's Yield)."""
    roots = {row[0] for row in conn.execute("SELECT rootpage FROM sqlite_master WHERE type = 'table'")}
    opens = [(address, p1, p2, p3) for address, opcode, p1, p2, p3, *_ in program
             if opcode in ("OpenRead", "OpenWrite", "VOpen")]
    if len(opens) != 1:
        return False
    start, cursor, root, database = opens[0]
    if root not in roots or database != 0 or program[start][1] != "OpenRead":
        return False
    # A second cursor on the table reads it again (OpenDup's P2 is the
    # cursor it copies; windows copy their own ephemeral tables' cursors).
    if any(opcode == "OpenDup" and p2 == cursor for _, opcode, _, p2, *_ in program):
        return False
    for address, opcode, p1, *_ in program:
        if opcode in ("Rewind", "Last") and p1 == cursor:
            start = address
            break
    end = len(program)
    if program and program[0][1] == "Init" and isinstance(program[0][3], int):
        end = program[0][3]
    jumps = [(address, opcode, p2) for address, opcode, _, p2, *_ in program
             if opcode in _JUMPS and isinstance(p2, int) and p2 != 0 and address < end]
    if any(opcode == "Gosub" and p2 <= start for _, opcode, p2 in jumps):
        return False

    def runs_once(at: int) -> bool:
        return not any(address > at >= p2 for address, _, p2 in jumps)

    entries = [address for address, opcode, _, _, p3, *_ in program
               if opcode == "InitCoroutine" and isinstance(p3, int) and 0 < p3 <= start]
    return runs_once(start) and all(runs_once(at) for at in entries)


def _columns_in_program(conn: sqlite3.Connection, program: Sequence[Tuple[Any, ...]]) -> Dict[str, Set[str]]:
    """The columns a compiled program (the rows of EXPLAIN) reads, by table
    (lower case), and every table it opens, with no column if it reads none.

    The authorizer does not see every column a statement reads: the columns
    a join matches by ``USING (...)`` or ``NATURAL`` are compared without
    being named, so it reports neither them nor, when nothing else is read,
    the tables. The program reads them all.

    OpenRead's P1 is a cursor and P2 the root page of the table it reads (P3
    the database: 0 is "main"); OpenDup's P1 is a second cursor on P2's
    table. Column's P1 is the cursor and P2 the column's place in the table,
    which with no generated column is its place in the declaration. RowData
    copies a row's whole record."""
    roots = dict(conn.execute("SELECT rootpage, name FROM sqlite_master WHERE type = 'table'").fetchall())
    tables: Dict[Any, Tuple[str, List[str]]] = {}
    cursors: Dict[Any, Tuple[str, List[str]]] = {}
    for _, opcode, p1, p2, p3, *_ in program:
        if opcode == "OpenRead" and p3 == 0 and p2 in roots:
            if p2 not in tables:
                tables[p2] = (roots[p2].lower(), [c.lower() for c, _ in _column_types(conn, roots[p2])])
            cursors[p1] = tables[p2]
    for _, opcode, p1, p2, *_ in program:
        if opcode == "OpenDup" and p2 in cursors:
            cursors[p1] = cursors[p2]
    read: Dict[str, Set[str]] = {name: set() for name, _ in cursors.values()}
    for _, opcode, p1, p2, *_ in program:
        table = cursors.get(p1)
        if table is None:
            continue
        name, columns = table
        if opcode == "Column" and isinstance(p2, int) and 0 <= p2 < len(columns):
            read[name].add(columns[p2])
        elif opcode in ("Column", "RowData"):
            read[name].update(columns)
    return read


def _column_types(conn: sqlite3.Connection, table: str) -> List[Tuple[str, str]]:
    """(name, declared type) of each column of a table, in order."""
    return [(row[1], row[2]) for row in conn.execute(f"PRAGMA table_info({V.quote_identifier(table)})")]


def _create_plain_tables(conn: sqlite3.Connection, builder: "Builder",
                         declared: Dict[str, List[Tuple[str, str]]]) -> None:
    """Every table, declared with its columns' types and nothing else."""
    for table in builder.schema.tables:
        conn.execute(_plain_table_sql(table.name, declared[table.source]))


def _plain_table_sql(table: str, columns: Sequence[Tuple[str, str]]) -> str:
    q = V.quote_identifier
    return f"CREATE TABLE {q(table)} (" + ", ".join(f"{q(n)} {t}".rstrip() for n, t in columns) + ")"
