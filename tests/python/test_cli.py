"""The `sdfkit` command-line tool, driven in-process through sdfkit.cli.main."""

from __future__ import annotations

import base64
import csv
import decimal
import getpass
import io
import json
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from sdfkit import cli
from sdfkit import sqlite as S
from sdfkit import values as V
import sdfkit

from sdfwriter.database import Column, DatabaseBuilder

from cli_fixtures import (COLUMN_NAMES, EXPECTED_TEXT, GUID, LONG_BINARY, LONG_TEXT, PASSWORD, TRICKY_TEXT,
                          write_odd_names, write_orders, run)


class FakeTty(io.StringIO):
    def isatty(self) -> bool:
        return True


pytestmark = pytest.mark.usefixtures("no_password_sources")


def csv_rows(text):
    return list(csv.reader(io.StringIO(text, newline="")))


# -- info, tables, schema --------------------------------------------------------------------

def test_info_shows_header_facts_tables_and_row_counts(capsys, orders):
    code, out, _ = run(capsys, "info", orders)
    assert code == 0
    pages = os.path.getsize(orders) // 4096
    assert "Format:      SQL Server Compact 4.0" in out
    assert "Encryption:  none" in out
    assert f"Pages:       {pages} ({os.path.getsize(orders)} bytes)" in out
    assert "Tables:      2" in out
    assert re.search(r"^  Customers +2 rows$", out, re.M)
    assert re.search(r"^  Orders +3 rows$", out, re.M)


def test_info_without_password_shows_what_is_readable(capsys, secret, monkeypatch):
    code, out, _ = run(capsys, "info", secret)
    assert code == 0
    assert "Encryption:  AES128_SHA256" in out
    assert "password is needed" in out
    assert "Orders" not in out
    monkeypatch.setenv("SDFKIT_PASSWORD", PASSWORD)
    code, out, _ = run(capsys, "info", secret)
    assert code == 0 and re.search(r"^  Orders +3 rows$", out, re.M)


def test_info_names_an_unknown_version_by_its_number(capsys, tmp_path):
    # An unknown signature is still read when the file holds a catalog.
    db = DatabaseBuilder(version=0x12345678)
    db.add_table("T", [Column("id", "int")]).add_row([1])
    path = db.write(tmp_path / "odd-version.sdf")
    code, out, _ = run(capsys, "info", path)
    assert code == 0 and "Format:      unknown (0x12345678)" in out and "Tables:      1" in out


def test_tables_lists_names_in_order(capsys, orders):
    assert run(capsys, "tables", orders)[:2] == (0, "Customers\nOrders\n")


def test_schema_readable_and_sql(capsys, orders):
    code, out, _ = run(capsys, "schema", orders, "orders")  # table names match without case too
    assert code == 0
    assert out.splitlines()[0] == "Orders (15 columns)"
    assert re.search(r"^ +3  amount +numeric\(18,4\) +NULL$", out, re.M)
    assert re.search(r"^ +2  name +nvarchar\(50\) +NULL$", out, re.M)  # characters, not bytes

    code, out, _ = run(capsys, "schema", orders, "--sql")
    assert code == 0
    conn = sqlite3.connect(":memory:")
    conn.executescript(out)
    declared = {row[1]: row[2] for row in conn.execute('PRAGMA table_info("Orders")')}
    assert list(declared) == COLUMN_NAMES
    assert declared["id"] == "INTEGER" and declared["paid"] == "INTEGER"
    assert declared["ratio"] == "REAL" and declared["photo"] == "BLOB"
    assert declared["amount"] == "NUMERIC(18,4)" and declared["price"] == "NUMERIC(19,4)"
    assert declared["created"] == "TEXT"
    assert "-- numeric(18,4)" in out and "-- nvarchar(50)" in out


# -- export ----------------------------------------------------------------------------------

def test_export_csv_writes_every_value_exactly(capsys, orders):
    code, out, _ = run(capsys, "export", orders, "Orders", "--null", r"\N")
    assert code == 0
    header, *rows = csv_rows(out)
    assert header == COLUMN_NAMES
    assert len(rows) == 3
    for row, expected in zip(rows, EXPECTED_TEXT):
        assert dict(zip(header, row)) == {name: expected.get(name, r"\N") for name in COLUMN_NAMES}


def test_export_csv_keeps_null_apart_from_empty_text_by_default(capsys, orders):
    code, out, _ = run(capsys, "export", orders, "Orders", "--columns", "id,name,blob", "--no-header")
    assert code == 0
    lines = out.split("\r\n")
    # Row 2 is NULL (bare empty field), row 3 holds empty text and empty binary (quoted).
    assert lines[1] == "2,,"
    assert lines[2] == '3,"",""'
    # The text with a comma, quotes, a line break and a NUL reads back unchanged.
    assert csv_rows(out)[0][1] == TRICKY_TEXT


def test_export_columns_limit_and_no_header(capsys, orders):
    code, out, _ = run(capsys, "export", orders, "Orders", "--columns", "big, id", "--limit", "1", "--no-header")
    assert (code, out) == (0, f"{-(2 ** 63)},1\r\n")


def test_export_jsonl_and_json(capsys, orders):
    code, out, _ = run(capsys, "export", orders, "Orders", "--format", "jsonl")
    assert code == 0
    rows = [json.loads(line) for line in out.splitlines()]
    first = rows[0]
    assert first["id"] == 1 and first["big"] == -(2 ** 63) and first["small"] == 255
    assert first["name"] == TRICKY_TEXT and first["notes"] == LONG_TEXT
    assert first["amount"] == "-12345678901234.5678" and first["price"] == "1234.5678"
    assert first["created"] == "2024-05-01T13:45:00.250"
    assert first["guid"] == str(GUID)
    assert first["paid"] is True and first["ratio"] == 0.1
    assert base64.b64decode(first["photo"]) == LONG_BINARY and first["code"] == "AAECAw=="
    assert rows[1] == {name: (2 if name == "id" else None) for name in COLUMN_NAMES}
    assert rows[2]["name"] == "" and rows[2]["blob"] == "" and rows[2]["paid"] is False

    code, out, _ = run(capsys, "export", orders, "Orders", "--format", "json")
    assert code == 0 and json.loads(out) == rows


def test_export_sql_rebuilds_the_table_like_convert(capsys, orders, tmp_path):
    code, script, _ = run(capsys, "export", orders, "Orders", "--format", "sql")
    assert code == 0
    from_script = sqlite3.connect(":memory:")
    from_script.executescript(script)
    out = tmp_path / "orders.sqlite"
    assert run(capsys, "convert", orders, out)[0] == 0
    converted = sqlite3.connect(out)
    query = 'SELECT * FROM "Orders" ORDER BY id'
    # The script keeps decimals as exact text; convert stores the same values as numbers where
    # a number holds them exactly.
    numeric = [COLUMN_NAMES.index("amount"), COLUMN_NAMES.index("price")]

    def same_decimals(rows):
        return [[decimal.Decimal(str(v)) if i in numeric and v is not None else v for i, v in enumerate(row)]
                for row in rows]

    assert same_decimals(from_script.execute(query)) == same_decimals(converted.execute(query))


@pytest.mark.skipif(shutil.which("sqlite3") is None, reason="needs the sqlite3 shell")
def test_export_sql_script_keeps_carriage_returns_through_the_sqlite3_shell(capsys, tmp_path):
    # The shell drops a CR that ends a line it reads, so CRLF text written raw
    # into the script came back as LF.
    texts = ["Gardens\r\n12 Brewery", "a\rb", "\r", "end\r", "\r\n", "it's\r\n\0x"]
    builder = DatabaseBuilder()
    table = builder.add_table("T", [Column("id", "int"), Column("t", "ntext")])
    for i, text in enumerate(texts):
        table.add_row({"id": i, "t": text})
    source = tmp_path / "cr.sdf"
    builder.write(source)
    code, script, _ = run(capsys, "export", source, "T", "--format", "sql")
    assert code == 0
    target = tmp_path / "cr.sqlite"
    subprocess.run(["sqlite3", str(target)], input=script.encode("utf-8"), check=True)
    with sqlite3.connect(target) as conn:
        assert [r[0] for r in conn.execute('SELECT t FROM "T" ORDER BY id')] == texts


@pytest.mark.skipif(shutil.which("sqlite3") is None, reason="needs the sqlite3 shell")
@pytest.mark.parametrize("name, written", [("sqlite_sequence", "_sqlite_sequence"), ("SQLITE_x", "_SQLITE_x"),
                                           ("sqlite", "sqlite")])
def test_export_sql_script_of_a_table_named_like_sqlite_own_tables_runs(capsys, tmp_path, name, written):
    builder = DatabaseBuilder()
    builder.add_table(name, [Column("id", "int")]).add_row({"id": 7})
    source = builder.write(tmp_path / "named.sdf")
    code, script, _ = run(capsys, "export", source, name, "--format", "sql")
    assert code == 0
    target = tmp_path / "named.sqlite"
    subprocess.run(["sqlite3", str(target)], input=script.encode("utf-8"), check=True)
    with sqlite3.connect(target) as conn:
        assert conn.execute(f'SELECT id FROM "{written}"').fetchall() == [(7,)]


def test_export_all_into_directory_keeps_hostile_names_inside(capsys, tmp_path):
    source = write_odd_names(tmp_path / "odd.sdf")
    out_dir = tmp_path / "out" / "csv"
    code, _, err = run(capsys, "export", source, "--all", "-o", out_dir)
    assert code == 0
    assert "exported 5 tables, 5 rows" in err
    files = sorted(p.name for p in out_dir.iterdir())
    assert files == sorted(["_escape.csv", "a_b.csv", "we_ird_name.csv", "Data.csv", "data-2.csv"])
    assert not (tmp_path / "out" / "escape.csv").exists() and not (tmp_path / "escape.csv").exists()
    assert csv_rows((out_dir / "_escape.csv").read_text(encoding="utf-8"))[1] == ["1", "2", "../escape"]
    assert csv_rows((out_dir / "data-2.csv").read_text(encoding="utf-8"))[1] == ["1", "2", "data"]

    (out_dir / "Data.csv").write_text("keep me")
    code, _, err = run(capsys, "export", source, "--all", "-o", out_dir)
    assert code == cli.EXIT_OUTPUT and "--force" in err
    assert (out_dir / "Data.csv").read_text() == "keep me"
    assert run(capsys, "export", source, "--all", "-o", out_dir, "--force", "-q")[0] == 0
    assert (out_dir / "Data.csv").read_text(encoding="utf-8").startswith("id,ID,")


# -- convert ---------------------------------------------------------------------------------

def test_convert_round_trip_reads_back_every_type(capsys, orders, tmp_path):
    out = tmp_path / "orders.sqlite"
    code, _, err = run(capsys, "convert", orders, out)
    assert code == 0 and "converted 2 tables, 5 rows" in err
    conn = sqlite3.connect(out)
    conn.row_factory = sqlite3.Row
    rows = [dict(r) for r in conn.execute('SELECT * FROM "Orders" ORDER BY id')]
    assert rows[0] == {
        "id": 1, "name": TRICKY_TEXT, "amount": "-12345678901234.5678", "price": 1234.5678,
        "created": "2024-05-01 13:45:00.250", "guid": str(GUID), "paid": 1, "ratio": 0.1,
        "code": b"\x00\x01\x02\x03", "blob": b"\xde\xad\xbe\xef", "notes": LONG_TEXT, "photo": LONG_BINARY,
        "small": 255, "short": -32768, "big": -(2 ** 63),
    }
    assert rows[1] == {name: (2 if name == "id" else None) for name in COLUMN_NAMES}
    assert rows[2]["name"] == "" and rows[2]["blob"] == b"" and rows[2]["big"] == 2 ** 63 - 1
    assert rows[2]["created"] == "1753-01-01 00:00:00" and rows[2]["amount"] == 0 and rows[2]["price"] == -0.0001
    # Decimals are numbers where a number holds them exactly, else text (18 digits: more than a
    # double holds); SQLite's date functions understand the datetimes.
    assert [tuple(r) for r in conn.execute(
        'SELECT typeof(amount), typeof(price), date(created) FROM "Orders" ORDER BY id')] == [("text", "real", "2024-05-01"), ("null", "null", None),
                                         ("integer", "real", "1753-01-01")]
    assert [tuple(r) for r in conn.execute('SELECT * FROM "Customers"')] == [(10, "Zoë"), (11, "Bob")]


def test_convert_refuses_to_overwrite_without_force(capsys, orders, tmp_path):
    out = tmp_path / "existing.sqlite"
    out.write_bytes(b"precious")
    code, _, err = run(capsys, "convert", orders, out)
    assert code == cli.EXIT_OUTPUT and "--force" in err
    assert out.read_bytes() == b"precious"
    assert run(capsys, "convert", orders, out, "--force")[0] == 0
    assert sqlite3.connect(out).execute('SELECT count(*) FROM "Orders"').fetchone() == (3,)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["existing.sqlite", "orders.sdf"]


def test_convert_gives_clashing_names_distinct_sqlite_names(capsys, tmp_path):
    source = write_odd_names(tmp_path / "odd.sdf")
    out = tmp_path / "odd.sqlite"
    code, _, err = run(capsys, "convert", source, out)
    assert code == 0
    assert "'data' is named 'data_2'" in err and "'ID' is named 'ID_2'" in err
    conn = sqlite3.connect(out)
    tables = sorted(r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'"))
    assert tables == sorted(["../escape", "a/b", 'we"ird name', "Data", "data_2"])
    assert conn.execute('SELECT "id", "ID_2", "q""t" FROM "data_2"').fetchall() == [(1, 2, "data")]


def test_convert_to_parquet(capsys, orders, tmp_path):
    pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    out = tmp_path / "parquet"
    assert run(capsys, "convert", orders, out, "--format", "parquet")[0] == 0
    assert sorted(p.name for p in out.iterdir()) == ["Customers.parquet", "Orders.parquet"]
    table = pq.read_table(out / "Orders.parquet")
    rows = table.to_pylist()
    assert [r["id"] for r in rows] == [1, 2, 3]
    assert str(rows[0]["amount"]) == "-12345678901234.5678"
    assert rows[0]["photo"] == LONG_BINARY and rows[1]["created"] is None
    assert run(capsys, "convert", orders, out, "--format", "parquet")[0] == cli.EXIT_OUTPUT


@pytest.mark.parametrize("missing", ["pyarrow", "numpy"])
@pytest.mark.parametrize("several", [False, True])
def test_parquet_without_pyarrow_is_exit_1(capsys, orders, tmp_path, monkeypatch, missing, several):
    inputs = [orders]
    if several:  # the path of several inputs, checked before any worker starts
        inputs.append(shutil.copy(orders, tmp_path / "second.sdf"))
    monkeypatch.setitem(sys.modules, missing, None)  # makes `import pyarrow` (or numpy) fail
    code, _, err = run(capsys, "convert", *inputs, tmp_path / "pq", "--format", "parquet")
    assert code == cli.EXIT_FAILURE and cli.PARQUET_NEEDS in err
    assert not (tmp_path / "pq").exists()


# -- query -----------------------------------------------------------------------------------

def test_query_output_formats(capsys, orders):
    sql = 'SELECT id, name FROM customers ORDER BY id'
    code, out, _ = run(capsys, "query", orders, sql)
    assert (code, out) == (0, "id  name\n--  ----\n10  Zoë\n11  Bob\n(2 rows)\n")
    code, out, _ = run(capsys, "query", orders, sql, "--format", "csv")
    assert (code, out) == (0, "id,name\r\n10,Zoë\r\n11,Bob\r\n")
    code, out, _ = run(capsys, "query", orders, sql, "--format", "jsonl")
    assert (code, out) == (0, '{"id": 10, "name": "Zoë"}\n{"id": 11, "name": "Bob"}\n')


def test_query_table_aligns_wide_characters(capsys, orders):
    code, out, _ = run(capsys, "query", orders, "SELECT '山田' AS n, 1 AS k UNION ALL SELECT 'ab', 22")
    assert (code, out) == (0, "n     k\n----  --\n山田   1\nab    22\n(2 rows)\n")


def test_query_loads_only_the_tables_it_reads(orders):
    with sdfkit.open(orders) as db:
        names, rows, loaded = S.run_query(db, "SELECT count(*) AS n FROM Customers -- Orders")
        assert (names, list(rows), loaded) == (["n"], [(2,)], ["Customers"])
        _, rows, loaded = S.run_query(db, "SELECT sum(small) FROM Orders WHERE paid = 1")
        assert (list(rows), loaded) == ([(255,)], ["Orders"])


def test_query_takes_quoted_odd_table_names(capsys, tmp_path):
    source = write_odd_names(tmp_path / "odd.sdf")
    code, out, _ = run(capsys, "query", source, 'SELECT "q""t" FROM "we""ird name"', "-f", "csv")
    assert (code, out) == (0, '"q""t"\r\n"we""ird name"\r\n')


# -- passwords -------------------------------------------------------------------------------

@pytest.mark.parametrize("command", ["tables", "convert of several inputs"])
@pytest.mark.parametrize("route", ["file", "stdin-file", "env", "prompt"])
def test_password_routes(capsys, orders, secret, tmp_path, monkeypatch, route, command):
    argv = ["tables", secret] if command == "tables" else ["convert", orders, secret, tmp_path / "out", "-q", "-j", "1"]
    prompts = []
    if route == "file":
        (tmp_path / "pw").write_text(PASSWORD + "\n")
        argv += ["--password-file", tmp_path / "pw"]
    elif route == "stdin-file":
        monkeypatch.setattr(sys, "stdin", io.StringIO(PASSWORD + "\r\n"))
        argv += ["--password-file", "-"]
    elif route == "env":
        monkeypatch.setenv("SDFKIT_PASSWORD", PASSWORD)
    else:
        monkeypatch.setattr(sys, "stdin", FakeTty(""))
        monkeypatch.setattr(getpass, "getpass", lambda prompt: prompts.append(prompt) or PASSWORD)
    assert run(capsys, *argv)[:2] == (0, "Customers\nOrders\n" if command == "tables" else "")
    assert len(prompts) == (1 if route == "prompt" else 0)
    if command != "tables":
        assert sorted(os.listdir(tmp_path / "out")) == ["orders.sqlite", "secret.sqlite"]


def test_password_file_wins_over_environment(capsys, secret, tmp_path, monkeypatch):
    (tmp_path / "pw").write_text(PASSWORD)
    monkeypatch.setenv("SDFKIT_PASSWORD", "wrong one")
    assert run(capsys, "tables", secret, "--password-file", tmp_path / "pw")[0] == 0


def test_wrong_password_is_exit_4_and_never_shown(capsys, secret, tmp_path, monkeypatch):
    monkeypatch.setenv("SDFKIT_PASSWORD", "hunter2-wrong")
    code, out, err = run(capsys, "export", secret, "Orders")
    assert code == cli.EXIT_PASSWORD
    assert err.count("\n") == 1 and "wrong password" in err
    assert "hunter2-wrong" not in err + out


def test_missing_password_without_terminal_is_exit_4(capsys, secret):
    code, _, err = run(capsys, "tables", secret)
    assert code == cli.EXIT_PASSWORD
    assert "--password-file" in err and "SDFKIT_PASSWORD" in err


# -- errors ----------------------------------------------------------------------------------

@pytest.fixture
def short_file(tmp_path):
    path = tmp_path / "short.sdf"
    path.write_bytes(b"\0" * 100)
    return str(path)


@pytest.fixture
def rc4_file(tmp_path, monkeypatch):
    path = write_orders(tmp_path / "rc4.sdf")
    data = bytearray(path.read_bytes())
    struct.pack_into("<I", data, 184, 1)  # an encryption mode sdfkit cannot decrypt
    path.write_bytes(bytes(data))
    monkeypatch.setenv("SDFKIT_PASSWORD", "anything")
    return str(path)


@pytest.mark.parametrize("argv, code", [
    (["tables", "{missing}"], cli.EXIT_BAD_FILE),
    (["tables", "{tmp}/password.sdf"], cli.EXIT_BAD_FILE),  # a missing file, whatever its name says
    (["info", "{short}"], cli.EXIT_BAD_FILE),
    (["tables", "{rc4}"], cli.EXIT_BAD_FILE),
    (["schema", "{orders}", "NoSuch"], cli.EXIT_NO_TABLE),
    (["export", "{orders}", "Orders", "NoSuch", "-o", "{tmp}/x"], cli.EXIT_NO_TABLE),
    (["query", "{orders}", "SELECT * FROM NoSuch"], cli.EXIT_NO_TABLE),
    (["export", "{orders}", "Orders", "--columns", "id,nope"], cli.EXIT_USAGE),
    (["export", "{orders}", "Orders", "--limit", "-1"], cli.EXIT_USAGE),
    (["export", "{orders}"], cli.EXIT_USAGE),
    (["export", "{orders}", "--all"], cli.EXIT_USAGE),
    (["export", "{orders}", "Orders", "--format", "json", "--null", "x"], cli.EXIT_USAGE),
    (["export", "{orders}", "Orders", "--null", "\udcff"], cli.EXIT_USAGE),  # a byte not UTF-8 in the argument
    (["query", "{orders}", "DELETE FROM Orders"], cli.EXIT_USAGE),
    (["query", "{orders}", "ATTACH DATABASE '{tmp}/y.db' AS y"], cli.EXIT_USAGE),
    (["query", "{orders}", "SELEC 1"], cli.EXIT_USAGE),
    (["query", "{orders}", "SELECT '\udcff'"], cli.EXIT_USAGE),  # the same in the statement
    (["frobnicate", "{orders}"], cli.EXIT_USAGE),
    (["convert", "{orders}", "{tmp}/no/such/dir/out.sqlite"], cli.EXIT_OUTPUT),
])
def test_error_exit_codes(capsys, tmp_path, orders, short_file, rc4_file, argv, code):
    names = dict(missing=tmp_path / "missing.sdf", short=short_file, rc4=rc4_file, orders=orders, tmp=tmp_path)
    got, out, err = run(capsys, *[a.format(**names) for a in argv])
    assert got == code
    assert err.strip() and out == ""
    last = err.rstrip("\n").splitlines()[-1]
    assert last.startswith("sdfkit") and "error:" in last
    assert not list(tmp_path.glob("*.db")) and not (tmp_path / "x").exists()


@pytest.fixture(scope="module")
def wide_value_late(tmp_path_factory):
    """A file whose one-pass query prints the scan's first batch (65,536
    rows) before it meets, in the last row, a numeric wider than its column."""
    pytest.importorskip("pyarrow")
    if not hasattr(sdfkit.SqlceDatabase, "query_scans"):
        pytest.skip("built without the SQLite library")
    from test_query_scans import _wide_value_table

    return str(_wide_value_table(tmp_path_factory.mktemp("wide"), 65_540))


@pytest.mark.parametrize("fmt", ["table", "csv", "jsonl"])
def test_query_meeting_a_damaged_value_after_printing_rows_is_a_file_error(capsys, wide_value_late, fmt):
    path = wide_value_late
    code, out, err = run(capsys, "query", path, "SELECT id FROM T WHERE d > 1", "--format", fmt)
    assert code == cli.EXIT_BAD_FILE
    assert out  # rows were printed before the value was met
    assert err.splitlines()[-1] == (f"sdfkit: error: cannot read {path}: "
                                    "a value of column d does not fit decimal128(4, 2)")


def test_help_documents_exit_codes_and_password_routes(capsys):
    code, out, _ = run(capsys, "--help")
    assert code == 0
    for text in ("exit codes:", "4  password missing or wrong", "5  no such table", "SDFKIT_PASSWORD",
                 "--password-file"):
        assert text in out


# -- progress --------------------------------------------------------------------------------

@pytest.mark.parametrize("quiet", [False, True])
def test_progress_on_terminal_unless_quiet(capsys, orders, tmp_path, monkeypatch, quiet):
    terminal = FakeTty()
    monkeypatch.setattr(sys, "stderr", terminal)
    argv = ["export", orders, "--all", "-o", tmp_path / "out"] + (["-q"] if quiet else [])
    assert cli.main([str(a) for a in argv]) == 0
    shown = terminal.getvalue()
    if quiet:
        assert shown == ""
    else:
        assert "Orders" in shown and "rows" in shown and "exported 2 tables" in shown


# -- real files ------------------------------------------------------------------------------

def test_real_files_convert_with_every_row(capsys, realdata_dir, tmp_path, monkeypatch):
    with open(realdata_dir / "MANIFEST.tsv", encoding="utf-8") as f:
        entries = list(csv.DictReader(f, delimiter="\t"))
    for entry in entries:
        path = realdata_dir / entry["file"]
        password = None if entry["password"] == "-" else entry["password"]
        if password:
            monkeypatch.setenv("SDFKIT_PASSWORD", password)
        else:
            monkeypatch.delenv("SDFKIT_PASSWORD", raising=False)
        with sdfkit.open(path, password) as db:
            tables = db.list_tables()
            expected = {name: db.count(t) for t, name in zip(tables, S.unique_names(tables, "table"))}
        out = tmp_path / (entry["file"] + ".sqlite")
        code, _, err = run(capsys, "convert", path, out, "-q")
        assert (code, err) == (0, ""), entry["file"]
        conn = sqlite3.connect(out)
        got = {name: conn.execute(f"SELECT count(*) FROM {V.quote_identifier(name)}").fetchone()[0]
               for name in expected}
        conn.close()
        assert got == expected, entry["file"]


# -- as a separate process -------------------------------------------------------------------

def test_module_entry_point_runs_as_a_process(orders, tmp_path):
    out = tmp_path / "via-process.sqlite"
    done = subprocess.run([sys.executable, "-m", "sdfkit", "convert", orders, str(out), "-q"],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert sqlite3.connect(out).execute('SELECT count(*) FROM "Orders"').fetchone() == (3,)

    done = subprocess.run([sys.executable, "-m", "sdfkit", "export", orders, "NoSuch"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == cli.EXIT_NO_TABLE
    assert done.stderr == "sdfkit: error: no such table: NoSuch\n"


def test_console_script_is_installed():
    script = Path(sys.executable).with_name("sdfkit")
    if not script.exists():
        pytest.skip("sdfkit console script not installed next to this interpreter")
    done = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout.strip() == f"sdfkit {sdfkit.__version__}"
