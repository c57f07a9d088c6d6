"""A query that reads one table once runs with SQLite reading that table
straight from its scan (``SqlceDatabase.query_scans``): the same rows, values
and errors as over the copy, and every other statement still runs over the
copy."""

import datetime
import math
import sqlite3
import uuid
from decimal import Decimal

import pytest

import _sdfkit
import sdfkit
from sdfkit import sqlite as S

from cli_fixtures import write_orders
from sdfwriter.database import Column, DatabaseBuilder
from test_query_columns import ScanSpy

if not hasattr(_sdfkit.SqlceDatabase, "query_scans"):
    pytest.skip("built without the SQLite library", allow_module_level=True)


@pytest.fixture(scope="module")
def orders(tmp_path_factory):
    return str(write_orders(tmp_path_factory.mktemp("orders") / "orders.sdf"))


def _tables(db, read):
    """The tables argument of query_scans for ``read``: {table: columns}."""
    import sqlite3 as sq

    probe = sq.connect(":memory:")
    builder = S.Builder(probe, db, list(db.list_tables()))
    builder.create_tables()
    declared = {t.source: S._column_types(probe, t.name) for t in builder.schema.tables}
    probe.close()
    wanted = [(t, {c.lower() for c in read[t.source]}) for t in builder.schema.tables if t.source in read]
    return S._native_tables(db, builder, declared, wanted)


@pytest.mark.parametrize("sql, path", [
    ("SELECT max(big), min(short), sum(small), count(*) FROM Orders", "scans"),
    ("SELECT count(*) FROM Orders", "scans"),
    ("SELECT id, name, created, guid FROM Orders WHERE paid = 1 OR paid IS NULL ORDER BY id", "scans"),
    ("SELECT paid, count(*), group_concat(id) FROM Orders GROUP BY paid ORDER BY paid", "scans"),
    ("SELECT rowid, id FROM Customers", "scans"),
    ("SELECT id FROM Orders WHERE id IN (1, 3) ORDER BY id DESC LIMIT 1 OFFSET 1", "scans"),
    ("SELECT (SELECT max(id) FROM Customers) AS m", "scans"),
    ("WITH c AS (SELECT id FROM Customers) SELECT count(*) FROM c", "scans"),
    ("SELECT ratio, ratio > 0, code, photo, notes FROM Orders ORDER BY id", "scans"),
    ("SELECT DISTINCT paid FROM Orders", "scans"),
    # A window's input and a subquery in FROM are coroutines, started once.
    ("SELECT id, row_number() OVER (ORDER BY id DESC), sum(small) OVER (PARTITION BY paid) FROM Orders", "scans"),
    ("SELECT * FROM (SELECT id, big FROM Orders ORDER BY id LIMIT 2) ORDER BY big", "scans"),
    ("SELECT id FROM Orders WHERE id IN (SELECT 1 UNION SELECT 3)", "scans"),
    # A table read twice, two tables, or a table read inside another loop.
    ("SELECT count(*) FROM Orders a JOIN Orders b USING (id)", "copy"),
    ("SELECT o.id, c.name FROM Orders o, Customers c WHERE c.id = o.id + 9 ORDER BY 1", "copy"),
    ("SELECT v.column1, (SELECT count(*) FROM Customers WHERE id > v.column1) FROM (VALUES (9), (10)) v", "copy"),
    ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3) "
     "SELECT x, (SELECT count(*) FROM Customers WHERE id > x + 8) FROM n", "copy"),
    # A coroutine over the table started again for each outer row.
    ("SELECT v.column1, (SELECT count(*) FROM (SELECT id FROM Orders ORDER BY id LIMIT 2) s "
     "WHERE s.id > v.column1) FROM (VALUES (0), (1), (2)) v", "copy"),
    # The schema and the program would show how the table is read.
    ("SELECT type, name, sql FROM sqlite_master ORDER BY name", "copy"),
    ("EXPLAIN SELECT count(*) FROM Customers", "copy"),
    # Money and numerics of more than 15 digits may have no exact double.
    ("SELECT sum(price) FROM Orders", "refused"),
    ("SELECT max(amount) FROM Orders", "refused"),
])
def test_only_a_table_read_once_is_read_straight_from_its_scan(orders, sql, path):
    with sdfkit.open(orders) as db:
        spy = ScanSpy(db)
        names, rows, _ = S.run_query(spy, sql)
        got = list(rows)
        copy = ScanSpy(db, paths=("copy",))
        want_names, want_rows, _ = S.run_query(copy, sql)
        assert (names, got) == (want_names, list(want_rows))
    expected = {"scans": ["scans"], "copy": ["copy"], "refused": ["scans refused", "copy"]}[path]
    assert spy.used == expected


def test_every_type_reads_as_the_copy_and_sql_inserts_give_it(tmp_path):
    builder = DatabaseBuilder()
    columns = [
        Column("i", "int"), Column("big", "bigint"), Column("tiny", "tinyint"), Column("b", "bit"),
        Column("r", "real"), Column("f", "float"), Column("n", "numeric", precision=15, scale=4),
        Column("n2", "numeric", precision=5, scale=0), Column("d", "datetime"), Column("g", "uniqueidentifier"),
        Column("t", "nvarchar", size=100), Column("nt", "ntext"), Column("bin", "varbinary", size=20),
        Column("img", "image"),
    ]
    table = builder.add_table("T", columns)
    table.add_row({"i": -(2 ** 31), "big": -(2 ** 63), "tiny": 255, "b": True, "r": 0.1, "f": math.nan,
                   "n": Decimal("-12345678901.2345"), "n2": Decimal("-99999"),
                   "d": datetime.datetime(1753, 1, 1), "g": uuid.UUID(int=1), "t": "Zoë \x00 😀",
                   "nt": "x" * 70000, "bin": b"\x00\xff", "img": bytes(range(256)) * 300})
    table.add_row({"i": 2 ** 31 - 1, "big": 2 ** 63 - 1, "tiny": 0, "b": False, "r": -0.0, "f": 2.0,
                   "n": Decimal("0.0001"), "n2": Decimal("7"),
                   "d": datetime.datetime(9999, 12, 31, 23, 59, 59, 997000), "g": uuid.UUID(int=2 ** 128 - 1),
                   "t": "", "nt": "", "bin": b"", "img": b""})
    table.add_row({})
    cells = ", ".join(f"{c.name}, typeof({c.name})" for c in columns)
    sql = f"SELECT rowid, {cells}, f > 1, n < 0, d > '2000' FROM T"
    with sdfkit.open(builder.write(tmp_path / "t.sdf")) as db:
        spy = ScanSpy(db)
        got = list(S.run_query(spy, sql)[1])
        assert spy.used == ["scans"]
        # NaN has no exact native form: the copy declines and SQL inserts store it.
        sql_inserts = list(S.run_query(ScanSpy(db, paths=()), sql)[1])
    assert got == sql_inserts
    assert got[0][11:13] == ("NaN", "text")


def _wide_value_table(tmp_path, rows):
    """T(id, d numeric(4,2)) whose last row holds a value wider than its
    column, as a damaged file may: no numeric(4,2) holds 12345.67."""
    builder = DatabaseBuilder()
    table = builder.add_table("T", [Column("id", "int"), Column("d", "numeric", precision=4, scale=2)])
    for i in range(rows - 1):
        table.add_row({"id": i, "d": Decimal("1.25")})
    table.add_row({"id": rows - 1, "d": Decimal("12345.67")})
    return builder.write(tmp_path / "wide.sdf")


def test_a_value_found_inexact_before_the_first_row_runs_the_statement_over_the_copy(tmp_path):
    with sdfkit.open(_wide_value_table(tmp_path, 3)) as db:
        spy = ScanSpy(db)
        sql = "SELECT id, d FROM T ORDER BY id"
        got = list(S.run_query(spy, sql)[1])
        # The copy declines too: the SQL inserts give the answer.
        assert spy.used == ["scans", "copy"]
        assert got == list(S.run_query(ScanSpy(db, paths=()), sql)[1]) == [(0, 1.25), (1, 1.25), (2, 12345.67)]


def test_a_value_found_inexact_after_rows_were_given_stops_them_with_an_error(tmp_path):
    # The rows of the first batch (65,536) are given before the second is read.
    with sdfkit.open(_wide_value_table(tmp_path, 65_540)) as db:
        _, rows, _ = S.run_query(db, "SELECT id FROM T WHERE d > 1")
        assert next(rows) == (0,)
        with pytest.raises(sqlite3.OperationalError, match=r"does not fit decimal128\(4, 2\)"):
            list(rows)


@pytest.mark.parametrize("sql", [
    "DELETE FROM Customers",
    "SELECT id FROM Customers; SELECT 2",
    "SELECT load_extension('x') FROM Customers",
    "SELECT zeroblob(10) FROM Customers",
    "PRAGMA table_info(Customers)",
    "ATTACH 'other.db' AS other",
    "SELECT nosuch FROM Customers",
    "CREATE TABLE t(x)",
])
def test_a_statement_that_does_more_than_read_is_not_run(orders, sql):
    with sdfkit.open(orders) as db:
        assert db.query_scans(sql, _tables(db, {"Customers": ["id", "name"]}), ["count", "max"]) is None


def test_a_text_column_declared_numeric_is_not_served(orders):
    # SQLite would read "100" in a NUMERIC column as a number.
    with sdfkit.open(orders) as db:
        tables = [("Customers", 'CREATE TABLE "Customers" (id INTEGER, name NUMERIC)', ["INTEGER", "NUMERIC"],
                   "Customers", [(1, 1)])]
        assert db.query_scans("SELECT name FROM Customers", tables, []) is None


def test_sqlite_errors_are_raised_as_its_cursor_raises_them(orders):
    with sdfkit.open(orders) as db:
        rows = db.query_scans("SELECT max(abs(big)) FROM Orders", _tables(db, {"Orders": ["big"]}), ["abs", "max"])
        with pytest.raises(sqlite3.OperationalError, match="^integer overflow$") as raised:
            next(rows)
        assert raised.value.sqlite_errorcode == sqlite3.SQLITE_ERROR
        rows = db.query_scans("SELECT CAST(x'ff' AS TEXT) AS bad FROM Orders", _tables(db, {"Orders": ["id"]}), [])
        # sqlite3's own message, word for word.
        with pytest.raises(sqlite3.OperationalError,
                           match="^Could not decode to UTF-8 column 'bad' with text '\ufffd'$"):
            next(rows)


def test_a_table_read_again_is_scanned_again(orders):
    # Not a statement run_query sends here, but a pass may be repeated: each
    # outer row scans the table anew.
    sql = "SELECT v.column1, (SELECT count(*) FROM Customers WHERE id > v.column1) FROM (VALUES (9), (10), (11)) v"
    with sdfkit.open(orders) as db:
        tables = _tables(db, {"Customers": ["id"]})
        rows = db.query_scans(sql, tables, ["count"])
        assert list(rows) == [(9, 2), (10, 1), (11, 0)]
        (customers,) = [k for k, table in enumerate(tables) if table[3] == "Customers"]
        assert rows.damage[customers]["rows_read"] == 2  # the last pass
        assert [d for k, d in enumerate(rows.damage) if k != customers] == [None]  # Orders is not read
        # Two passes at once, each with a scan of its own: a self-join.
        rows = db.query_scans("SELECT a.id, b.id FROM Customers a, Customers b ORDER BY 1, 2",
                              _tables(db, {"Customers": ["id"]}), [])
        assert list(rows) == [(10, 10), (10, 11), (11, 10), (11, 11)]


def test_rows_stop_cleanly_when_dropped_or_the_database_closes(tmp_path):
    builder = DatabaseBuilder()
    table = builder.add_table("T", [Column("id", "int")])
    for i in range(140_000):  # three batches: the scan waits with two ready
        table.add_row({"id": i})
    path = builder.write(tmp_path / "many.sdf")
    with sdfkit.open(path) as db:
        tables = _tables(db, {"T": ["id"]})
        rows = db.query_scans("SELECT id FROM T", tables, [])
        assert next(rows) == (0,)
        del rows  # its scan still runs ahead: stopped and joined here
        rows = db.query_scans("SELECT id FROM T", tables, [])
        assert next(rows) == (0,)
        assert [r for r, in S.run_query(db, "SELECT id FROM T LIMIT 3")[1]] == [0, 1, 2]
        db.close()
        with pytest.raises(ValueError, match="database is closed"):
            next(rows)


def test_what_the_scan_skipped_is_counted(tmp_path):
    # A datetime outside the years a datetime holds: the scan gives NULL
    # and counts the cell, and the query's damage report has it.
    from test_check import datetime_out_of_range

    path, _ = datetime_out_of_range(tmp_path)
    with sdfkit.open(path) as plain:
        tracked = sdfkit.damage.TrackedDatabase(plain)
        rows = S.run_query(tracked, "SELECT count(created) FROM Orders")[1]
        assert list(rows) == [(0,)]  # the sample's only datetime is the damaged one
        (table, walk), = tracked._walks
        assert isinstance(walk, sdfkit.damage._QueryTable)
        assert table == "Orders" and walk.damage["cells_undecodable"] == 1


def test_a_page_that_cannot_be_read_stops_the_rows_as_the_copy_stops(tmp_path):
    # The scan runs on a thread of its own: its error reaches the caller.
    import os

    builder = DatabaseBuilder()
    table = builder.add_table("T", [Column("id", "int"), Column("t", "nvarchar", size=100)])
    for i in range(5000):
        table.add_row({"id": i, "t": "x" * 90})
    path = builder.write(tmp_path / "t.sdf")
    with sdfkit.open(path) as db:
        os.truncate(path, os.path.getsize(path) // 2)  # pages read later come short
        for paths, used in [(("scans", "copy"), ["scans"]), (("copy",), ["copy"])]:
            spy = ScanSpy(db, paths)
            with pytest.raises(RuntimeError, match=r"^failed to read page \d+$"):
                list(S.run_query(spy, "SELECT count(t) FROM T")[1])
            assert spy.used == used


def test_a_second_thread_is_turned_away_while_a_row_is_read(tmp_path):
    # A row is read without the interpreter lock; another thread asking for
    # the next row then must not enter the same SQLite statement.
    import threading
    import time

    builder = DatabaseBuilder()
    table = builder.add_table("T", [Column("id", "int")])
    for i in range(1000):
        table.add_row({"id": i})
    with sdfkit.open(builder.write(tmp_path / "t.sdf")) as db:
        rows = db.query_scans("SELECT max(length(printf('%.*c', 200000 + id, 'x'))) FROM T",
                              _tables(db, {"T": ["id"]}), ["max", "length", "printf"])
        got = []
        reader = threading.Thread(target=lambda: got.append(next(rows)))
        reader.start()
        time.sleep(0.2)
        assert reader.is_alive(), "the statement finished too soon to test"
        with pytest.raises(ValueError, match="^the rows are being read on another thread$"):
            next(rows)
        reader.join()
        assert got == [(200999,)]


def test_every_sample_file_reads_straight_from_its_scans_as_its_conversion(realdata_dir, tmp_path):
    # Every table of every sample file, all the columns whose values always
    # have an exact form (money and wide numerics go to the copy), against
    # the file converted to SQLite.
    import csv

    with open(realdata_dir / "MANIFEST.tsv", encoding="utf-8") as f:
        entries = list(csv.DictReader(f, delimiter="\t"))
    functions = sorted(S.ALLOWED_FUNCTIONS)
    for entry in entries:
        password = None if entry["password"] == "-" else entry["password"]
        converted = tmp_path / (entry["file"] + ".sqlite")
        with sdfkit.open(realdata_dir / entry["file"], password) as db:
            S.convert(db, str(converted), list(db.list_tables()))
            probe = sqlite3.connect(":memory:")
            builder = S.Builder(probe, db, list(db.list_tables()))
            builder.create_tables()
            declared = {t.source: S._column_types(probe, t.name) for t in builder.schema.tables}
            probe.close()
            with sqlite3.connect(converted) as conn:
                for table in builder.schema.tables:
                    kinds = {c.name: c for c in db.table_schema(table.source)}
                    names = [n for n, c in zip(builder.plans[table.source].column_names,
                                               builder.plans[table.source].columns)
                             if kinds[c.name].type_name != "money" and (kinds[c.name].precision or 0) <= 15]
                    if not names:
                        continue
                    q = lambda n: '"' + n.replace('"', '""') + '"'
                    sql = f"SELECT {', '.join(map(q, names))} FROM {q(table.name)}"
                    tables = S._native_tables(db, builder, declared, [(table, {n.lower() for n in names})])
                    rows = db.query_scans(sql, tables, functions)
                    assert rows is not None, (entry["file"], table.source)
                    want = conn.execute(sql).fetchall()
                    assert sorted(map(repr, rows)) == sorted(map(repr, want)), (entry["file"], table.source)


def test_rows_read_in_a_forked_child_fail_clearly_and_the_parent_reads_on(tmp_path):
    # The scan feeding the rows runs on a thread that a forked child does not
    # have: the child is told so at once instead of waiting for it forever.
    import os
    import signal
    import time

    builder = DatabaseBuilder()
    table = builder.add_table("T", [Column("id", "int")])
    for i in range(140_000):  # three batches: the scan waits with two ready
        table.add_row({"id": i})
    with sdfkit.open(builder.write(tmp_path / "many.sdf")) as db:
        rows = db.query_scans("SELECT id FROM T", _tables(db, {"T": ["id"]}), [])
        assert next(rows) == (0,)
        pid = os.fork()
        if pid == 0:  # the child: exit 0 only for the clear error
            code = 1
            try:
                signal.alarm(20)
                for _ in rows:  # the batch in hand, then the error
                    pass
            except RuntimeError as exc:
                code = 0 if "forked" in str(exc) else 2
            except BaseException:
                code = 3
            try:
                del rows  # dropping them must neither hang nor abort
            finally:
                os._exit(code)
        deadline = time.monotonic() + 30
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail("the forked child hung on the rows")
            time.sleep(0.05)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
        assert sum(1 for _ in rows) == 139_999
