"""Migration: convert into SQLite and PostgreSQL with the whole definition, and
query over tables built the same way."""

from __future__ import annotations

import csv
import datetime as dt
import decimal
import os
import re
import sqlite3
import uuid

import pytest

import sdfkit
from sdfkit import cli, ddl
from sdfkit import postgres as P
from sdfkit import sqlite as S

import schema_fakes as F
from pg_server import pg_server, pg_url  # noqa: F401  (fixtures)

D = decimal.Decimal
NORTHWIND = "northwind_syncfusion_colchooser.sdf"
GUID = uuid.UUID("6f9619ff-8b86-d011-b42d-00c04fc964ff")


pytestmark = pytest.mark.usefixtures("no_password_sources")


def shop():
    """Two tables with every part of a definition, and rows that test each of them."""
    customer = F.table("Customer", [
        F.column("Id", "int", nullable=False, identity=(1, 1, 10)),
        F.column("Name", "nvarchar(40)", nullable=False, default="(N'anon')"),
        F.column("Key", "uniqueidentifier", default="(newid())"),
    ], primary_key=F.key("PK_Customer", "Id"), unique=[F.key("UQ_Customer_Name", "Name")])
    order = F.table("Order", [
        F.column("Id", "bigint", nullable=False),
        F.column("CustomerId", "int"),
        F.column("Price", "money", nullable=False, default="((0))"),
        F.column("Exact", "numeric(38,2)"),
        F.column("When", "datetime", default="(getdate())"),
        F.column("Paid", "bit", nullable=False, default="('0')"),
        F.column("Blob", "varbinary(10)"),
        F.column("Ratio", "real"),
    ], primary_key=F.key("PK__Order__00000000000000AB", "Id"),
        foreign_keys=[F.foreign_key("FK_Order_Customer", ["CustomerId"], "Customer", ["Id"], on_delete="CASCADE")],
        indexes=[F.index("IX_Order_When", "When"), F.index("IX_Order_Price", "Price", "Id", unique=True)])
    rows = {
        "Customer": [{"Id": 1, "Name": "Ann", "Key": GUID}, {"Id": 4, "Name": "Bob", "Key": None}],
        "Order": [
            {"Id": 1, "CustomerId": 1, "Price": 150.25, "Exact": D("12345678901234567890123456.78"),
             "When": dt.datetime(2024, 5, 1, 13, 45, 0, 250000), "Paid": True, "Blob": b"\x00\xff", "Ratio": 0.44999998807907104},
            {"Id": 2, "CustomerId": 4, "Price": 99.5, "Exact": D("1.25"), "When": None, "Paid": False,
             "Blob": None, "Ratio": None},
            {"Id": 3, "CustomerId": None, "Price": 100.0, "Exact": D("-3"), "When": None, "Paid": False,
             "Blob": b"", "Ratio": 1.0},
        ],
    }
    return F.FakeDb([customer, order], rows)


# -- SQLite ----------------------------------------------------------------------------------

@pytest.mark.parametrize("value, stored", [
    (D("12"), 12),
    (D("-9223372036854775808"), -(2 ** 63)),
    (D("9223372036854775808"), "9223372036854775808"),      # past 64 bits; the double's shortest form differs
    (D("1.50"), 1.5),
    (D("0.1"), 0.1),
    (D("-0.0001"), -0.0001),
    (D("12345678901234.5678"), "12345678901234.5678"),      # 18 digits: more than a double holds
    (D("123456789012345678901234"), "123456789012345678901234"),
    (D("1E+30"), 1e30),
])
def test_exact_numbers_keep_every_digit(value, stored):
    got = S.exact_number(value)
    assert type(got) is type(stored) and got == stored


def test_sqlite_convert_keeps_the_definition_and_the_numbers(tmp_path):
    warnings = []
    out = tmp_path / "shop.sqlite"
    S.convert(shop(), str(out), ["Customer", "Order"], warn=warnings.append)
    conn = sqlite3.connect(out)
    assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    assert conn.execute("PRAGMA foreign_key_check").fetchall() == []
    # Numbers compare as numbers; the value with more digits than a double keeps them.
    assert conn.execute('SELECT count(*) FROM "Order" WHERE Price > 100').fetchone() == (1,)
    assert conn.execute('SELECT Exact, typeof(Exact) FROM "Order" ORDER BY Id').fetchall() == [
        ("12345678901234567890123456.78", "text"), (1.25, "real"), (-3, "integer")]
    assert conn.execute('SELECT count(*) FROM "Order" WHERE Exact < 2').fetchone() == (2,)
    assert any("column Exact holds values with more digits than a double" in w for w in warnings)
    assert any("default (newid()) has no equivalent in sqlite" in w for w in warnings)
    # Keys, foreign keys with actions, indexes, NOT NULL, defaults.
    fks = conn.execute('PRAGMA foreign_key_list("Order")').fetchall()
    assert [(r[2], r[3], r[4], r[6]) for r in fks] == [("Customer", "CustomerId", "Id", "CASCADE")]
    indexes = {r[1]: (r[2], r[3]) for r in conn.execute('PRAGMA index_list("Order")')}
    assert indexes["IX_Order_When"] == (0, "c") and indexes["IX_Order_Price"] == (1, "c")
    assert [r[1] for r in conn.execute('PRAGMA table_info("Order")') if r[5]] == ["Id"]
    assert {r[1]: r[3] for r in conn.execute('PRAGMA table_info("Customer")')} == {"Id": 1, "Name": 1, "Key": 0}
    with pytest.raises(sqlite3.IntegrityError):
        conn.execute('INSERT INTO "Customer" (Name) VALUES (?)', ("Ann",))  # UNIQUE
    # The identity key goes on at the file's next value, and the defaults apply.
    conn.execute('INSERT INTO "Customer" DEFAULT VALUES')
    assert conn.execute('SELECT Id, Name FROM "Customer" WHERE Name = ?', ("anon",)).fetchone() == (10, "anon")
    conn.execute('INSERT INTO "Order" (Id) VALUES (9)')
    row = conn.execute('SELECT Price, Paid, "When" FROM "Order" WHERE Id = 9').fetchone()
    assert row[:2] == (0, 0) and dt.datetime.strptime(row[2], "%Y-%m-%d %H:%M:%S")
    conn.commit()  # the pragma takes effect outside a transaction only
    conn.execute("PRAGMA foreign_keys = ON")
    conn.execute('DELETE FROM "Customer" WHERE Id = 1')
    assert conn.execute('SELECT count(*) FROM "Order" WHERE CustomerId = 1').fetchone() == (0,)  # cascaded


def test_sqlite_convert_drops_only_a_foreign_key_its_rows_break(tmp_path):
    db = shop()
    db.rows["Order"][1]["CustomerId"] = 77  # no such customer
    warnings = []
    out = tmp_path / "shop.sqlite"
    S.convert(db, str(out), db.list_tables(), warn=warnings.append)
    conn = sqlite3.connect(out)
    assert conn.execute("PRAGMA foreign_key_check").fetchall() == []
    assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    assert conn.execute('SELECT count(*) FROM "Order"').fetchone() == (3,)
    assert conn.execute('PRAGMA foreign_key_list("Order")').fetchall() == []
    assert {r[1] for r in conn.execute('PRAGMA index_list("Order")')} >= {"IX_Order_When", "IX_Order_Price"}
    assert [w for w in warnings if "break foreign key" in w] == [
        "table Order: 1 row(s) break foreign key FK_Order_Customer (references Customer); "
        "the key is left out and every row kept"]


@pytest.mark.parametrize("lacking", ["A", "B"])
def test_sqlite_convert_drops_the_broken_one_of_two_keys_on_the_same_column(tmp_path, lacking):
    # C.Ref references both A and B; the value 3 is missing from one of them.
    parents = [F.table(name, [F.column("Id", "int", nullable=False)], primary_key=F.key(f"PK_{name}", "Id"))
               for name in ("A", "B")]
    child = F.table("C", [F.column("Id", "int", nullable=False), F.column("Ref", "int")],
                    primary_key=F.key("PK_C", "Id"),
                    foreign_keys=[F.foreign_key(f"FK_C_{name}", ["Ref"], name, ["Id"]) for name in ("A", "B")])
    rows = {name: [{"Id": i} for i in ((1,) if name == lacking else (1, 2, 3))] for name in ("A", "B")}
    rows["C"] = [{"Id": 1, "Ref": 1}, {"Id": 2, "Ref": 3}]
    warnings = []
    out = tmp_path / "keys.sqlite"
    S.convert(F.FakeDb(parents + [child], rows), str(out), ["A", "B", "C"], warn=warnings.append)
    conn = sqlite3.connect(out)
    assert conn.execute("PRAGMA foreign_key_check").fetchall() == []
    kept = "B" if lacking == "A" else "A"
    assert [r[2] for r in conn.execute('PRAGMA foreign_key_list("C")')] == [kept]
    assert [w for w in warnings if "break foreign key" in w] == [
        f"table C: 1 row(s) break foreign key FK_C_{lacking} (references {lacking}); "
        f"the key is left out and every row kept"]


@pytest.mark.parametrize("name, kind", [
    ("Order (rebuilt by sdfkit)", "table"),
    ("ORDER (REBUILT BY SDFKIT)", "table"),    # SQLite takes it for the same name
    ("order (rebuilt by sdfkit)", "index"),    # indexes share the tables' names
])
def test_a_table_rebuilt_without_its_broken_key_leaves_other_names_alone(tmp_path, name, kind):
    db = shop()
    db.rows["Order"][1]["CustomerId"] = 77  # no such customer
    if kind == "table":
        db.tables[name] = F.table(name, [F.column("Z", "int")])
        db.rows[name] = [{"Z": 42}]
    else:
        db.tables["Customer"].indexes.append(F.index(name, "Key"))
    warnings = []
    out = tmp_path / "shop.sqlite"
    S.convert(db, str(out), db.list_tables(), warn=warnings.append)
    conn = sqlite3.connect(out)
    assert conn.execute("PRAGMA foreign_key_check").fetchall() == []
    assert conn.execute('PRAGMA foreign_key_list("Order")').fetchall() == []
    assert conn.execute('SELECT count(*) FROM "Order"').fetchone() == (3,)
    assert conn.execute("SELECT type FROM sqlite_master WHERE name = ?", (name,)).fetchall() == [(kind,)]
    if kind == "table":
        assert conn.execute(f'SELECT Z FROM "{name}"').fetchall() == [(42,)]
    assert {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")} \
        == {"Customer", "Order", "sqlite_sequence"} | ({name} if kind == "table" else set())


@pytest.mark.parametrize("seed, increment, following, ids, inserted, warning", [
    (1, 1, 10, [1, 4], [10, 11], None),
    (-100, 1, -98, [-100, -99], [-98, -97], None),
    (-100, 1, -98, [], [1, 2], "goes on at 1, not at the file's next value -98"),
    (1, 1, 3, [1, 2, 5], [6, 7], "goes on at 6, not at the file's next value 3"),
    (100, 10, 120, [100, 110], [120, 121], "counts by 1, not by 10"),
    (-1, -1, -3, [-1, -2], [1, 2], "goes on at 1, not at the file's next value -3, and counts by 1, not by -1"),
], ids=["ahead of the rows", "negative", "negative, no rows", "behind the rows", "step 10", "counting down"])
def test_sqlite_identity_key_goes_on_at_the_files_next_value_or_says_why_not(
        tmp_path, seed, increment, following, ids, inserted, warning):
    table = F.table("T", [F.column("Id", "int", nullable=False, identity=(seed, increment, following)),
                          F.column("V", "int")], primary_key=F.key("PK_T", "Id"))
    warnings = []
    out = tmp_path / "identity.sqlite"
    S.convert(F.FakeDb([table], {"T": [{"Id": i, "V": 0} for i in ids]}), str(out), ["T"], warn=warnings.append)
    conn = sqlite3.connect(out)
    conn.execute("INSERT INTO T (V) VALUES (1)")
    conn.execute("INSERT INTO T (V) VALUES (2)")
    assert [r[0] for r in conn.execute("SELECT Id FROM T WHERE V > 0 ORDER BY V")] == inserted
    said = [w for w in warnings if "identity" in w]
    assert said == ([] if warning is None else [f"table T: column Id: the identity key in SQLite {warning}"])


@pytest.mark.parametrize("key", [("K", "Id"), ("K",)], ids=["inside a key of two columns", "beside the key"])
def test_sqlite_warns_of_an_identity_it_cannot_number(tmp_path, key):
    table = F.table("T", [F.column("K", "int", nullable=False),
                          F.column("Id", "int", nullable=False, identity=(5, 2, 9))],
                    primary_key=F.key("PK_T", *key))
    warnings = []
    out = tmp_path / "identity.sqlite"
    S.convert(F.FakeDb([table], {"T": [{"K": 1, "Id": 5}, {"K": 2, "Id": 7}]}), str(out), ["T"],
              warn=warnings.append)
    assert [w for w in warnings if "identity" in w] == [
        "table T: column Id: identity (5, 2) is not kept; SQLite numbers only a primary key of one integer column"]
    assert sqlite3.connect(out).execute("SELECT K, Id FROM T ORDER BY Id").fetchall() == [(1, 5), (2, 7)]


def test_sqlite_convert_skips_and_reports_rows_that_break_their_own_table(tmp_path):
    db = shop()
    db.rows["Order"][2]["Price"] = None            # NOT NULL
    db.rows["Order"].append(dict(db.rows["Order"][0]))  # the same primary key again
    warnings = []
    out = tmp_path / "shop.sqlite"
    done = S.convert(db, str(out), db.list_tables(), warn=warnings.append)
    assert [n for _, n in done] == [2, 4]
    conn = sqlite3.connect(out)
    assert conn.execute('SELECT Id FROM "Order" ORDER BY Id').fetchall() == [(1,), (2,)]
    assert "table Order: 2 row(s) break its NOT NULL, PRIMARY KEY or UNIQUE constraints and are left out" \
        in warnings


def _keyed_file(tmp_path, rows):
    """A real file whose Orders has a primary key, a NOT NULL column and a wide numeric."""
    from sdfwriter.database import Column, DatabaseBuilder

    db = DatabaseBuilder(engine=True)
    orders = db.add_table("Orders", [Column("Id", "int", nullable=False), Column("Price", "money", nullable=False),
                                     Column("Exact", "numeric", precision=38, scale=2),
                                     Column("Note", "nvarchar", size=20)])
    orders.add_primary_key("PK_Orders", ["Id"])
    for row in rows:
        orders.add_row(row)
    return db.write(tmp_path / "keyed.sdf")


def _copies(monkeypatch):
    """Counts the tables loaded through the scratch copy."""
    copied = []
    real = S.Builder._copy_rows

    def spy(self, table, plan, progress=None):
        count = real(self, table, plan, progress)
        copied.append(count is not None)
        return count

    monkeypatch.setattr(S.Builder, "_copy_rows", spy)
    return copied


def test_identity_keys_of_a_real_file_go_on_through_the_scratch_copy(tmp_path, monkeypatch):
    from sdfwriter.database import Column, DatabaseBuilder

    db = DatabaseBuilder(engine=True, table_pages=True)
    for name, seed, increment, ids in (("Neg", -100, 1, (-100, -99)), ("Down", -1, -1, (-1, -2))):
        table = db.add_table(name, [Column("Id", "int", nullable=False, identity=True), Column("V", "int")])
        table.add_primary_key(f"PK_{name}", ["Id"])
        table.identity_seed, table.identity_increment = seed, increment
        for i in ids:
            table.add_row({"Id": i, "V": 0})
    path = db.write(tmp_path / "identity.sdf")
    copied = _copies(monkeypatch)
    warnings = []
    out = tmp_path / "identity.sqlite"
    with sdfkit.open(path) as source:
        S.convert(source, str(out), ["Neg", "Down"], warn=warnings.append)
    assert copied == [True, True]
    conn = sqlite3.connect(out)
    for name in ("Neg", "Down"):
        conn.execute(f"INSERT INTO {name} (V) VALUES (1)")
    assert [conn.execute(f"SELECT Id FROM {name} WHERE V = 1").fetchone()[0] for name in ("Neg", "Down")] == [-98, 1]
    assert [w for w in warnings if "identity" in w] == [
        "table Down: column Id: the identity key in SQLite goes on at 1, not at the file's next value -3, "
        "and counts by 1, not by -1"]


@pytest.mark.parametrize("exact, through_copy", [
    (D("1.25"), True),
    (D("12345678901234567890123456.78"), False),   # more digits than a double: through SQL, kept as text
], ids=["double", "wider than a double"])
def test_rows_through_the_scratch_copy_keep_the_tables_constraints(tmp_path, monkeypatch, exact, through_copy):
    rows = [{"Id": 1, "Price": D("9.5"), "Exact": exact, "Note": "a"},
            {"Id": 2, "Price": None, "Exact": None, "Note": "no price"},        # breaks NOT NULL
            {"Id": 1, "Price": D("1"), "Exact": None, "Note": "same key"},      # breaks the primary key
            {"Id": 3, "Price": D("-0.0001"), "Exact": D("-3"), "Note": None}]
    path = _keyed_file(tmp_path, rows)
    copied = _copies(monkeypatch)
    warnings = []
    out = tmp_path / "keyed.sqlite"
    with sdfkit.open(path) as db:
        done = S.convert(db, str(out), ["Orders"], warn=warnings.append)
    assert copied == [through_copy]
    assert [n for _, n in done] == [4] and done[0][0].skipped == 2
    assert "table Orders: 2 row(s) break its NOT NULL, PRIMARY KEY or UNIQUE constraints and are left out" \
        in warnings
    conn = sqlite3.connect(out)
    want_exact = (1.25, "real") if through_copy else ("12345678901234567890123456.78", "text")
    assert conn.execute('SELECT Id, Price, Exact, typeof(Exact), Note FROM Orders ORDER BY Id').fetchall() == [
        (1, 9.5, *want_exact, "a"), (3, -0.0001, -3, "integer", None)]
    assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    conn.close()
    assert sorted(os.listdir(tmp_path)) == ["keyed.sdf", "keyed.sqlite"]  # no scratch file left


@pytest.fixture(scope="module")
def many_rows(tmp_path_factory):
    """A table of more rows than one batch of the scratch copy (65,536)."""
    from sdfwriter.database import Column, DatabaseBuilder

    db = DatabaseBuilder(engine=True)
    table = db.add_table("Many", [Column("Id", "int")])
    for i in range(70_000):
        table.add_row([i])
    return db.write(tmp_path_factory.mktemp("many") / "many.sdf")


def test_the_scratch_copy_reports_progress_a_batch_at_a_time(tmp_path, many_rows):
    ticks = []
    with sdfkit.open(many_rows) as db:
        done = S.convert(db, str(tmp_path / "many.sqlite"), ["Many"], on_table=lambda plan: ticks.append)
    assert [n for _, n in done] == [70_000] and ticks == [65_536, 4_464]


def test_a_progress_callback_that_raises_stops_the_copy_and_leaves_nothing(tmp_path, many_rows):
    class Stop(Exception):
        pass

    def stop(rows):
        raise Stop()

    with sdfkit.open(many_rows) as db, pytest.raises(Stop):
        S.convert(db, str(tmp_path / "many.sqlite"), ["Many"], on_table=lambda plan: stop)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("error, through_sql", [
    (OSError(28, "No space left on device"), True),     # no room for the copy: the rows go through SQL
    (OSError(5, "Input/output error"), False),
    (FileExistsError(17, "File exists"), True),         # not this conversion's file: left alone
], ids=["full disk", "write error", "a file in the way"])
def test_a_scratch_copy_that_cannot_be_written(tmp_path, monkeypatch, error, through_sql):
    path = _keyed_file(tmp_path, [{"Id": 1, "Price": D("1"), "Exact": None, "Note": "a"}])
    in_the_way = []

    def failing(self, scratch, tables, progress=None):
        open(scratch, "wb").close()  # a partly written copy, or the file in the way
        if isinstance(error, FileExistsError):
            in_the_way.append(scratch)
        raise error

    monkeypatch.setattr(sdfkit.SqlceDatabase, "copy_to_sqlite", failing, raising=False)
    out = tmp_path / "keyed.sqlite"
    with sdfkit.open(path) as db:
        if through_sql:
            assert [n for _, n in S.convert(db, str(out), ["Orders"])] == [1]
        else:
            with pytest.raises(OSError) as caught:
                S.convert(db, str(out), ["Orders"])
            assert caught.value.filename.endswith("-rows")
    for other in in_the_way:
        assert os.path.exists(other)
        os.remove(other)
    assert sorted(os.listdir(tmp_path)) == (["keyed.sdf", "keyed.sqlite"] if through_sql else ["keyed.sdf"])
    if through_sql:
        assert sqlite3.connect(out).execute("SELECT Id, Price, Note FROM Orders").fetchall() == [(1, 1, "a")]


def test_sqlite_convert_that_fails_leaves_nothing(tmp_path):
    class Broken(F.FakeDb):
        def iterate_table(self, name):
            yield from super().iterate_table(name)
            if name == "Order":
                raise RuntimeError("damaged page")

    db = shop()
    out = tmp_path / "shop.sqlite"
    with pytest.raises(RuntimeError, match="damaged page"):
        S.convert(Broken(list(db.tables.values()), db.rows), str(out), db.list_tables())
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def no_columns(tmp_path):
    """A file whose damaged catalog gives table Empty rows but no columns."""
    from sdfwriter.database import Column, DatabaseBuilder

    builder = DatabaseBuilder()
    empty = builder.add_table("Empty", [])
    empty.add_row([])
    builder.add_table("T", [Column("id", "int")]).add_row([7])
    return str(builder.write(tmp_path / "nocols.sdf"))


LEFT_OUT = "table Empty: the file describes no columns for it (a damaged catalog); it is left out"


def test_a_table_without_columns_is_left_out_of_sqlite_and_reported(capsys, tmp_path, no_columns):
    out = tmp_path / "out.sqlite"
    assert cli.main(["convert", no_columns, str(out)]) == 0
    err = capsys.readouterr().err
    assert LEFT_OUT in err and "converted 1 table, 1 row" in err
    with sqlite3.connect(out) as conn:
        assert conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall() == [("T",)]
    # The query's working tables are declared the same way, and a query of
    # the table says why it is not there.
    assert cli.main(["query", no_columns, "SELECT id FROM T"]) == 0
    assert "7" in capsys.readouterr().out
    assert cli.main(["query", no_columns, "SELECT count(*) FROM empty"]) == cli.EXIT_NO_TABLE
    assert capsys.readouterr().err.strip() == \
        "sdfkit: error: no such table: empty (the file describes no columns for it: a damaged catalog)"
    assert cli.main(["query", no_columns, "SELECT count(*) FROM Missing"]) == cli.EXIT_NO_TABLE
    assert capsys.readouterr().err.strip() == "sdfkit: error: no such table: Missing"
    # The SQL export of that table is a script SQLite runs.
    assert cli.main(["export", no_columns, "Empty", "-f", "sql", "-q"]) == 0
    script = capsys.readouterr().out
    assert LEFT_OUT in script
    sqlite3.connect(":memory:").executescript(script)


@pytest.mark.parametrize("arrow", [True, False], ids=["through arrow", "row by row"])
def test_a_table_without_columns_is_a_frame_of_its_rows(monkeypatch, no_columns, arrow):
    pytest.importorskip("pandas")
    if arrow:
        pytest.importorskip("pyarrow")
    else:
        from sdfkit import frames

        monkeypatch.setattr(frames, "_has_pyarrow", lambda: False)
    with sdfkit.open(no_columns) as db:
        assert sdfkit.to_dataframe(db, "Empty").shape == (1, 0)       # as read_table's [{}]
        assert sdfkit.to_dataframe(db, "T").to_dict("list") == {"id": [7]}
        assert sdfkit.to_dataframe(db, "T", columns=[], limit=0).shape == (0, 0)


def test_a_table_without_columns_is_left_out_of_postgresql_and_reported(pg_url, no_columns):  # noqa: F811
    warnings = []
    with sdfkit.open(no_columns) as db:
        done = P.convert(db, pg_url, db.list_tables(), warn=warnings.append)
    assert [(t.name, n) for t, n in done] == [("T", 1)]
    assert LEFT_OUT in warnings

def test_query_compares_numeric_columns_as_numbers():
    names, rows, loaded = S.run_query(shop(), 'SELECT Id FROM "Order" WHERE Price > 100 ORDER BY Id')
    assert (names, list(rows), loaded) == (["Id"], [(1,)], ["Order"])


# -- PostgreSQL ------------------------------------------------------------------------------

def _pg_tables(conn):
    return sorted(r[0] for r in conn.execute("SELECT tablename FROM pg_tables WHERE schemaname = 'public'"))


def test_postgresql_convert_types_values_keys_and_identity(pg_url):  # noqa: F811
    import psycopg

    warnings = []
    db = shop()
    db.rows["Customer"][1]["Name"] = "B\0b"
    db.rows["Customer"][0]["Name"] = "A\ud800n"  # a lone surrogate, as a damaged file can hold
    done = P.convert(db, pg_url, db.list_tables(), warn=warnings.append)
    assert [(t.name, n) for t, n in done] == [("Customer", 2), ("Order", 3)]
    with psycopg.connect(pg_url) as conn:
        types = dict(conn.execute(
            "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'Order'").fetchall())
        assert types == {"Id": "bigint", "CustomerId": "integer", "Price": "numeric", "Exact": "numeric",
                         "When": "timestamp without time zone", "Paid": "boolean", "Blob": "bytea",
                         "Ratio": "real"}
        assert conn.execute("SELECT data_type FROM information_schema.columns WHERE column_name = 'Key'"
                            ).fetchone() == ("uuid",)
        assert conn.execute('SELECT * FROM "Order" ORDER BY "Id"').fetchall() == [
            (1, 1, D("150.2500"), D("12345678901234567890123456.78"), dt.datetime(2024, 5, 1, 13, 45, 0, 250000),
             True, b"\x00\xff", 0.45),
            (2, 4, D("99.5000"), D("1.25"), None, False, None, None),
            (3, None, D("100.0000"), D("-3.00"), None, False, b"", 1.0),
        ]
        assert conn.execute('SELECT count(*) FROM "Order" WHERE "Price" > 100').fetchone() == (1,)
        assert conn.execute('SELECT "Name", "Key" FROM "Customer" ORDER BY "Id"').fetchall() == [
            ("A\ufffdn", GUID), ("B\ufffdb", None)]
        assert [w for w in warnings if "U+FFFD" in w] == [
            f"table Customer: column Name: {kind}, which PostgreSQL text cannot hold, is written as U+FFFD"
            for kind in ("a lone surrogate", "a NUL character")]
        # Identity continues at the file's next value; defaults apply.
        assert conn.execute('INSERT INTO "Customer" DEFAULT VALUES RETURNING "Id", "Name", "Key" IS NOT NULL'
                            ).fetchone() == (10, "anon", True)
        conn.execute('INSERT INTO "Order" ("Id") VALUES (9)')
        assert conn.execute('SELECT "Price", "Paid", "When" IS NOT NULL FROM "Order" WHERE "Id" = 9').fetchone() \
            == (D("0.0000"), False, True)
        # Keys and indexes.
        keys = dict(conn.execute("SELECT conname, contype::text FROM pg_constraint "
                                 "WHERE conrelid = '\"Order\"'::regclass").fetchall())
        assert keys.get("FK_Order_Customer") == "f" and list(keys.values()).count("p") == 1
        assert conn.execute("SELECT confdeltype FROM pg_constraint WHERE conname = 'FK_Order_Customer'"
                            ).fetchone() == ("c",)
        indexes = {r[0] for r in conn.execute("SELECT indexname FROM pg_indexes WHERE tablename = 'Order'")}
        assert {"IX_Order_When", "IX_Order_Price"} <= indexes
        conn.rollback()


def test_postgresql_convert_refuses_existing_tables_unless_forced(pg_url):  # noqa: F811
    import psycopg

    with psycopg.connect(pg_url) as conn:
        conn.execute('CREATE TABLE "Order" (keep int)')
        conn.execute('INSERT INTO "Order" VALUES (42)')
    with pytest.raises(P.TargetExists, match="table Order exists"):
        P.convert(shop(), pg_url, ["Customer", "Order"])
    with psycopg.connect(pg_url) as conn:
        assert _pg_tables(conn) == ["Order"]  # nothing created, nothing changed
        assert conn.execute('SELECT * FROM "Order"').fetchall() == [(42,)]
    P.convert(shop(), pg_url, ["Customer", "Order"], force=True)
    with psycopg.connect(pg_url) as conn:
        assert conn.execute('SELECT count(*) FROM "Order"').fetchone() == (3,)


def test_postgresql_convert_that_fails_leaves_nothing(pg_url):  # noqa: F811
    import psycopg

    class Broken(F.FakeDb):
        def iterate_table(self, name):
            yield from super().iterate_table(name)
            if name == "Order":  # the second table
                raise RuntimeError("damaged page")

    db = shop()
    with pytest.raises(RuntimeError, match="damaged page"):
        P.convert(Broken(list(db.tables.values()), db.rows), pg_url, db.list_tables())
    with psycopg.connect(pg_url) as conn:
        assert _pg_tables(conn) == []


def test_postgresql_convert_skips_and_reports_rows_that_break_their_own_table(pg_url):  # noqa: F811
    import psycopg

    db = shop()
    db.rows["Order"][2]["Price"] = None                  # NOT NULL
    db.rows["Order"].append(dict(db.rows["Order"][0]))   # the same primary key again
    warnings = []
    done = P.convert(db, pg_url, db.list_tables(), warn=warnings.append)
    assert [n for _, n in done] == [2, 2]
    with psycopg.connect(pg_url) as conn:
        assert conn.execute('SELECT "Id" FROM "Order" ORDER BY "Id"').fetchall() == [(1,), (2,)]
    assert "table Order: 2 row(s) break its NOT NULL, PRIMARY KEY or UNIQUE constraints and are left out" \
        in warnings


def test_postgresql_convert_adds_a_broken_foreign_key_unchecked(pg_url):  # noqa: F811
    import psycopg

    db = shop()
    db.rows["Order"][1]["CustomerId"] = 77
    warnings = []
    P.convert(db, pg_url, db.list_tables(), warn=warnings.append)
    with psycopg.connect(pg_url) as conn:
        assert conn.execute('SELECT count(*) FROM "Order"').fetchone() == (3,)
        assert conn.execute("SELECT convalidated FROM pg_constraint WHERE conname = 'FK_Order_Customer'"
                            ).fetchone() == (False,)
        with pytest.raises(psycopg.errors.ForeignKeyViolation):
            conn.execute('INSERT INTO "Order" ("Id", "CustomerId") VALUES (10, 78)')
    assert any("rows break foreign key FK_Order_Customer" in w for w in warnings)


@pytest.mark.parametrize("url, shown", [
    ("postgresql://ann:s3cret@db.example/shop", "postgresql://ann:***@db.example/shop"),
    ("postgresql://ann@db.example/shop?password=s3cret&sslmode=require",
     "postgresql://ann@db.example/shop?password=***&sslmode=require"),
    ("postgres:///shop?host=/tmp", "postgres:///shop?host=/tmp"),
])
def test_uri_shown_without_its_password(url, shown):
    assert P.redact(url) == shown
    if "s3cret" in url:
        assert "s3cret" not in P.scrub(f"bad token: \"{url}\" s3cret", url)


def test_cli_postgresql_errors_never_show_the_password(capsys, realdata_dir, tmp_path):
    pytest.importorskip("psycopg")
    url = f"postgresql://ann:pa%zzss@/shop?host={tmp_path}"  # a bad escape: libpq quotes the password
    code = cli.main(["convert", str(realdata_dir / "library_vcssdfdb.sdf"), url])
    out, err = capsys.readouterr()
    assert code == cli.EXIT_OUTPUT
    assert "pa%zzss" not in err and "zzss" not in err and "postgresql://ann:***@/shop" in err


# -- real files ------------------------------------------------------------------------------

def _manifest(realdata_dir):
    with open(realdata_dir / "MANIFEST.tsv", encoding="utf-8") as f:
        return {e["file"]: (None if e["password"] == "-" else e["password"])
                for e in csv.DictReader(f, delimiter="\t")}


def test_real_files_convert_to_sqlite_with_every_key(realdata_dir, tmp_path):
    for name, password in _manifest(realdata_dir).items():
        out = tmp_path / (name + ".sqlite")
        warnings = []
        with sdfkit.open(str(realdata_dir / name), password) as db:
            tables = db.list_tables()
            done = S.convert(db, str(out), tables, warn=warnings.append)
            counts = {plan.name: db.count(plan.source) - plan.skipped for plan, _ in done}
            expected = [db.describe(t) for t in tables]
        conn = sqlite3.connect(out)
        assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)], name
        assert conn.execute("PRAGMA foreign_key_check").fetchall() == [], name
        # Every foreign key is kept, but one that rows as read break (reported; the rows are kept).
        broken = [w for w in warnings if "break foreign key" in w]
        q = ddl.Sqlite().quote
        for table, rows in counts.items():
            assert conn.execute(f"SELECT count(*) FROM {q(table)}").fetchone() == (rows,), (name, table)
        fks = sum(len({r[0] for r in conn.execute(f"PRAGMA foreign_key_list({q(t)})")}) for t in counts)
        assert fks + len(broken) == sum(len(t.foreign_keys) for t in expected), name
        plain = sum(r[3] == "c" for t in counts for r in conn.execute(f"PRAGMA index_list({q(t)})"))
        assert plain == sum(len(t.indexes) for t in expected), name
        keys = [[r[1] for r in sorted(conn.execute(f"PRAGMA table_info({q(plan.name)})"), key=lambda r: r[5]) if r[5]]
                for plan, _ in done]
        assert keys == [[plan.column_names[[c.name for c in info.columns].index(k)] for k in info.primary_key.columns]
                        if info.primary_key else [] for (plan, _), info in zip(done, expected)], name


def test_northwind_numbers_compare_as_numbers_in_convert_and_query(capsys, realdata_dir, tmp_path):
    path = str(realdata_dir / NORTHWIND)
    sql = 'SELECT count(*) FROM Products WHERE "Unit Price" > 100'
    assert cli.main(["query", path, sql, "--format", "csv"]) == 0
    assert capsys.readouterr().out.splitlines()[1] == "2"
    out = tmp_path / "nw.sqlite"
    assert cli.main(["convert", path, str(out), "-q"]) == 0
    assert sqlite3.connect(out).execute(sql).fetchone() == (2,)


def test_real_files_convert_to_postgresql(realdata_dir, pg_url):  # noqa: F811
    import psycopg

    for name, password in _manifest(realdata_dir).items():
        warnings = []
        with sdfkit.open(str(realdata_dir / name), password) as db:
            done = P.convert(db, pg_url, db.list_tables(), force=True, warn=warnings.append)
            counts = dict((t.name, n) for t, n in done)
            # Every row read is loaded, but those reported as breaking their own table.
            left_out = sum(int(re.search(r": (\d+) row\(s\) break its", w).group(1))
                           for w in warnings if "constraints and are left out" in w)
            assert sum(counts.values()) + left_out == sum(db.count(t) for t in db.list_tables()), name
            expected = [db.describe(t) for t in db.list_tables()]
        with psycopg.connect(pg_url) as conn:
            q = ddl.Postgres().quote
            for table, rows in counts.items():
                assert conn.execute(f"SELECT count(*) FROM {q(table)}").fetchone() == (rows,), (name, table)
            # Every foreign key is there; those that rows as read break are not validated (and reported).
            fks = conn.execute("SELECT count(*), count(*) FILTER (WHERE NOT convalidated) FROM pg_constraint "
                               "WHERE contype = 'f'").fetchone()
            assert fks[0] == sum(len(t.foreign_keys) for t in expected), name
            assert fks[1] == len([w for w in warnings if "break foreign key" in w]), name
            keys = conn.execute("SELECT count(*) FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace "
                                "WHERE contype = 'p' AND n.nspname = 'public'").fetchone()[0]
            assert keys == sum(t.primary_key is not None for t in expected), name
            for table in done:
                for column, column_name in zip(table[0].info.columns, table[0].column_names):
                    if column.identity is not None and column.identity.next is not None:
                        got = conn.execute(f"SELECT nextval(pg_get_serial_sequence(%s, %s))",
                                           (q(table[0].name), column_name)).fetchone()[0]
                        assert got == column.identity.next, (name, table[0].name)
            conn.rollback()
            conn.execute("DROP SCHEMA public CASCADE; CREATE SCHEMA public")
            conn.commit()


def test_northwind_to_postgresql_through_the_cli(capsys, realdata_dir, pg_url):  # noqa: F811
    import psycopg

    path = str(realdata_dir / NORTHWIND)
    assert cli.main(["convert", path, pg_url]) == 0
    err = capsys.readouterr().err
    assert "converted 8 table(s)" in err
    with psycopg.connect(pg_url) as conn:
        assert conn.execute('SELECT count(*) FROM "Products" WHERE "Unit Price" > 100').fetchone() == (2,)
        assert conn.execute("SELECT count(*) FROM pg_constraint WHERE contype = 'f'").fetchone() == (7,)
    assert cli.main(["convert", path, pg_url]) == cli.EXIT_OUTPUT
    assert "use --force" in capsys.readouterr().err
    assert cli.main(["convert", path, pg_url, "--force", "-q"]) == 0


def test_postgresql_convert_from_batches_keeps_money_exact(pg_url, tmp_path):  # noqa: F811
    import psycopg
    from sdfwriter.database import Column, DatabaseBuilder

    builder = DatabaseBuilder()
    table = builder.add_table("M", [Column("id", "int"), Column("m", "money"), Column("t", "nvarchar", size=20),
                                    Column("d", "datetime"), Column("r", "real")])
    amounts = ["922337203685477.5807", "-922337203685477.5808", "274877906943.9999", None]
    for i, amount in enumerate(amounts):
        table.add_row({"id": i, "m": None if amount is None else D(amount), "t": "a\0b" if i == 1 else f"t{i}",
                       "d": dt.datetime(1753, 1, 1) + dt.timedelta(days=i, milliseconds=3), "r": 0.1})
    path = builder.write(tmp_path / "m.sdf")
    warnings = []
    with sdfkit.open(path) as db:
        P.convert(db, pg_url, ["M"], warn=warnings.append)
    with psycopg.connect(pg_url) as conn:
        rows = conn.execute('SELECT "m", "t", "d", "r" FROM "M" ORDER BY "id"').fetchall()
        conn.rollback()
    assert [r[0] for r in rows] == [None if a is None else D(a) for a in amounts]
    assert [r[1] for r in rows] == ["t0", "a\ufffdb", "t2", "t3"]
    assert rows[2][2] == dt.datetime(1753, 1, 3, 0, 0, 0, 3000)
    assert any("column t: a NUL character" in w for w in warnings)


def _every_type_file(tmp_path):
    from sdfwriter.database import Column, DatabaseBuilder

    db = DatabaseBuilder(engine=True)
    table = db.add_table("All", [
        Column("i", "int"), Column("b", "bigint"), Column("s", "smallint"), Column("y", "tinyint"),
        Column("f", "bit"), Column("r", "real"), Column("d", "float"), Column("m", "money"),
        Column("n", "numeric", precision=18, scale=6), Column("t", "datetime"), Column("g", "uniqueidentifier"),
        Column("v", "nvarchar", size=40), Column("x", "ntext"), Column("vb", "varbinary", size=20),
        Column("im", "image")])
    texts = ["plain", "tab\there", "back\\slash", "line\nbreak\r", "nul\0inside", "\\.", "", "é漢字😀"]
    floats = [0.1, -0.0, float("nan"), float("inf"), float("-inf"), 1e-300, 2.0 ** 87, None]
    for k, text in enumerate(texts):
        table.add_row({"i": [-(2 ** 31), 2 ** 31 - 1, 0][k % 3], "b": [-(2 ** 63), 2 ** 63 - 1][k % 2],
                       "s": -32768 if k % 2 else 32767, "y": 255 if k % 2 else 0, "f": [True, False, None][k % 3],
                       "r": 2.0 ** -96 if k == 1 else floats[k], "d": floats[k],
                       "m": [D("922337203685477.5807"), D("-0.0001"), None][k % 3],
                       "n": [D("123456789012.123456"), D("-0.000001"), None][k % 3],
                       "t": None if k == 3 else dt.datetime(1753, 1, 1) + dt.timedelta(days=k * 1000, milliseconds=3 * k),
                       "g": None if k == 2 else uuid.UUID(int=(k + 1) * 0x1234567890ABCDEF),
                       "v": text, "x": text * 3, "vb": bytes(range(k * 2)), "im": None if k == 4 else b"\\\x00" * k})
    return db.write(tmp_path / "all.sdf")


def test_postgresql_rows_from_copy_text_equal_rows_written_one_by_one(pg_url, tmp_path, monkeypatch):  # noqa: F811
    import psycopg

    import _sdfkit

    path = _every_type_file(tmp_path)
    got = {}
    for way in ("copy text", "rows"):
        warnings = []
        with monkeypatch.context() as m:
            if way == "rows":
                m.setattr(_sdfkit, "postgres_copy_rows", lambda batch, required: None)
            with sdfkit.open(path) as db:
                P.convert(db, pg_url, ["All"], force=True, warn=warnings.append)
        with psycopg.connect(pg_url) as conn:
            rows = conn.execute('SELECT *, "r"::text, "d"::text FROM "All" ORDER BY "v"').fetchall()
            conn.rollback()
        nan_seen = [tuple("NaN" if isinstance(v, float) and v != v else v for v in row) for row in rows]
        got[way] = (nan_seen, warnings)
    assert got["copy text"] == got["rows"]
    rows, warnings = got["copy text"]
    assert len(rows) == 8 and any("column v: a NUL character" in w for w in warnings)
    assert sorted(r[11] for r in rows) == sorted(["plain", "tab\there", "back\\slash", "line\nbreak\r",
                                                   "nul\ufffdinside", "\\.", "", "é漢字😀"])


def test_postgresql_copy_text_leaves_out_rows_that_break_their_own_table(pg_url, tmp_path):  # noqa: F811
    import psycopg

    rows = [{"Id": 1, "Price": D("9.5"), "Exact": D("1.25"), "Note": "a"},
            {"Id": 2, "Price": None, "Exact": None, "Note": "no price"},        # breaks NOT NULL
            {"Id": 1, "Price": D("1"), "Exact": None, "Note": "same key"},      # breaks the primary key
            {"Id": 3, "Price": D("-0.0001"), "Exact": D("-3"), "Note": None}]
    path = _keyed_file(tmp_path, rows)
    warnings = []
    with sdfkit.open(path) as db:
        done = P.convert(db, pg_url, ["Orders"], warn=warnings.append)
    assert [n for _, n in done] == [2]
    assert "table Orders: 2 row(s) break its NOT NULL, PRIMARY KEY or UNIQUE constraints and are left out" \
        in warnings
    with psycopg.connect(pg_url) as conn:
        assert conn.execute('SELECT "Id", "Price", "Note" FROM "Orders" ORDER BY "Id"').fetchall() == [
            (1, D("9.5000"), "a"), (3, D("-0.0001"), None)]



# -- names the target keeps to itself or makes up ------------------------------------------------

def test_sqlite_convert_and_query_rename_tables_and_indexes_named_sqlite_something(tmp_path):
    orders = F.table("Orders", [F.column("id", "int", nullable=False, identity=(1, 1, 2))],
                     primary_key=F.key("PK_Orders", "id"))
    sequence = F.table("sqlite_sequence", [F.column("name", "nvarchar(40)"), F.column("seq", "int")],
                       indexes=[F.index("SQLITE_autoindex_sqlite_sequence_1", "seq")])
    db = F.FakeDb([orders, sequence], {"Orders": [{"id": 1}], "sqlite_sequence": [{"name": "Orders", "seq": 99}]})
    out = tmp_path / "reserved.sqlite"
    done = S.convert(db, str(out), db.list_tables())
    assert [(plan.name, plan.renamed) for plan, _ in done] == [
        ("Orders", []), ("_sqlite_sequence", [("sqlite_sequence", "_sqlite_sequence")])]
    conn = sqlite3.connect(out)
    assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    assert conn.execute('SELECT name, seq FROM "_sqlite_sequence"').fetchall() == [("Orders", 99)]
    assert [r[0] for r in conn.execute("SELECT name FROM sqlite_sequence")] == ["Orders"]  # SQLite's own
    assert conn.execute("SELECT name FROM sqlite_master WHERE type = 'index'").fetchall() == [
        ("_SQLITE_autoindex_sqlite_sequence_1",)]
    # A query runs over either table.
    for sql, expected in (("SELECT id FROM Orders", [(1,)]), ('SELECT seq FROM "_sqlite_sequence"', [(99,)])):
        _, rows, _ = S.run_query(db, sql)
        assert list(rows) == expected


def test_cli_convert_and_query_of_a_file_with_a_table_named_sqlite_something(capsys, tmp_path):
    from sdfwriter.database import Column, DatabaseBuilder

    builder = DatabaseBuilder(engine=True, table_pages=True)
    builder.add_table("Orders", [Column("id", "int")]).add_row({"id": 1})
    builder.add_table("sqlite_stat1", [Column("tbl", "nvarchar", size=40)]).add_row({"tbl": "Orders"})
    path = str(builder.write(tmp_path / "reserved.sdf"))
    assert cli.main(["query", path, "SELECT id FROM Orders", "--format", "csv"]) == 0
    assert capsys.readouterr().out.splitlines() == ["id", "1"]
    assert cli.main(["query", path, 'SELECT tbl FROM "_sqlite_stat1"', "--format", "csv"]) == 0
    assert capsys.readouterr().out.splitlines() == ["tbl", "Orders"]
    assert cli.main(["convert", path, str(tmp_path / "out.sqlite")]) == 0
    assert "table 'sqlite_stat1': 'sqlite_stat1' is named '_sqlite_stat1' in SQLite" in capsys.readouterr().err


def test_postgresql_convert_renames_columns_named_like_system_columns(capsys, pg_url, tmp_path):  # noqa: F811
    import psycopg
    from sdfwriter.database import Column, DatabaseBuilder

    builder = DatabaseBuilder(engine=True, table_pages=True)
    table = builder.add_table("Tiles", [Column("id", "int", nullable=False), Column("xmin", "float"),
                                        Column("xmax", "float"), Column("XMIN", "float")])
    table.add_primary_key("PK_Tiles", ["id"])
    table.add_row({"id": 1, "xmin": 0.5, "xmax": 1.5, "XMIN": 2.5})
    path = str(builder.write(tmp_path / "tiles.sdf"))
    assert cli.main(["convert", path, pg_url]) == 0
    err = capsys.readouterr().err
    assert "table Tiles: 'xmin' is named 'xmin_2' in PostgreSQL" in err
    assert "table Tiles: 'xmax' is named 'xmax_2' in PostgreSQL" in err and "'XMIN'" not in err
    with psycopg.connect(pg_url) as conn:
        assert conn.execute('SELECT id, "xmin_2", "xmax_2", "XMIN" FROM "Tiles"').fetchall() == [(1, 0.5, 1.5, 2.5)]


def test_postgresql_convert_adds_a_foreign_key_to_columns_only_a_unique_index_covers(pg_url):  # noqa: F811
    import psycopg

    parent, child = F.referenced_by_unique_index()
    db = F.FakeDb([parent, child], {"P": [{"id": 1, "code": "A"}], "C": [{"id": 1, "pcode": "A"}]})
    warnings = []
    done = P.convert(db, pg_url, db.list_tables(), warn=warnings.append)
    assert [n for _, n in done] == [1, 1] and warnings == []
    with psycopg.connect(pg_url) as conn:
        assert conn.execute("SELECT convalidated FROM pg_constraint WHERE conname = 'FK_C_P_code'"
                            ).fetchone() == (True,)
        conn.execute('DELETE FROM "P"')
        assert conn.execute('SELECT count(*) FROM "C"').fetchone() == (0,)  # cascaded


@pytest.mark.parametrize("name", ["sdfkit load", "pg_description"])
def test_postgresql_convert_writes_into_its_own_tables_whatever_they_are_named(pg_url, name):  # noqa: F811
    """A table named like the loader's scratch table or like a system
    catalog (looked up before the current schema) gets the rows, all of them
    but the repeated key's."""
    import psycopg

    table = F.table(name, [F.column("objoid", "int", nullable=False), F.column("classoid", "int"),
                           F.column("objsubid", "int"), F.column("description", "nvarchar(20)")],
                    primary_key=F.key("PK_x", "objoid"))
    rows = [{"objoid": i, "classoid": 1, "objsubid": 0, "description": f"sdfkit {v}"}
            for i, v in [(1, "a"), (2, "b"), (2, "repeated"), (3, "c")]]
    warnings = []
    done = P.convert(F.FakeDb([table], {name: rows}), pg_url, [name], warn=warnings.append)
    assert [n for _, n in done] == [3]
    assert f"table {name}: 1 row(s) break its NOT NULL, PRIMARY KEY or UNIQUE constraints and are left out" \
        in warnings
    with psycopg.connect(pg_url) as conn:
        assert conn.execute(f'SELECT description FROM public."{name}" ORDER BY objoid').fetchall() == [
            ("sdfkit a",), ("sdfkit b",), ("sdfkit c",)]
        assert conn.execute("SELECT count(*) FROM pg_catalog.pg_description "
                            "WHERE description LIKE 'sdfkit %'").fetchone() == (0,)


def test_postgresql_convert_names_tables_with_their_schema_everywhere(pg_url):  # noqa: F811
    """Tables named like system catalogs get their keys, indexes, foreign keys
    and identity, are found to exist and are dropped with --force, in the
    connection's current schema."""
    import psycopg

    pg_class = F.table("pg_class", [F.column("oid", "int", nullable=False, identity=(1, 1)),
                                    F.column("relname", "nvarchar(20)")],
                       primary_key=F.key("PK_pg_class", "oid"), indexes=[F.index("IX_relname", "relname")])
    pg_type = F.table("pg_type", [F.column("typrelid", "int")],
                      foreign_keys=[F.foreign_key("FK_type_class", ["typrelid"], "pg_class", ["oid"])])
    db = F.FakeDb([pg_class, pg_type], {"pg_class": [{"oid": 7, "relname": "x"}], "pg_type": [{"typrelid": 7}]})
    with psycopg.connect(pg_url, autocommit=True) as conn:
        conn.execute("CREATE SCHEMA other")
    url = pg_url + "&options=-csearch_path%3Dother"
    for _ in range(2):
        P.convert(db, url, db.list_tables(), force=True)
    with pytest.raises(P.TargetExists, match="table pg_class exists"):
        P.convert(db, url, db.list_tables())
    with psycopg.connect(pg_url) as conn:
        assert conn.execute("SELECT count(*) FROM pg_tables WHERE schemaname = 'other'").fetchone() == (2,)
        assert conn.execute("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'").fetchone() == (0,)
        assert conn.execute("SELECT indexname FROM pg_indexes WHERE schemaname = 'other' AND indexname = 'IX_relname'"
                            ).fetchone() == ("IX_relname",)
        assert conn.execute("SELECT confrelid::regclass::text FROM pg_constraint WHERE conname = 'FK_type_class'"
                            ).fetchone() == ("other.pg_class",)
        assert conn.execute('INSERT INTO other.pg_class (relname) VALUES (\'y\') RETURNING oid').fetchone() == (8,)


def test_postgresql_convert_keeps_the_files_names_beside_those_postgresql_makes_up(pg_url):  # noqa: F811
    import psycopg

    orders = F.table("Orders", [F.column("id", "int", nullable=False, identity=(1, 1, 5)),
                                F.column("code", "nvarchar(10)")],
                     primary_key=F.key("PK__Orders__00000000000000AA", "id"), indexes=[F.index("Orders_pkey", "code")])
    sequence = F.table("Orders_id_seq", [F.column("x", "int")])
    db = F.FakeDb([orders, sequence], {"Orders": [{"id": 1, "code": "a"}], "Orders_id_seq": [{"x": 1}]})
    done = P.convert(db, pg_url, db.list_tables())
    assert [n for _, n in done] == [1, 1]
    with psycopg.connect(pg_url) as conn:
        assert conn.execute("SELECT indexname FROM pg_indexes WHERE tablename = 'Orders' ORDER BY 1").fetchall() == [
            ("Orders_pkey",), ("Orders_pkey_2",)]
        assert conn.execute('INSERT INTO "Orders" (code) VALUES (\'b\') RETURNING id').fetchone() == (5,)
        assert conn.execute("SELECT pg_get_serial_sequence('\"Orders\"', 'id')").fetchone() == (
            'public."Orders_id_seq_2"',)
