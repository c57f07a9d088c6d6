"""The pure-Python package: open, file_info, to_dataframe, to_arrow and value forms."""

from __future__ import annotations

import datetime as dt
import io
import math
import random
import struct
import sys
from decimal import Decimal
from pathlib import Path

import pytest

import sdfkit
from sdfkit import export as E
from sdfkit import values as V
from sdfwriter.database import Column, DatabaseBuilder

from cli_fixtures import COLUMN_NAMES, GUID, LONG_BINARY, LONG_TEXT, PASSWORD, write_orders


@pytest.fixture
def orders_path(tmp_path):
    return write_orders(tmp_path / "orders.sdf")


@pytest.fixture
def encrypted_path(tmp_path):
    return write_orders(tmp_path / "secret.sdf", password=PASSWORD)


# -- open ------------------------------------------------------------------------------------

def test_open_reads_tables_and_closes_at_end_of_with_block(orders_path):
    with sdfkit.open(orders_path) as db:  # a pathlib.Path is accepted
        assert db.list_tables() == ["Customers", "Orders"]
        assert db.count("Orders") == 3
        assert not db.closed
    assert db.closed
    with pytest.raises(ValueError, match="database is closed"):
        db.list_tables()
    db.close()  # closing twice is fine
    assert db.closed


def test_open_encrypted_file_needs_the_right_password(encrypted_path):
    with sdfkit.open(str(encrypted_path), PASSWORD) as db:
        assert [r["id"] for r in db.read_table("Orders")] == [1, 2, 3]
    with pytest.raises(sdfkit.InvalidPasswordError):
        sdfkit.open(encrypted_path, "not it")
    with pytest.raises(RuntimeError, match="password required"):
        sdfkit.open(encrypted_path)


# -- file_info -------------------------------------------------------------------------------

@pytest.mark.parametrize("number, text", [
    (0x00357B9D, "3.5"),
    (0x00357DD9, "3.5"),
    (0x003D0900, "4.0"),
    (0x12345678, "0x12345678"),
])
def test_file_info_names_the_format_version(tmp_path, number, text):
    path = tmp_path / "v.sdf"
    DatabaseBuilder(version=number).write(path)
    info = sdfkit.file_info(path)
    assert info.version == text
    assert info.version_number == number


def test_file_info_of_encrypted_file_needs_no_password(encrypted_path):
    info = sdfkit.file_info(encrypted_path)
    assert info.encrypted
    assert info.encryption == sdfkit.EncryptionMode.AES128_SHA256
    size = encrypted_path.stat().st_size
    assert info.size == size
    assert info.page_count == size // 4096 and info.page_count > 1
    assert info.version == "4.0"


def test_file_info_counts_whole_pages_only(orders_path):
    with open(orders_path, "ab") as f:
        f.write(b"\0" * 100)  # a torn last page does not count
    info = sdfkit.file_info(orders_path)
    assert not info.encrypted
    assert info.encryption == sdfkit.EncryptionMode.NONE
    assert info.page_count == (info.size - 100) // 4096


def test_file_info_of_missing_file_raises(tmp_path):
    with pytest.raises(RuntimeError, match="cannot open file"):
        sdfkit.file_info(tmp_path / "nope.sdf")


# -- value forms -----------------------------------------------------------------------------

def test_money_floats_map_back_to_the_exact_stored_amount():
    rng = random.Random(7)
    limit = 2 ** 38 * 10000  # counts whose amount stays below 2**38
    quick = 2 ** 37 * 10000  # below this amount the float product is rounded directly
    edges = [0, 1, -1, 9999, limit - 1, -(limit - 1), quick - 1, quick, quick + 1, -(quick - 1), -quick, -(quick + 1)]
    counts = edges + [rng.randrange(-limit + 1, limit) for _ in range(4000)] + [rng.randrange(-10 ** 9, 10 ** 9) for _ in range(2000)]
    for count in counts:
        stored = Decimal(count) / 10000
        assert V.money_to_decimal(count / 10000) == stored, count
        assert V.decimal_text(V.money_to_decimal(count / 10000)) == format(stored.quantize(Decimal("0.0001")), "f")


@pytest.mark.parametrize("value, text", [
    (Decimal((0, (0,), -10)), "0.0000000000"),      # no exponent form
    (Decimal((1, (1, 0, 0), -2)), "-1.00"),
    (Decimal((0, (1,), -8)), "0.00000001"),
    (dt.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05"),
    (dt.datetime(2024, 1, 2, 3, 4, 5, 999000), "2024-01-02T03:04:05.999"),
    (float("inf"), "inf"),
    (1e-7, "1e-07"),
    (b"\x00\xff", "00ff"),
    (True, "true"),
])
def test_text_forms(value, text):
    assert V.to_text(value) == text


@pytest.mark.parametrize("reader, finish", [
    (V.text_reader, V.to_text), (V.json_reader, V.to_json), (V.sqlite_reader, V.to_sqlite),
])
def test_column_readers_give_the_general_form_of_every_cell(orders_path, reader, finish):
    sample = Path(__file__).resolve().parents[2] / "examples" / "sample.sdf"
    checked = 0
    for path in (orders_path, sample):
        with sdfkit.open(path) as db:
            for table in db.list_tables():
                columns = db.table_schema(table)
                general, direct = V.row_reader(columns), reader(columns)
                for row in db.iterate_table(table):
                    expected = [finish(v) for v in general(row)]
                    got = direct(row)
                    # Equal and of the same types (1 == 1.0 == True would hide a wrong form).
                    assert got == expected and list(map(type, got)) == list(map(type, expected)), (path, table, row)
                    checked += 1
    assert checked > 10


# Rows the quick path writes as they are, and rows it must hand to the quoting.
@pytest.mark.parametrize("null, texts, line", [
    ("", ["1", "abc", "2024-01-02T03:04:05"], "1,abc,2024-01-02T03:04:05"),
    ("", ["a,b", "c"], '"a,b",c'),
    ("", ["a", 'say "hi"'], 'a,"say ""hi"""'),
    ("", ["a", "two\nlines"], 'a,"two\nlines"'),
    ("", ["a", "cr\r"], 'a,"cr\r"'),
    ("", ["a", ""], 'a,""'),
    ("", ["a", None], "a,"),
    ("NULL", ["a", None], "a,NULL"),
    ("NULL", ["a", "NULL"], 'a,"NULL"'),
    ("NULL", ["a", ""], 'a,""'),
    ("", ["only"], "only"),
    ("", [","], '","'),
])
def test_csv_rows_are_quoted_only_where_needed(null, texts, line):
    out = io.StringIO()
    E.CsvWriter(out, null).write_row(texts)
    assert out.getvalue() == line + "\r\n"


def test_reals_print_as_the_shortest_text_of_their_4_byte_value():
    single = struct.unpack("<f", struct.pack("<f", 0.45))[0]
    assert single != 0.45 and V.single_to_float(single) == 0.45
    assert V.single_to_float(3.4028234663852886e38) == 3.4028235e38
    for not_single in (0.1, float(2 ** 24 + 1), 1e300):  # doubles a real cell cannot hold stay as they are
        assert V.single_to_float(not_single) == not_single
    rng = random.Random(3)
    for _ in range(3000):
        bits = struct.pack("<I", rng.getrandbits(32))
        value = struct.unpack("<f", bits)[0]
        if math.isfinite(value):
            assert struct.pack("<f", V.single_to_float(value)) == bits


def test_real_columns_keep_their_single_precision(tmp_path):
    db = DatabaseBuilder(engine=True)
    t = db.add_table("T", [Column("r", "real"), Column("f", "float")])
    t.add_row({"r": 0.45, "f": 0.45})
    t.add_row({})
    path = db.write(tmp_path / "real.sdf")
    with sdfkit.open(path) as sdf:
        assert [V.column_kind(c) for c in sdf.table_schema("T")] == [V.REAL, V.FLOAT]
        read = V.row_reader(sdf.table_schema("T"))
        assert [read(r) for r in sdf.read_table("T")] == [[0.45, 0.45], [None, None]]
        try:
            import pyarrow as pa
        except ImportError:
            return
        table = sdfkit.to_arrow(sdf, "T")
        assert table.schema.field("r").type == pa.float32()
        assert table.column("r").to_pylist()[0] == struct.unpack("<f", struct.pack("<f", 0.45))[0]


def test_sql_literals_survive_sqlite():
    import sqlite3

    values = ["it's", "a\0b", "\0", "", b"\x00\x01", 2 ** 63 - 1, -0.5, float("inf"), None, "\ud800x"]
    conn = sqlite3.connect(":memory:")
    got = conn.execute("SELECT " + ", ".join(V.sql_literal(V.to_sqlite(v)) for v in values)).fetchone()
    assert list(got) == ["it's", "a\0b", "\0", "", b"\x00\x01", 2 ** 63 - 1, -0.5, float("inf"), None, "\ufffdx"]


# -- frames ----------------------------------------------------------------------------------

def test_to_dataframe_types_follow_the_schema(orders_path):
    pd = pytest.importorskip("pandas")
    with sdfkit.open(orders_path) as db:
        frame = sdfkit.to_dataframe(db, "Orders")
    assert list(frame.columns) == COLUMN_NAMES
    dtypes = {name: str(t) for name, t in frame.dtypes.items()}
    assert dtypes["id"] == "Int32"
    assert dtypes["small"] == "UInt8"
    assert dtypes["short"] == "Int16"
    assert dtypes["big"] == "Int64"
    assert dtypes["paid"] == "boolean"
    assert dtypes["ratio"] == "float64"
    assert dtypes["created"] == "datetime64[ms]"
    assert dtypes["name"] == "string" and dtypes["guid"] == "string"
    assert dtypes["amount"] == "object" and dtypes["photo"] == "object"

    first, second = frame.iloc[0], frame.iloc[1]
    assert first["amount"] == Decimal("-12345678901234.5678")
    assert str(first["amount"]) == "-12345678901234.5678"
    assert first["price"] == Decimal("1234.5678")
    assert first["created"] == pd.Timestamp("2024-05-01 13:45:00.250")
    assert first["guid"] == str(GUID)
    assert first["notes"] == LONG_TEXT and first["photo"] == LONG_BINARY
    assert first["big"] == -(2 ** 63)
    assert bool(first["paid"]) is True
    # NULLs are missing values of the column's type, not zeros or empty text.
    assert second[["name", "amount", "created", "paid", "big", "small"]].isna().all()
    assert frame.iloc[2]["name"] == "" and frame.iloc[2]["blob"] == b""


def test_to_dataframe_columns_and_limit(orders_path):
    pytest.importorskip("pandas")
    with sdfkit.open(orders_path) as db:
        frame = sdfkit.to_dataframe(db, "Orders", columns=["big", "id"], limit=2)
        assert list(frame.columns) == ["big", "id"]
        assert list(frame["id"]) == [1, 2]
        with pytest.raises(ValueError, match=r"^columns\[0\] is not a column of table Orders$"):
            sdfkit.to_dataframe(db, "Orders", columns=["nope"])


def test_to_arrow_types_and_exact_values(orders_path):
    pa = pytest.importorskip("pyarrow")
    with sdfkit.open(orders_path) as db:
        table = sdfkit.to_arrow(db, "Orders")
    types = {f.name: f.type for f in table.schema}
    assert types["amount"] == pa.decimal128(18, 4)
    assert types["price"] == pa.decimal128(19, 4)
    assert types["created"] == pa.timestamp("ms")
    assert types["small"] == pa.uint8() and types["short"] == pa.int16()
    assert types["id"] == pa.int32() and types["big"] == pa.int64()
    assert types["paid"] == pa.bool_() and types["ratio"] == pa.float64()
    assert types["photo"] == pa.large_binary() and types["notes"] == pa.large_string()
    assert types["guid"] == pa.uuid()
    rows = table.to_pylist()
    assert [r["id"] for r in rows] == [1, 2, 3]
    assert rows[0]["amount"] == Decimal("-12345678901234.5678")
    assert rows[0]["created"] == dt.datetime(2024, 5, 1, 13, 45, 0, 250000)
    assert rows[0]["photo"] == LONG_BINARY and rows[0]["notes"] == LONG_TEXT
    assert rows[1]["amount"] is None and rows[1]["paid"] is None
    assert rows[2]["price"] == Decimal("-0.0001")


def test_decimal_wider_than_arrow_keeps_exact_text(tmp_path):
    pa = pytest.importorskip("pyarrow")
    db = DatabaseBuilder()
    t = db.add_table("T", [Column("d", "numeric", precision=4, scale=2)])
    t.add_row({"d": Decimal("12345.67")})  # more digits than the column declares
    path = db.write(tmp_path / "wide.sdf")
    with sdfkit.open(path) as sdf:
        table = sdfkit.to_arrow(sdf, "T")
    assert table.schema.field("d").type == pa.string()
    assert table.column("d").to_pylist() == ["12345.67"]


@pytest.mark.parametrize("func, module, extra", [
    (sdfkit.to_dataframe, "pandas", "pandas"),
    (sdfkit.to_arrow, "pyarrow", "arrow"),
])
def test_missing_optional_package_says_how_to_install_it(orders_path, monkeypatch, func, module, extra):
    monkeypatch.setitem(sys.modules, module, None)  # makes `import module` fail
    with sdfkit.open(orders_path) as db:
        with pytest.raises(ImportError, match=rf"pip install 'sdfkit\[{extra}\]'"):
            func(db, "Orders")

