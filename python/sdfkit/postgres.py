"""Copying a file's tables into a PostgreSQL database (needs psycopg 3).

The target is a libpq connection URI (``postgresql://user@host/dbname``); the
password comes from wherever libpq takes it (the URI, ``PGPASSWORD``,
``~/.pgpass``) and is never printed: messages show the URI without it and
have it scrubbed out.

Everything happens in one transaction: the tables are created (columns,
identity, NOT NULL, DEFAULT, PRIMARY KEY, UNIQUE), each is loaded with COPY,
then the indexes and the foreign keys are added (in that order: a foreign
key may reference columns that only a unique index covers), and every
identity column's sequence is set so that the next insert gets the value the
file would have given. Any failure rolls it all back.

The tables go into the connection's current schema, and every statement
names them with that schema: an unqualified name could mean an object that
PostgreSQL looks up first, a system catalog (``pg_catalog`` is searched
before it) or a temporary table (such as the loader's own scratch table).
"""

from __future__ import annotations

import re
import urllib.parse
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import _sdfkit

from . import batches as B
from . import ddl
from . import values as V

URL_PREFIXES = ("postgresql://", "postgres://")

Warn = Callable[[str], None]


class TargetExists(Exception):
    """A table to create already exists in the target database."""


def is_url(text: str) -> bool:
    return text.startswith(URL_PREFIXES)


# Where a URI holds a password: after the user name (scheme://user:PASSWORD@...)
# and as a query parameter (?password=PASSWORD). Found by pattern, not by a URL
# parser, so that a URI libpq refuses as malformed (and quotes in its message)
# still has its password found.
_USERINFO_PASSWORD = re.compile(r"^([a-z]+://[^:/@?#]*):([^@/?#]*)@")
_QUERY_PASSWORD = re.compile(r"([?&]password=)([^&#]*)")
# A password written without percent-encoding may hold "@", "/", "?" or "#":
# a driver may read it up to the last "@", or split it there and quote a
# part as a host name; that reading and each of its parts are taken out too.
_USERINFO_TO_LAST_AT = re.compile(r"^([a-z]+://[^:/@?#]*):(.*)@")
_SEPARATORS = re.compile(r"[@/?#]")


def _passwords(url: str) -> List[str]:
    """The passwords the URI holds, as written and percent-decoded."""
    found: List[str] = []
    userinfo = _USERINFO_PASSWORD.match(url)
    if userinfo:
        found.append(userinfo.group(2))
    to_last_at = _USERINFO_TO_LAST_AT.match(url)
    if to_last_at and (not userinfo or to_last_at.group(2) != userinfo.group(2)):
        found.append(to_last_at.group(2))
        found += _SEPARATORS.split(to_last_at.group(2))
    found += [m.group(2) for m in _QUERY_PASSWORD.finditer(url)]
    found += [urllib.parse.unquote(p) for p in found]
    return [p for p in found if p]


def redact(url: str) -> str:
    """The URI with any password in it replaced by ``***``."""
    # Up to the last "@": a password written with an "@" in it goes whole.
    out = _USERINFO_TO_LAST_AT.sub(r"\1:***@", url)
    return _QUERY_PASSWORD.sub(r"\1***", out)


def scrub(message: str, url: str) -> str:
    """A driver message with the URI's password (if any) taken out: the URI
    quoted whole is shown redacted, and the password anywhere else is ``***``."""
    if url:
        message = message.replace(url, redact(url))
    for secret in sorted(_passwords(url), key=len, reverse=True):
        message = message.replace(secret, "***")
    return message


def _connect(psycopg: Any, url: str) -> Any:
    """A connection to ``url``; a failure to connect is raised with the
    password scrubbed from its message (libpq quotes a malformed URI whole)."""
    try:
        return psycopg.connect(url)
    except psycopg.Error as exc:
        raise type(exc)(scrub(str(exc), url)) from None


def _import_psycopg() -> Any:
    try:
        import psycopg
    except ImportError:
        raise ImportError("converting to PostgreSQL needs psycopg: pip install 'sdfkit[postgresql]'") from None
    return psycopg


# -- values ----------------------------------------------------------------------------------

@dataclass
class _CopyText:
    """A record batch's rows already in COPY's text format."""

    data: bytes
    rows: int          # rows of the batch, those left out included
    skipped: int       # left out for NULL in a required column
    nul_columns: List[int]  # where a NUL became U+FFFD


def _source_rows(db: Any, table: ddl.TableDdl, readable: Dict[str, Any],
                 required: Sequence[int] = ()) -> Iterator[Any]:
    """The table's rows: from the columnar scan a record batch at a time,
    as COPY text made by the extension (``required``: the columns whose
    NULL leaves a row out) or, for a batch it declines, as Python values in
    column order; row by row where there is no scan or its types cannot hold
    a value (a numeric wider than its column declares), from where the
    batches stopped."""
    columns = [readable[c.name] for c in table.info.columns]
    source = B.TableSource(db, table.source, columns)
    flags = [i in required for i in range(len(columns))]
    for batch in source:
        if B.holds_replacement_character(batch):
            # The character may stand for a lone surrogate, which PostgreSQL
            # text cannot hold either and which is reported: the rows from
            # this batch on come from the row walk, whose text tells.
            source.hand_back(batch)
            break
        text = _sdfkit.postgres_copy_rows(batch, flags)
        if text is not None:
            yield _CopyText(text[0], batch.num_rows, text[1], text[2])
            continue
        values = [batch.column(k).to_pylist() for k in range(batch.num_columns)]
        yield from map(list, zip(*values))
    kinds = [(c.name, V.column_kind(c)) for c in columns]
    for row in source.rest():
        yield [V.materialize(row.get(name), kind) for name, kind in kinds]


class _Cleaner:
    """Values -> the values COPY takes.

    PostgreSQL text cannot hold NUL (or an unpaired surrogate): such a
    character becomes U+FFFD, with one warning per column and kind.
    """

    def __init__(self, table: ddl.TableDdl, warn: Warn) -> None:
        self.source = table.source
        self.names = [c.name for c in table.info.columns]
        self.warn = warn
        self.warned: set = set()

    def __call__(self, values: List[Any]) -> List[Any]:
        for i, value in enumerate(values):
            if isinstance(value, str) and ("\0" in value or _SURROGATE.search(value)):
                values[i] = V.replace_surrogates(value.replace("\0", "\ufffd"))
                if "\0" in value:
                    self.replaced(i, "a NUL character")
                if _SURROGATE.search(value):
                    self.replaced(i, "a lone surrogate")
        return values

    def replaced(self, column: int, kind: str) -> None:
        """Warns, once per column and kind, that such characters became U+FFFD."""
        if (self.names[column], kind) in self.warned:
            return
        self.warned.add((self.names[column], kind))
        self.warn(ddl.comment_text(f"table {self.source}: column {self.names[column]}: {kind}, which "
                                   f"PostgreSQL text cannot hold, is written as U+FFFD", limit=400))


_SURROGATE = re.compile("[\ud800-\udfff]")


# -- the conversion --------------------------------------------------------------------------

def _existing_tables(cur: Any, namespace: Optional[str], names: Sequence[str]) -> List[str]:
    cur.execute(
        "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = %s AND c.relkind IN ('r', 'p') AND c.relname = ANY(%s)",
        (namespace, list(names)))
    return [r[0] for r in cur.fetchall()]


def _next_value(cur: Any, schema: ddl.Schema, table: ddl.TableDdl, column: Any, name: str) -> Optional[int]:
    """The value the identity column gives next: the file's, else one past the rows'."""
    identity = column.identity
    if identity.next is not None:
        return int(identity.next)
    q = ddl.Postgres().quote
    extreme = "max" if identity.increment > 0 else "min"
    cur.execute(f"SELECT {extreme}({q(name)}) FROM {schema.relation(table.name)}")
    last = cur.fetchone()[0]
    return None if last is None else int(last) + int(identity.increment)


def _set_identity(cur: Any, schema: ddl.Schema, table: ddl.TableDdl, warn: Warn) -> None:
    q = ddl.Postgres().quote
    for column, name in zip(table.info.columns, table.column_names):
        ctype = ddl.parse_type(column.sql_type)
        if not ddl.identity_kept(column) or ctype.family != "integer":
            continue
        value = _next_value(cur, schema, table, column, name)
        if value is None:
            continue  # an empty table: the sequence starts at the seed
        low, high = ddl.pg_integer_range(ctype)
        if column.identity.seed >= 1 and column.identity.increment > 0:
            low = 1
        if not low <= value <= high:
            warn(ddl.comment_text(f"table {table.source}: column {column.name}: next identity value "
                                  f"{value} is out of the column's range; the sequence is left as it is",
                                  limit=400))
            continue
        cur.execute(f"ALTER TABLE {schema.relation(table.name)} ALTER COLUMN {q(name)} RESTART WITH {int(value)}")


def convert(db: Any, url: str, tables: Sequence[str], *, force: bool = False,
            on_table: Optional[Callable[[ddl.TableDdl], Optional[Callable[[int], None]]]] = None,
            warn: Optional[Warn] = None) -> List[Tuple[ddl.TableDdl, int]]:
    """Copies the tables into the PostgreSQL database at ``url``, in one transaction.

    Raises :class:`TargetExists` when a table is there already and ``force``
    is not given (with ``force`` it is dropped and re-created).
    Returns each table and the number of rows loaded into it.
    """
    psycopg = _import_psycopg()
    say: Warn = warn or (lambda message: None)
    infos = ddl.describe_readable(db, tables)
    done: List[Tuple[ddl.TableDdl, int]] = []
    with _connect(psycopg, url) as conn:  # committed when the block ends, rolled back on an error
        with conn.cursor() as cur:
            # Where CREATE TABLE puts a table; None when the search path names
            # no schema that exists, and creating one then fails as it says.
            cur.execute("SELECT current_schema()")
            schema = ddl.Schema(infos, "postgresql", namespace=cur.fetchone()[0])
            existing = _existing_tables(cur, schema.namespace, [t.name for t in schema.tables])
            if existing and not force:
                raise TargetExists(ddl.comment_text(
                    f"table {existing[0]} exists in the target database; use --force to drop and "
                    f"re-create the tables", limit=400))
            for name in existing:
                cur.execute(f"DROP TABLE {schema.relation(name)} CASCADE")
            for table in schema.tables:
                cur.execute(schema.create_table(table))
            for table in schema.tables:
                done.append((table, _copy_rows(conn, cur, psycopg, db, schema, table, on_table, say)))
            for table in schema.tables:
                for statement in schema.indexes(table):
                    if not statement.startswith("--"):
                        cur.execute(statement)
            for table in schema.tables:
                for fk, statement in schema.foreign_keys(table):
                    if statement.startswith("--"):
                        continue
                    _add_foreign_key(conn, cur, psycopg, table, fk, statement, say)
            for table in schema.tables:
                _set_identity(cur, schema, table, say)
    for message in schema.warnings:
        say(message)
    return done


def _copy_rows(conn: Any, cur: Any, psycopg: Any, db: Any, schema: ddl.Schema, table: ddl.TableDdl,
               on_table: Optional[Callable[[ddl.TableDdl], Optional[Callable[[int], None]]]], warn: Warn) -> int:
    """Loads the table with COPY; returns the number of rows loaded.

    A row that breaks the table's own constraints is left out and reported:
    one with NULL in a NOT NULL column is dropped on the way; when rows share
    a key, the table is loaded again through a scratch table, keeping the
    first row of each key. The scratch table is temporary (in ``pg_temp``)
    and the table named with its schema, so neither is taken for the other
    whatever the file names its tables.
    """
    q = ddl.Postgres().quote
    progress = on_table(table) if on_table is not None else None
    readable = {c.name: c for c in db.table_schema(table.source)}
    clean = _Cleaner(table, warn)
    required = [i for i, c in enumerate(table.info.columns) if not c.nullable or c.identity is not None]
    columns = ", ".join(q(n) for n in table.column_names)
    relation = schema.relation(table.name)
    skipped = 0

    def copy_into(target: str, tick: Optional[Callable[[int], None]]) -> int:
        nonlocal skipped
        skipped = count = 0
        ticked = 0
        with cur.copy(f"COPY {target} ({columns}) FROM STDIN") as copy:
            for item in _source_rows(db, table, readable, required):
                if isinstance(item, _CopyText):
                    copy.write(item.data)
                    count += item.rows
                    skipped += item.skipped
                    for column in item.nul_columns:
                        clean.replaced(column, "a NUL character")
                else:
                    values = clean(item)
                    count += 1
                    if any(values[i] is None for i in required):
                        skipped += 1
                    else:
                        copy.write_row(values)
                if tick is not None and count - ticked >= 500:
                    tick(count - ticked)
                    ticked = count
        if tick is not None and count > ticked:
            tick(count - ticked)
        return count - skipped

    try:
        with conn.transaction():  # a savepoint: a failure here undoes only this load
            loaded = copy_into(relation, progress)
    except psycopg.errors.UniqueViolation:
        scratch = "pg_temp." + q("sdfkit load")
        cur.execute(f"CREATE TEMP TABLE {scratch} (LIKE {relation})")
        copy_into(scratch, None)
        cur.execute(f"INSERT INTO {relation} ({columns}) SELECT {columns} FROM {scratch} "
                    f"ON CONFLICT DO NOTHING")
        loaded = cur.rowcount
        cur.execute(f"SELECT count(*) FROM {scratch}")
        skipped += cur.fetchone()[0] - loaded
        cur.execute(f"DROP TABLE {scratch}")
    if skipped:
        warn(ddl.comment_text(f"table {table.source}: {skipped} row(s) break its NOT NULL, PRIMARY KEY or "
                              f"UNIQUE constraints and are left out", limit=400))
    return loaded


def _add_foreign_key(conn: Any, cur: Any, psycopg: Any, table: ddl.TableDdl, fk: Any, statement: str,
                     warn: Warn) -> None:
    """Adds the key; when rows of the file break it, adds it unchecked for them (NOT VALID)."""
    try:
        with conn.transaction():  # a savepoint: a failure here undoes only this statement
            cur.execute(statement)
    except psycopg.errors.ForeignKeyViolation:
        cur.execute(statement[:-1] + " NOT VALID;")
        warn(ddl.comment_text(f"table {table.source}: rows break foreign key {fk.name} "
                              f"(references {fk.ref_table}); it is added NOT VALID, checked for new rows only",
                              limit=400))
