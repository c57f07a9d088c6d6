"""to_arrow, to_dataframe and the streamed Parquet writer on top of the
native scan: limits, row groups, and the row-by-row fallback for a numeric
value wider than its column."""

import decimal
import struct
import sys
import uuid

import pytest

import _sdfkit
import sdfkit
from sdfkit.parquet import write_parquet
from sdfwriter.database import Column, DatabaseBuilder

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

ROWS = 2500
WIDE_MONEY = ["922337203685477.5807", "-123456789012345.6789"]
# Table Late: its one value wider than the column comes after the first rows.
LATE_ROWS = 10
LATE_D = ["1.25"] * 7 + ["12345.67"] + ["-0.50"] * 2


@pytest.fixture
def db(tmp_path):
    builder = DatabaseBuilder(engine=True)
    table = builder.add_table("T", [Column("id", "int"), Column("price", "money"),
                                    Column("name", "nvarchar", size=50)])
    for i in range(ROWS):
        table.add_row({"id": i, "price": decimal.Decimal(i) / 100 + decimal.Decimal("274877906944"),
                       "name": None if i % 5 == 0 else f"n{i}"})
    wide = builder.add_table("Wide", [Column("id", "int"), Column("d", "numeric", precision=4, scale=2),
                                      Column("m", "money")])
    # Money past 2**53 ten-thousandths, which the row walk's double does not hold.
    wide.add_row({"id": 1, "d": decimal.Decimal("1.25"), "m": decimal.Decimal(WIDE_MONEY[0])})
    # More digits than the column declares.
    wide.add_row({"id": 2, "d": decimal.Decimal("12345.67"), "m": decimal.Decimal(WIDE_MONEY[1])})
    late = builder.add_table("Late", [Column("id", "int"), Column("d", "numeric", precision=4, scale=2),
                                      Column("fits", "numeric", precision=6, scale=2), Column("m", "money"),
                                      Column("g", "uniqueidentifier"), Column("name", "nvarchar", size=20),
                                      Column("pic", "image")])
    for i in range(LATE_ROWS):
        late.add_row({"id": i, "d": decimal.Decimal(LATE_D[i]), "fits": decimal.Decimal(i) / 4,
                      "m": decimal.Decimal(WIDE_MONEY[i % 2]), "g": uuid.UUID(int=i + 1),
                      "name": None if i == 3 else f"n{i}", "pic": bytes([i]) * 1000})
    with _sdfkit.SqlceDatabase(str(builder.write(tmp_path / "t.sdf"))) as database:
        yield database


@pytest.mark.parametrize("limit, rows", [(0, 0), (1, 1), (999, 999), (ROWS, ROWS), (ROWS + 10, ROWS), (None, ROWS)])
def test_to_arrow_limit(db, limit, rows):
    table = sdfkit.to_arrow(db, "T", limit=limit)
    assert table.num_rows == rows
    assert table.column("id").to_pylist() == list(range(rows))
    assert table.schema.field("price").type == pa.decimal128(19, 4)


def test_to_dataframe_keeps_exact_money_and_nullable_types(db):
    frame = sdfkit.to_dataframe(db, "T", columns=["price", "id"], limit=3)
    assert list(frame.columns) == ["price", "id"]
    assert str(frame["id"].dtype) == "Int32"
    assert frame["price"].tolist()[1] == decimal.Decimal("274877906944.0100")


def test_parquet_is_written_one_row_group_per_batch(db, tmp_path):
    path = tmp_path / "t.parquet"
    assert write_parquet(db, "T", str(path), batch_rows=1000) == ROWS
    assert pq.ParquetFile(path).num_row_groups == 3
    assert pq.read_table(path).equals(sdfkit.to_arrow(db, "T"))


@pytest.mark.parametrize("reader", ["arrow", "parquet"])
def test_a_numeric_wider_than_its_column_falls_back_to_exact_text(db, tmp_path, reader):
    with pytest.raises(pa.ArrowInvalid, match="does not fit decimal128"):
        pa.RecordBatchReader.from_stream(db.scan("Wide")).read_all()
    if reader == "arrow":
        table = sdfkit.to_arrow(db, "Wide")
    else:
        path = tmp_path / "w.parquet"
        assert write_parquet(db, "Wide", str(path)) == 2
        table = pq.read_table(path)
    assert table.column("d").to_pylist() == ["1.25", "12345.67"]
    assert table.column("id").to_pylist() == [1, 2]
    assert table.schema.field("m").type == pa.decimal128(19, 4)
    assert table.column("m").to_pylist() == [decimal.Decimal(m) for m in WIDE_MONEY]


@pytest.mark.parametrize("batch_rows, chunk_bytes, groups", [
    (3, None, [3, 3, 3, 1]),
    # Ended by the size of its values: 1000 bytes of image and a name a row.
    (1000, 2000, [2, 2, 2, 2, 2]),
])
@pytest.mark.parametrize("constant", [None, ("source", "t.sdf")])
def test_a_table_taken_row_by_row_is_written_one_row_group_per_chunk(db, tmp_path, monkeypatch, batch_rows,
                                                                      chunk_bytes, groups, constant):
    import sdfkit.parquet

    if chunk_bytes is not None:
        monkeypatch.setattr(sdfkit.parquet, "ROW_CHUNK_BYTES", chunk_bytes)
    path = tmp_path / "late.parquet"
    assert write_parquet(db, "Late", str(path), batch_rows=batch_rows, constant=constant) == LATE_ROWS
    metadata = pq.ParquetFile(path).metadata
    assert [metadata.row_group(i).num_rows for i in range(metadata.num_row_groups)] == groups
    written = pq.read_table(path)
    if constant is not None:
        assert written.column("source").to_pylist() == ["t.sdf"] * LATE_ROWS
        written = written.drop_columns(["source"])
    # As the table read whole: the column of the wide value is text in every
    # row group, the first ones (whose values would fit) too; the others
    # keep the scan's types.
    expected = sdfkit.to_arrow(db, "Late")
    assert written.schema.equals(expected.schema)
    assert written.equals(expected)
    assert written.column("d").to_pylist() == LATE_D
    assert written.schema.field("fits").type == pa.decimal128(6, 2)
    assert written.column("fits").to_pylist() == [decimal.Decimal(i) / 4 for i in range(LATE_ROWS)]
    assert written.column("m").to_pylist() == [decimal.Decimal(WIDE_MONEY[i % 2]) for i in range(LATE_ROWS)]
    assert written.column("pic").to_pylist() == [bytes([i]) * 1000 for i in range(LATE_ROWS)]


def test_a_table_changed_while_taken_row_by_row_is_an_error_and_leaves_no_file(db, tmp_path, monkeypatch):
    import sdfkit.parquet

    # As if the wide value were written after the scans that looked for one.
    monkeypatch.setattr(sdfkit.parquet, "_wide_columns", lambda *args: [])
    path = tmp_path / "late.parquet"
    with pytest.raises(ValueError, match="table Late changed while it was read: column d"):
        write_parquet(db, "Late", str(path), batch_rows=3)
    assert not path.exists()


@pytest.mark.parametrize("reader", ["arrow", "parquet"])
def test_a_table_taken_row_by_row_counts_its_damage_once(tmp_path, reader):
    from sdfkit.damage import TrackedDatabase
    from sdfwriter.rows import Raw
    from test_check import Sample

    sample = Sample()
    sample.add({"id": 10, "created": Raw(struct.pack("<Ii", 0, 3_000_000))})  # a datetime past year 9999
    sample.add({"id": 11, "amount": decimal.Decimal("123456789012.34")})  # wider than numeric(10, 2)
    path = str(sample.write(tmp_path / "f.sdf"))
    with TrackedDatabase(sdfkit.open(path)) as walked:
        list(walked.iterate_table("Orders"))
        once = walked.damage()
    assert once["Orders"]["cells_undecodable"] == 1
    with TrackedDatabase(sdfkit.open(path)) as database:
        if reader == "arrow":
            assert sdfkit.to_arrow(database, "Orders").schema.field("amount").type == pa.string()
        else:
            write_parquet(database, "Orders", str(tmp_path / "o.parquet"), batch_rows=2)
        assert database.damage() == once


# Distinct values a careless count would take for one (alike but for their
# last byte, their first, their trailing zeros), and others that come first.
DISTINCT = [
    (pa.int8(), [0, 1, -1, -128], [5, 6]),
    (pa.int16(), [1, 256, 257, -1], [5, 6]),
    (pa.int32(), [1, 1 << 24, -(1 << 24), 0], [5, 6]),
    (pa.int64(), [1, 1 << 56, 1 + (1 << 56), -1], [5, 6]),
    (pa.float64(), [0.5, 1.5, -0.5, 2.0 ** 60], [5.0, 6.0]),
    (pa.decimal128(19, 4), [decimal.Decimal("1"), decimal.Decimal("-1"), decimal.Decimal("1.0001"),
                            decimal.Decimal("922337203685477.5807")], [decimal.Decimal(5)]),
    (pa.binary(16), [b"\x01" + bytes(15), b"\x01\x01" + bytes(14), bytes(16), bytes(15) + b"\x01",
                     bytes(8) + b"\x01" + bytes(7)], [b"\xff" * 16]),
    (pa.binary(3), [b"\x01\0\0", b"\x01\x01\0", bytes(3), b"\0\0\x01"], [b"abc"]),
    (pa.string(), ["a", "a\0", "", "b", "ab"], ["x", "y"]),
]


@pytest.mark.parametrize("kind, values, before", DISTINCT, ids=lambda v: str(v) if isinstance(v, pa.DataType) else "")
def test_repeated_values_are_counted_exactly(kind, values, before):
    from sdfkit.parquet import _repeats

    def judged(items):
        # Other values before and after the slice: the count starts at the
        # array's offset and stops at its length.
        return _repeats(pa, pa.array(before + items + before, kind).slice(len(before), len(items)))

    # Each value twice: just enough for a dictionary; one short of it, not.
    assert judged(values + values)
    assert not judged(values + values[:-1])


def test_parquet_without_numpy_asks_for_the_extra(db, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)  # makes `import numpy` fail
    with pytest.raises(ImportError, match=r"pip install 'sdfkit\[arrow\]'"):
        write_parquet(db, "T", str(tmp_path / "t.parquet"))
    assert not (tmp_path / "t.parquet").exists()


def test_parquet_dictionaries_go_to_the_columns_whose_values_repeat(tmp_path):
    builder = DatabaseBuilder(engine=True)
    table = builder.add_table("T", [Column("id", "int"), Column("status", "nvarchar", size=10),
                                    Column("key", "uniqueidentifier"), Column("empty", "int"),
                                    Column("note", "ntext")])
    for i in range(300):
        table.add_row({"id": i, "status": ["new", "paid", "sent"][i % 3], "key": uuid.UUID(int=i + 1),
                       "empty": None, "note": "same"})
    path = tmp_path / "d.parquet"
    with _sdfkit.SqlceDatabase(str(builder.write(tmp_path / "d.sdf"))) as database:
        assert write_parquet(database, "T", str(path), batch_rows=100, constant=("source", "d.sdf")) == 300
        expected = sdfkit.to_arrow(database, "T")
    written = pq.read_table(path)
    assert written.drop_columns(["source"]).equals(expected)
    assert written.column("source").to_pylist() == ["d.sdf"] * 300
    metadata = pq.ParquetFile(path).metadata
    for group in range(metadata.num_row_groups):
        row_group = metadata.row_group(group)
        dictionary = {row_group.column(i).path_in_schema: "RLE_DICTIONARY" in row_group.column(i).encodings
                      for i in range(row_group.num_columns)}
        # Unique values plain; repeated ones, NULLs only and the constant
        # against a dictionary; large values never.
        assert dictionary == {"id": False, "status": True, "key": False, "empty": True, "note": False,
                              "source": True}, group
