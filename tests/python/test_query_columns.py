"""query scans only the columns a statement reads, into a private database on disk."""

import datetime
import os
import tempfile
import uuid

import pytest

pytest.importorskip("pyarrow")

import sdfkit  # noqa: E402
from sdfkit import sqlite as S  # noqa: E402

from cli_fixtures import write_orders  # noqa: E402


class ScanSpy:
    """A database that records what each scan asked for, whether the scan
    feeds SQLite straight (``scans``), the native copy into SQLite
    (``copy``) or SQL inserts (neither: without the other two, the database
    has no native path)."""

    def __init__(self, db, paths=("scans", "copy")):
        self._db = db
        self.paths = paths
        self.scans = {}
        self.used = []  # the native paths tried, in order

    def scan(self, table, columns=None, batch_rows=65536):
        self.scans.setdefault(table, set()).update(columns if columns is not None else ["*all*"])
        return self._db.scan(table, columns, batch_rows)

    def _note(self, tables):
        for *_, source, columns in tables:
            if source is not None:
                schema = self._db.table_schema(source)
                self.scans.setdefault(source, set()).update(schema[place].name for place, _ in columns)

    def _copy_to_sqlite(self, path, tables):
        self._note(tables)
        self.used.append("copy")
        return self._db.copy_to_sqlite(path, tables)

    def _query_scans(self, sql, tables, allowed_functions):
        self._note(tables)
        rows = self._db.query_scans(sql, tables, allowed_functions)
        self.used.append("scans" if rows is not None else "scans refused")
        return rows

    def __getattr__(self, name):
        path = {"copy_to_sqlite": "copy", "query_scans": "scans"}.get(name)
        if path is not None:
            if path not in self.paths:
                raise AttributeError(name)
            return getattr(self, "_" + name)
        return getattr(self._db, name)


# The ways a query loads its tables, each with the faster ones taken away.
PATHS = pytest.mark.parametrize("paths", [("scans", "copy"), ("copy",), ()],
                                ids=["straight from scans", "native copy", "SQL inserts"])


@pytest.fixture(scope="module")
def orders(tmp_path_factory):
    return str(write_orders(tmp_path_factory.mktemp("orders") / "orders.sdf"))


@pytest.fixture(scope="module")
def converted(orders, tmp_path_factory):
    """The orders file wholly converted to SQLite: the answers a query must give."""
    out = tmp_path_factory.mktemp("converted") / "full.sqlite"
    with sdfkit.open(orders) as db:
        S.convert(db, str(out), ["Orders", "Customers"])
    return str(out)


@pytest.mark.parametrize("sql, scanned, rows", [
    ("SELECT sum(small) FROM Orders WHERE paid = 1", {"Orders": {"small", "paid"}}, [(255,)]),
    # Counting rows walks the rows and decodes no value.
    ("SELECT count(*) FROM Orders", {"Orders": set()}, [(3,)]),
    ("SELECT count(*) FROM Orders o, Customers c WHERE c.id = 10", {"Orders": set(), "Customers": {"id"}},
     [(3,)]),
    ("SELECT o.id, c.name FROM Orders o JOIN Customers c ON c.id = o.id + 9 ORDER BY o.id",
     {"Orders": {"id"}, "Customers": {"id", "name"}}, [(1, "Zoë"), (2, "Bob")]),
    ("SELECT \"ID\", Price FROM orders WHERE price LIKE '-%'", {"Orders": {"id", "price"}}, [(3, -0.0001)]),
    ("SELECT * FROM Customers ORDER BY id", {"Customers": {"id", "name"}}, [(10, "Zoë"), (11, "Bob")]),
    ("SELECT (SELECT max(id) FROM Customers) AS m", {"Customers": {"id"}}, [(11,)]),
    # A join by column name reads the matched columns, and only those.
    ("SELECT count(*) FROM Orders JOIN Customers USING (id)", {"Orders": {"id"}, "Customers": {"id"}}, [(0,)]),
])
@PATHS
def test_only_the_columns_read_are_scanned(orders, sql, scanned, rows, paths):
    with sdfkit.open(orders) as db:
        spy = ScanSpy(db, paths)
        _, got, _ = S.run_query(spy, sql)
        assert list(got) == rows
        assert spy.scans == scanned


def test_every_type_loads_as_the_full_conversion_does(orders, tmp_path):
    # Values loaded for a query equal those a conversion stores.
    out = tmp_path / "o.sqlite"
    import sqlite3

    with sdfkit.open(orders) as db:
        S.convert(db, str(out), ["Orders"])
        _, rows, _ = S.run_query(db, "SELECT * FROM Orders ORDER BY id")
        got = list(rows)
    with sqlite3.connect(out) as conn:
        want = conn.execute("SELECT * FROM Orders ORDER BY id").fetchall()
    assert got == want


@pytest.mark.parametrize("sql", [
    # Columns a join matches by name are compared without being named.
    "SELECT count(*) FROM Orders a JOIN Orders b USING (id)",
    "SELECT a.small FROM Orders a JOIN Orders b USING (id, name) ORDER BY 1",
    "SELECT count(*) FROM Customers a NATURAL JOIN Customers b",
    # Here the tables themselves are named by nothing but the join.
    "SELECT count(*) FROM Orders a RIGHT JOIN Customers b USING (id)",
    "SELECT count(*) FROM Orders a FULL JOIN Customers b USING (id)",
    "SELECT count(*) FROM Orders a LEFT JOIN Orders b USING (id, name) WHERE b.small IS NOT NULL",
    "SELECT * FROM Customers a JOIN Customers b USING (name) ORDER BY 1",
])
@PATHS
def test_joins_by_column_name_answer_as_the_full_conversion(orders, converted, sql, paths):
    import sqlite3

    with sdfkit.open(orders) as db:
        _, rows, _ = S.run_query(ScanSpy(db, paths), sql)
        got = list(rows)
    with sqlite3.connect(converted) as conn:
        want = conn.execute(sql).fetchall()
    assert got == want


def _random_join(rng, columns):
    """A SELECT over two of the tables (or subqueries picking some of their
    columns), joined by USING, NATURAL, ON or not at all."""
    def source():
        table = rng.choice(sorted(columns))
        if rng.random() < 0.2:
            picked = rng.sample(columns[table], rng.randint(1, len(columns[table])))
            return f"(SELECT {', '.join(picked)} FROM {table})", picked
        return table, columns[table]

    (t1, c1), (t2, c2) = source(), source()
    common = sorted(set(c1) & set(c2))
    kind = rng.choice(["", "LEFT ", "RIGHT ", "FULL ", "CROSS "])
    how = rng.random()
    if how < 0.4 and common and kind != "CROSS ":
        join = f"{t1} a {kind}JOIN {t2} b USING ({', '.join(rng.sample(common, min(2, len(common))))})"
    elif how < 0.7:
        join = f"{t1} a NATURAL {'' if kind == 'CROSS ' else kind}JOIN {t2} b"
    else:
        join = f"{t1} a {kind}JOIN {t2} b" + ("" if kind == "CROSS " else
                                               f" ON a.{rng.choice(c1)} = b.{rng.choice(c2)}")
    shown = rng.choice(["count(*)", "*", f"a.{rng.choice(c1)}", f"count(b.{rng.choice(c2)})"])
    return f"SELECT {shown} FROM {join}"


def test_generated_joins_answer_as_the_full_conversion(orders, converted):
    import random
    import sqlite3

    rng = random.Random(7)
    with sdfkit.open(orders) as db:
        columns = {t: [c.name for c in db.table_schema(t)] for t in ("Orders", "Customers")}
        with sqlite3.connect(converted) as conn:
            for _ in range(150):
                sql = _random_join(rng, columns)
                want = sorted(map(repr, conn.execute(sql).fetchall()))
                assert sorted(map(repr, S.run_query(db, sql)[1])) == want, sql


def test_the_rows_come_from_a_private_file_removed_afterwards(orders, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    with sdfkit.open(orders) as db:
        _, rows, loaded = S.run_query(ScanSpy(db, paths=("copy",)), "SELECT id FROM Orders")
        first = next(rows)
        (workdir,) = list(tmp_path.iterdir())
        assert os.stat(workdir).st_mode & 0o077 == 0
        assert any(p.stat().st_size > 0 for p in workdir.iterdir())
        assert [first] + list(rows) == [(1,), (2,), (3,)] and loaded == ["Orders"]
    assert list(tmp_path.iterdir()) == []


def test_a_failing_statement_leaves_no_files(orders, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    with sdfkit.open(orders) as db:
        with pytest.raises(Exception):
            S.run_query(db, "SELECT nosuch FROM Orders")
    assert list(tmp_path.iterdir()) == []


def test_without_pyarrow_the_rows_are_loaded_the_same(orders, monkeypatch):
    from sdfkit import batches

    sql = "SELECT id, price, created, guid, photo FROM Orders ORDER BY id"
    with sdfkit.open(orders) as db:
        want = list(S.run_query(db, sql)[1])
        monkeypatch.setattr(batches, "columnar_available", lambda db=None: False)
        # The native copy needs no pyarrow; the SQL inserts then walk the rows.
        assert list(S.run_query(db, sql)[1]) == want
        spy = ScanSpy(db, paths=())
        assert list(S.run_query(spy, sql)[1]) == want
        assert spy.scans == {}


def _contents(path):
    import sqlite3

    with sqlite3.connect(path) as conn:
        tables = [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
        return {t: conn.execute(f'SELECT *, {_typeofs(conn, t)} FROM "{t}" ORDER BY rowid').fetchall()
                for t in tables if t != "sqlite_sequence"}


def _typeofs(conn, table):
    names = [r[1] for r in conn.execute(f'PRAGMA table_info("{table}")')]
    return ", ".join(f'typeof("{n}")' for n in names)


def _convert_every_way(db, tables, tmp_path, monkeypatch):
    """The SQLite files a conversion writes: through its scratch copy of
    each table, and through SQL with batches going in as JSON and as bound rows."""
    out = {}
    S.convert(db, str(tmp_path / "copy.sqlite"), tables)
    out["copy"] = _contents(tmp_path / "copy.sqlite")
    with monkeypatch.context() as m:
        m.setattr(S.Builder, "_copy_rows", lambda self, table, plan, progress=None: None)
        for way, json in (("json", True), ("rows", False)):
            m.setattr(S, "_has_json", lambda conn, json=json: json)
            path = tmp_path / f"{way}.sqlite"
            S.convert(db, str(path), tables)
            out[way] = _contents(path)
    for way in out:
        (tmp_path / f"{way}.sqlite").unlink()
    return out


@pytest.mark.parametrize("texts, through_json", [
    (["plain", "", None, "emoji 😀", "é ü 山田", "\ufffd", "'single'", "100"], True),
    (["plain", 'quote " inside', "back\\slash", "line\nbreak", "nul\0char", "tab\t", None], False),
], ids=["plain-text", "escaped-text"])
def test_rows_going_in_as_json_equal_rows_bound_one_by_one(tmp_path, monkeypatch, texts, through_json):
    from sdfkit import sqlite_batches
    from sdfwriter.database import Column, DatabaseBuilder

    builder = DatabaseBuilder()
    table = builder.add_table("T", [Column("i", "bigint"), Column("b", "bit"), Column("t", "nvarchar", size=100),
                                    Column("g", "uniqueidentifier"), Column("d", "datetime"),
                                    Column("s", "smallint")])
    for k, text in enumerate(texts):
        table.add_row({"i": [-(1 << 63), (1 << 63) - 1, 0, None][k % 4], "b": [True, False, None][k % 3],
                       "t": text, "s": -32768 if k % 2 else 32767,
                       "g": None if k == 2 else uuid.UUID(int=(k + 1) * 0x1234567890ABCDEF),
                       "d": None if k == 3 else datetime.datetime(1999, 12, 31, 23, 59, 59, 997000)
                       + datetime.timedelta(days=k, milliseconds=3 * k)})
    path = builder.write(tmp_path / "t.sdf")
    as_json = []
    real = sqlite_batches._json_rows
    monkeypatch.setattr(sqlite_batches, "_json_rows", lambda *a: as_json.append(real(*a)) or as_json[-1])
    with sdfkit.open(path) as db:
        ways = _convert_every_way(db, ["T"], tmp_path, monkeypatch)
    assert ways["copy"] == ways["json"] == ways["rows"]
    assert [row[2] for row in ways["json"]["T"]] == texts
    assert [text is not None for text in as_json] == [through_json]


def test_sample_files_convert_alike_through_the_copy_json_batches_and_rows(realdata_dir, tmp_path, monkeypatch):
    # The scratch copy, batches in as JSON, batches as bound rows, and the
    # row walk without any batch give the same databases.
    import csv

    from sdfkit import batches

    with open(realdata_dir / "MANIFEST.tsv", encoding="utf-8") as f:
        entries = list(csv.DictReader(f, delimiter="\t"))
    for entry in entries:
        password = None if entry["password"] == "-" else entry["password"]
        with sdfkit.open(realdata_dir / entry["file"], password) as db:
            tables = list(db.list_tables())
            ways = _convert_every_way(db, tables, tmp_path, monkeypatch)
            with monkeypatch.context() as m:
                m.setattr(S.Builder, "_copy_rows", lambda self, table, plan, progress=None: None)
                m.setattr(batches, "columnar_available", lambda db=None: False)
                S.convert(db, str(tmp_path / "walk.sqlite"), tables)
        assert ways["copy"] == ways["json"] == ways["rows"], entry["file"]
        assert _contents(tmp_path / "walk.sqlite") == ways["json"], entry["file"]
        (tmp_path / "walk.sqlite").unlink()
