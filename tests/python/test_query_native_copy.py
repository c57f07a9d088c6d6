"""query writes the columns it reads into its SQLite file natively
(``SqlceDatabase.copy_to_sqlite``); the file equals the one SQL inserts make,
value for value and type for type, and where a value has no exact native
form the query takes the SQL path instead."""

import csv
import datetime
import math
import os
import re
import resource
import sqlite3
import subprocess
import sys
import uuid
from decimal import Decimal

import pytest

import sdfkit
from sdfkit import cli
from sdfkit import sqlite as S

from cli_fixtures import write_orders
from sdfwriter.database import Column, DatabaseBuilder


def _contents(path):
    with sqlite3.connect(path) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        tables = [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
        out = {}
        for t in tables:
            names = [r[1] for r in conn.execute(f'PRAGMA table_info("{t}")')]
            cells = ", ".join(f'"{n}", typeof("{n}")' for n in names)
            out[t] = conn.execute(f'SELECT rowid, {cells} FROM "{t}" ORDER BY rowid').fetchall()
    return out


def _both_ways(db, tmp_path):
    """The query database of every column of every table: written natively
    (None when the copy declined), and through SQL inserts."""
    probe = sqlite3.connect(":memory:")
    builder = S.Builder(probe, db, list(db.list_tables()))
    builder.create_tables()
    declared = {t.source: S._column_types(probe, t.name) for t in builder.schema.tables}
    probe.close()
    wanted = [(t, {n.lower() for n in builder.plans[t.source].column_names}) for t in builder.schema.tables]
    native = tmp_path / "native.sqlite"
    copied = S._copy_natively(db, str(native), builder, declared, wanted)
    assert copied or not native.exists()  # a declined copy leaves no file
    through_sql = tmp_path / "sql.sqlite"
    S._load_through_sql(db, str(through_sql), builder, declared, wanted).close()
    result = (_contents(native) if copied else None), _contents(through_sql)
    for path in (native, through_sql):
        if path.exists():
            path.unlink()
    return result


def test_every_sample_file_copies_natively_as_sql_inserts_it(realdata_dir, tmp_path):
    with open(realdata_dir / "MANIFEST.tsv", encoding="utf-8") as f:
        entries = list(csv.DictReader(f, delimiter="\t"))
    for entry in entries:
        password = None if entry["password"] == "-" else entry["password"]
        with sdfkit.open(realdata_dir / entry["file"], password) as db:
            native, through_sql = _both_ways(db, tmp_path)
        assert native is not None, entry["file"]
        assert native == through_sql, entry["file"]


def test_every_type_copies_natively_as_sql_inserts_it(tmp_path):
    # Extreme integers, a money value past 2^38, numerics wide and narrow,
    # the datetime range, text with NULs and non-ASCII, large values.
    builder = DatabaseBuilder()
    table = builder.add_table("T", [
        Column("i", "int"), Column("big", "bigint"), Column("tiny", "tinyint"), Column("b", "bit"),
        Column("r", "real"), Column("f", "float"), Column("m", "money"),
        Column("n", "numeric", precision=38, scale=4), Column("n2", "numeric", precision=5, scale=0),
        Column("d", "datetime"), Column("g", "uniqueidentifier"), Column("t", "nvarchar", size=100),
        Column("nt", "ntext"), Column("bin", "varbinary", size=20), Column("img", "image"),
    ])
    rows = [
        {"i": -(2 ** 31), "big": -(2 ** 63), "tiny": 255, "b": True, "r": 0.1, "f": 0.1,
         "m": Decimal("12345678901.2345"), "n": Decimal("123456789012.5"), "n2": Decimal("-99999"),
         "d": datetime.datetime(1753, 1, 1), "g": uuid.UUID(int=1), "t": "Zoë \x00 😀",
         "nt": "x" * 70000, "bin": b"\x00\xff", "img": bytes(range(256)) * 300},
        {"i": 2 ** 31 - 1, "big": 2 ** 63 - 1, "tiny": 0, "b": False, "r": -0.0, "f": -0.0,
         "m": Decimal("-9223372036.8547"), "n": Decimal("-0.0001"), "n2": Decimal("0"),
         "d": datetime.datetime(9999, 12, 31, 23, 59, 59, 997000), "g": uuid.UUID(int=2 ** 128 - 1),
         "t": "", "nt": "", "bin": b"", "img": b""},
        {"i": 0, "r": 3.4e38, "f": 2.0, "m": Decimal("1"), "n": Decimal("1e20"), "f2": None,
         "d": datetime.datetime(2000, 2, 29, 12, 0, 0, 3000)},
        {},
    ]
    for row in rows:
        table.add_row({k: v for k, v in row.items() if k != "f2"})
    with sdfkit.open(builder.write(tmp_path / "t.sdf")) as db:
        native, through_sql = _both_ways(db, tmp_path)
    assert native is not None
    assert native == through_sql
    # Spot checks: the forms a query sees.
    t = native["T"]
    assert t[0][1:3] == (-(2 ** 31), "integer")
    assert t[1][11:13] == (0.0, "real") and t[2][11:13] == (2.0, "real")  # float: REAL, even when whole
    assert t[0][19:21] == ("1753-01-01 00:00:00", "text")
    assert t[1][19:21] == ("9999-12-31 23:59:59.997", "text")


@pytest.mark.parametrize("column, first, value", [
    (Column("f", "float"), 1.5, math.nan),  # SQL binds the text "NaN"
    (Column("n", "numeric", precision=38, scale=2), Decimal("1.5"),
     Decimal("123456789012345678901234567.89")),  # more digits than a double holds
    (Column("d", "numeric", precision=4, scale=2), Decimal("1.25"),
     Decimal("12345.67")),  # more digits than the column declares: the scan stops
], ids=["nan", "wide-numeric", "wider-than-declared"])
def test_a_value_without_a_native_form_takes_the_sql_path(tmp_path, column, first, value):
    builder = DatabaseBuilder()
    table = builder.add_table("T", [Column("id", "int"), column])
    table.add_row({"id": 1, column.name: first})
    table.add_row({"id": 2, column.name: value})
    with sdfkit.open(builder.write(tmp_path / "t.sdf")) as db:
        native, through_sql = _both_ways(db, tmp_path)
        assert native is None
        _, rows, _ = S.run_query(db, f'SELECT id, "{column.name}" FROM T ORDER BY id')
        assert list(rows) == [tuple(r[1:4:2]) for r in through_sql["T"]]


def test_a_text_column_declared_numeric_is_not_copied_natively(tmp_path):
    # SQLite would read "100" in a NUMERIC column as a number: only its own
    # insert does that, so the native copy declines before writing anything.
    path = write_orders(tmp_path / "o.sdf")
    target = tmp_path / "q.sqlite"
    with sdfkit.open(path) as db:
        place = [c.name for c in db.table_schema("Customers")].index("name")
        got = db.copy_to_sqlite(str(target), [("Customers", 'CREATE TABLE "Customers" (id INTEGER, name NUMERIC)',
                                               ["INTEGER", "NUMERIC"], "Customers", [(place, 1)])])
    assert got is None and not target.exists()


def test_the_copy_refuses_an_existing_file(tmp_path):
    path = write_orders(tmp_path / "o.sdf")
    target = tmp_path / "q.sqlite"
    target.write_bytes(b"keep")
    with sdfkit.open(path) as db, pytest.raises(FileExistsError):
        db.copy_to_sqlite(str(target), [("Customers", 'CREATE TABLE "Customers" (id INTEGER)', ["INTEGER"],
                                          "Customers", [(0, 0)])])
    assert target.read_bytes() == b"keep"


def _limit_file_size(limit):
    # Writes past the limit fail with EFBIG, as on a full disk (the
    # interpreter ignores SIGXFSZ).
    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    return limited


@pytest.mark.parametrize("value, limit", [
    (1.5, 64 * 1024),  # copied natively, in 64 KiB pages: the first page past page 1 fails
    (math.nan, 4096),  # only the SQL path stores NaN as it does: its 4 KiB pages fail
], ids=["native", "through-sql"])
def test_a_failed_write_of_the_query_file_is_an_output_error(tmp_path, value, limit):
    # The database is fine: the error names the working file, with the
    # command line's exit code for an output it cannot write, not for a bad file.
    builder = DatabaseBuilder()
    builder.add_table("T", [Column("id", "int"), Column("f", "float")]).add_row({"id": 1, "f": value})
    path = builder.write(tmp_path / "t.sdf")
    work = tmp_path / "tmp"
    work.mkdir()
    # A self-join: a statement that reads a table twice runs over the working file.
    done = subprocess.run([sys.executable, "-m", "sdfkit", "query", str(path),
                           "SELECT count(a.f) FROM T a JOIN T b USING (id)"],
                          capture_output=True, text=True, env={**os.environ, "TMPDIR": str(work)},
                          preexec_fn=_limit_file_size(limit), timeout=60)
    assert done.returncode == cli.EXIT_OUTPUT, done.stderr
    assert re.fullmatch(rf"sdfkit: error: cannot write {re.escape(str(work))}/sdfkit-query-\w+/query\.sqlite: "
                        r"[^\n]+\n", done.stderr)
    assert list(work.iterdir()) == []  # the working folder is gone
