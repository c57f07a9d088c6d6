"""SqlceDatabase.scan: tables as Arrow record batches, checked value by value
against read_table on the sample files and on writer-made tables of every
column type, plus batching, column subsets, errors and the stream's life."""

import csv
import datetime as dt
import decimal
import gc
import re
import struct
import threading
import uuid

import pytest

import _sdfkit
from sdfwriter.database import Column, DatabaseBuilder
from sdfwriter.rows import Raw

pa = pytest.importorskip("pyarrow")


def read_scan(db, table, columns=None, batch_rows=65536):
    return pa.RecordBatchReader.from_stream(db.scan(table, columns, batch_rows)).read_all()


def expected_value(value, column):
    """The Arrow form of a read_table value (its Python value, as pyarrow gives it back)."""
    if isinstance(value, _sdfkit.LazyLob):
        value = value.read()
    if isinstance(value, str):
        # Arrow text is valid UTF-8: each lone surrogate becomes U+FFFD (a
        # valid pair is already one character in Python).
        return LONE_SURROGATE.sub("\ufffd", value)
    return value  # money is compared as a float: read_table's money is one


LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def assert_same_rows(db, table, arrow_table):
    schema = {c.name: c for c in db.table_schema(table)}
    reference = db.read_table(table)
    assert arrow_table.num_rows == len(reference)
    got = arrow_table.to_pylist()
    for want_row, got_row in zip(reference, got):
        assert list(got_row) == list(arrow_table.column_names)
        for name, value in got_row.items():
            want = expected_value(want_row[name], schema[name])
            if schema[name].type_name == "money" and want is not None:
                assert isinstance(value, decimal.Decimal) and float(value) == want, name
            else:
                assert value == want, (table, name)
                assert (value is None) == (want is None)


def _passwords(realdata_dir):
    with open(realdata_dir / "MANIFEST.tsv", newline="") as f:
        return {row["file"]: row["password"] for row in csv.DictReader(f, delimiter="\t")}


def _open_sample(realdata_dir, name, password):
    path = str(realdata_dir / name)
    return _sdfkit.SqlceDatabase(path) if password == "-" else _sdfkit.SqlceDatabase(path, password)


def test_every_sample_table_scans_as_read_table_reads_it(realdata_dir):
    checked = 0
    for name, password in sorted(_passwords(realdata_dir).items()):
        with _open_sample(realdata_dir, name, password) as db:
            for table in db.list_tables():
                assert_same_rows(db, table, read_scan(db, table))
                # Odd batches give the same rows.
                assert read_scan(db, table, batch_rows=7).equals(read_scan(db, table))
                checked += 1
    assert checked > 0


# -- every column type -------------------------------------------------------------------------

GUID = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")
LONG_TEXT = "Ünïcödé text, " * 700       # spread over LOB pages
LONG_BYTES = bytes(range(256)) * 40


def all_types_columns():
    return [
        Column("ti", "tinyint"), Column("si", "smallint"), Column("i", "int"), Column("bi", "bigint"),
        Column("b", "bit"), Column("r", "real"), Column("f", "float"), Column("m", "money"),
        Column("d", "numeric", precision=18, scale=4), Column("d38", "numeric", precision=38, scale=0),
        Column("dt", "datetime"), Column("g", "uniqueidentifier"), Column("nc", "nchar", size=4),
        Column("nv", "nvarchar", size=100), Column("nt", "ntext"), Column("bn", "binary", size=3),
        Column("vb", "varbinary", size=50), Column("im", "image"),
    ]


ALL_TYPES_ROWS = [
    {"ti": 255, "si": -32768, "i": -2 ** 31, "bi": -2 ** 63, "b": True, "r": 0.45, "f": 1e300,
     "m": decimal.Decimal("-922337203685477.5808"), "d": decimal.Decimal("-12345678901234.5678"),
     "d38": decimal.Decimal(10 ** 38 - 1), "dt": dt.datetime(2024, 5, 1, 13, 45, 0, 250000), "g": GUID,
     "nc": "ab", "nv": "Zoë \U0001F600 ok", "nt": LONG_TEXT, "bn": b"\x00\x01\x02", "vb": b"\xff" * 50,
     "im": LONG_BYTES},
    {},
    {"ti": 0, "si": 32767, "i": 2 ** 31 - 1, "bi": 2 ** 63 - 1, "b": False, "r": -1.5, "f": -0.0,
     "m": decimal.Decimal("922337203685477.5807"), "d": decimal.Decimal("0.0001"), "d38": decimal.Decimal(0),
     "dt": dt.datetime(1753, 1, 1), "g": uuid.UUID(int=0), "nc": "", "nv": "", "nt": "", "bn": b"",
     "vb": b"", "im": b""},
    {"m": decimal.Decimal("274877906944.0001"), "nv": "x" * 1000, "nt": "short", "dt": dt.datetime(9999, 12, 31, 23, 59, 59, 997000)},
]


@pytest.fixture(params=[False, True], ids=["plain", "engine"])
def all_types_db(request, tmp_path):
    builder = DatabaseBuilder(engine=request.param)
    table = builder.add_table("T", all_types_columns())
    with decimal.localcontext() as context:
        context.prec = 60  # the writer scales 38-digit values exactly
        for row in ALL_TYPES_ROWS:
            table.add_row(row)
    builder.add_table("Empty", all_types_columns())
    with _sdfkit.SqlceDatabase(str(builder.write(tmp_path / "types.sdf"))) as db:
        yield db


def test_every_column_type_has_its_arrow_type(all_types_db, request):
    types = {f.name: f.type for f in read_scan(all_types_db, "T").schema}
    engine = "engine" in request.node.name
    assert types == {
        "ti": pa.uint8(), "si": pa.int16(), "i": pa.int32(), "bi": pa.int64(), "b": pa.bool_(),
        # nchar and real exist only in engine catalogs; elsewhere their codes
        # are of no known type, read as bytes.
        "r": pa.float32() if engine else pa.binary(), "f": pa.float64(), "m": pa.decimal128(19, 4), "d": pa.decimal128(18, 4),
        "d38": pa.decimal128(38, 0), "dt": pa.timestamp("ms"), "g": pa.uuid(),
        "nc": pa.string() if engine else pa.binary(),
        "nv": pa.string(), "nt": pa.large_string(), "bn": pa.binary(), "vb": pa.binary(),
        "im": pa.large_binary(),
    }
    field = read_scan(all_types_db, "T").schema.field("g")
    assert field.type.storage_type == pa.binary(16)


def test_every_column_type_scans_as_read_table_reads_it(all_types_db):
    assert_same_rows(all_types_db, "T", read_scan(all_types_db, "T"))


def test_money_and_decimals_are_exact_beyond_double_precision(all_types_db):
    rows = read_scan(all_types_db, "T").to_pylist()
    assert rows[0]["m"] == decimal.Decimal("-922337203685477.5808")
    assert rows[2]["m"] == decimal.Decimal("922337203685477.5807")
    assert rows[3]["m"] == decimal.Decimal("274877906944.0001")  # above 2^38 units: a double loses the last digit
    assert rows[0]["d"] == decimal.Decimal("-12345678901234.5678")
    assert rows[0]["d38"] == decimal.Decimal(10 ** 38 - 1)


def test_values_in_the_forms_consumers_expect(all_types_db):
    rows = read_scan(all_types_db, "T").to_pylist()
    first = rows[0]
    assert first["g"] == GUID
    assert all_types_db.read_table("T")[0]["g"] == GUID  # the same byte order as read_table
    assert first["dt"] == dt.datetime(2024, 5, 1, 13, 45, 0, 250000)
    assert rows[3]["dt"] == dt.datetime(9999, 12, 31, 23, 59, 59, 997000)
    assert first["nt"] == LONG_TEXT and first["im"] == LONG_BYTES
    assert first["nv"] == "Zoë \U0001F600 ok"
    assert rows[1] == {name: None for name in first}
    assert rows[2]["nv"] == "" and rows[2]["im"] == b"" and rows[2]["nt"] == ""


def test_an_empty_table_gives_its_schema_and_no_rows(all_types_db):
    table = read_scan(all_types_db, "Empty")
    assert table.num_rows == 0
    assert table.schema == read_scan(all_types_db, "T").schema


def test_lone_surrogates_become_replacement_characters(tmp_path):
    builder = DatabaseBuilder()
    table = builder.add_table("T", [Column("t", "nvarchar", size=20), Column("n", "ntext")])
    # UTF-16LE as stored: "a", a lone high surrogate, "b", a lone low one.
    table.add_row({"t": Raw(b"a\x00\x00\xd8b\x00\x00\xdc"), "n": b"\xff\xdb" + "z".encode("utf-16-le") * 300})
    with _sdfkit.SqlceDatabase(str(builder.write(tmp_path / "s.sdf"))) as db:
        assert read_scan(db, "T").to_pylist() == [{"t": "a\ufffdb\ufffd", "n": "\ufffd" + "z" * 300}]



@pytest.mark.parametrize("ticks", [25919999, 25920000, 1426063360, 2 ** 32 - 1])
def test_a_damaged_time_of_day_scans_as_read_table_reads_it(tmp_path, ticks):
    # A time of day of a whole day or more is damage, reported by both
    # readers; both keep the same value for it.
    builder = DatabaseBuilder()
    builder.add_table("T", [Column("d", "datetime")]).add_row([Raw(struct.pack("<Ii", ticks, 33327))])
    with _sdfkit.SqlceDatabase(str(builder.write(tmp_path / "d.sdf"))) as db:
        assert read_scan(db, "T").to_pylist() == db.read_table("T")

# -- batches and columns ----------------------------------------------------------------------

@pytest.fixture
def long_table_db(tmp_path):
    builder = DatabaseBuilder(engine=True)
    table = builder.add_table("L", [Column("id", "int"), Column("name", "nvarchar", size=200),
                                    Column("flag", "bit"), Column("blob", "image")])
    for i in range(3000):
        table.add_row({"id": i, "name": None if i % 7 == 0 else f"row {i} " + "é" * (i % 40),
                       "flag": i % 3 == 0, "blob": bytes([i % 256]) * (i % 5)})
    with _sdfkit.SqlceDatabase(str(builder.write(tmp_path / "long.sdf"))) as db:
        yield db


@pytest.mark.parametrize("batch_rows", [1, 7, 64, 999, 3000, 3001, 65536, 2 ** 62])
def test_batches_cut_anywhere_give_the_same_rows(long_table_db, batch_rows):
    reader = pa.RecordBatchReader.from_stream(long_table_db.scan("L", batch_rows=batch_rows))
    sizes = [batch.num_rows for batch in reader]
    assert sum(sizes) == 3000
    assert all(size == min(batch_rows, 3000) for size in sizes[:-1])
    table = read_scan(long_table_db, "L", batch_rows=batch_rows)
    assert table.column("id").to_pylist() == list(range(3000))
    assert_same_rows(long_table_db, "L", table)


@pytest.mark.parametrize("columns", [["name"], ["flag", "id"], ["blob", "name", "id", "flag"], []])
def test_a_column_subset_comes_in_the_order_asked(long_table_db, columns):
    table = read_scan(long_table_db, "L", columns=columns)
    assert table.column_names == columns
    full = read_scan(long_table_db, "L")
    for name in columns:
        assert table.column(name).equals(full.column(name))
    if not columns:
        assert table.num_columns == 0


def test_tuple_of_columns_is_accepted(long_table_db):
    assert read_scan(long_table_db, "L", columns=("id",)).column_names == ["id"]


# -- errors -----------------------------------------------------------------------------------

def test_unknown_table_is_index_error(long_table_db):
    with pytest.raises(IndexError, match="no such table: Nope"):
        long_table_db.scan("Nope")


@pytest.mark.parametrize("columns, message", [
    (["id", "secret-name"], r"columns\[1\] is not a column of table L"),
    (["id", "id"], r"columns\[1\] names a column already requested"),
])
def test_bad_columns_are_value_errors_that_do_not_echo_them(long_table_db, columns, message):
    with pytest.raises(ValueError, match=message) as info:
        long_table_db.scan("L", columns)
    assert "secret-name" not in str(info.value)


@pytest.mark.parametrize("columns", ["id", b"id", [1], 5])
def test_columns_must_be_a_sequence_of_names(long_table_db, columns):
    with pytest.raises(TypeError):
        long_table_db.scan("L", columns)


@pytest.mark.parametrize("batch_rows", [0, -1, -2 ** 70])
def test_batch_rows_must_be_positive(long_table_db, batch_rows):
    with pytest.raises(ValueError, match="batch_rows must be at least 1"):
        long_table_db.scan("L", batch_rows=batch_rows)


def test_scan_of_a_closed_database_is_refused(long_table_db):
    long_table_db.close()
    with pytest.raises(ValueError, match="database is closed"):
        long_table_db.scan("L")


def test_stream_of_a_closed_database_fails_cleanly(long_table_db):
    reader = pa.RecordBatchReader.from_stream(long_table_db.scan("L", batch_rows=100))
    assert reader.read_next_batch().num_rows == 100
    long_table_db.close()
    with pytest.raises(pa.ArrowInvalid, match="database is closed"):
        reader.read_next_batch()


def test_stream_keeps_the_database_alive_after_its_last_reference(tmp_path):
    builder = DatabaseBuilder()
    builder.add_table("T", [Column("id", "int")]).add_row({"id": 5})
    db = _sdfkit.SqlceDatabase(str(builder.write(tmp_path / "t.sdf")))
    reader = pa.RecordBatchReader.from_stream(db.scan("T"))
    del db
    gc.collect()
    assert reader.read_all().column("id").to_pylist() == [5]


def test_a_stream_is_taken_once_and_an_untaken_capsule_is_freed(long_table_db):
    stream = long_table_db.scan("L")
    capsule = stream.__arrow_c_stream__()
    del capsule  # never imported: the capsule releases the stream
    gc.collect()
    with pytest.raises(ValueError, match="already been taken"):
        stream.__arrow_c_stream__()


def test_stream_class_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        _sdfkit.TableArrowStream()


def test_two_threads_scan_side_by_side_while_rows_are_read(long_table_db):
    expected = read_scan(long_table_db, "L")
    results = []

    def work():
        results.append(read_scan(long_table_db, "L", batch_rows=50))

    threads = [threading.Thread(target=work) for _ in range(2)]
    for thread in threads:
        thread.start()
    rows = list(long_table_db.iterate_table("L"))  # the shared reader meanwhile
    for thread in threads:
        thread.join()
    assert len(rows) == 3000
    assert len(results) == 2 and all(r.equals(expected) for r in results)
