"""Cell values end to end: every column type's Python value and type, NULLs,
exact cell encodings, rows stored in fragments, and stored text with lone
surrogates."""

import datetime
import decimal
import struct

import pytest

import _sdfkit
from facade_helpers import all_type_cells, single_table_db
from sdfwriter.database import Column, DatabaseBuilder
from sdfwriter.rows import Raw, Text


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "engine"])
def all_types(request, tmp_path_factory):
    engine = request.param
    cells = all_type_cells(engine)
    db = single_table_db([c for c, _, _ in cells], [[w for _, w, _ in cells], {}], engine=engine)
    path = db.write(tmp_path_factory.mktemp("types") / "types.sdf")
    with _sdfkit.SqlceDatabase(str(path)) as sdf:
        rows = sdf.read_table("T")
        texts = {c.name: rows[0][c.name].read() for c, _, _ in cells if c.type in ("ntext", "image")}
        schema = sdf.table_schema("T")
    return cells, rows, texts, schema


def test_every_type_converts_to_its_python_value(all_types):
    cells, rows, texts, _ = all_types
    row = rows[0]
    assert list(row) == [c.name for c, _, _ in cells]
    for column, _, expected in cells:
        value = row[column.name]
        if column.type in ("ntext", "image"):
            assert isinstance(value, _sdfkit.LazyLob), column.name
            value = texts[column.name]
        assert type(value) is type(expected), column.name
        assert value == expected, column.name
    # The decimal keeps its stored scale and sign; the datetime is naive.
    assert str(row["amount"]) == "-123.4500"
    assert row["when"].tzinfo is None


def test_null_cells_are_none(all_types):
    cells, rows, _, _ = all_types
    assert rows[1] == {c.name: None for c, _, _ in cells}


def test_schema_of_every_type(all_types):
    cells, _, _, schema = all_types
    expected = {
        "tinyint": ("tinyint", 1), "smallint": ("smallint", 2), "int": ("int", 4), "bigint": ("bigint", 8),
        "nvarchar": ("nvarchar/nchar", 100), "binary": ("binary", 4), "varbinary": ("varbinary", 100),
        "datetime": ("datetime", 8), "uniqueidentifier": ("uniqueidentifier", 16), "bit": ("bit", 1),
        "float": ("float/real", 8), "money": ("money", 8), "numeric": ("numeric/decimal", 10),
        "ntext": ("ntext", 0), "image": ("image", 0), "nchar": ("nvarchar/nchar", 10), "real": ("float/real", 4),
    }
    assert [s.name for s in schema] == [c.name for c, _, _ in cells]
    for ordinal, (s, (column, _, _)) in enumerate(zip(schema, cells), start=1):
        type_name, size = expected[column.type]
        assert (s.ordinal, s.type_name) == (ordinal, type_name), column.name
        if column.type not in ("ntext", "image"):
            assert s.declared_size == size, column.name
        if column.type == "numeric":
            assert (s.precision, s.scale) == (18, 4)
        else:
            assert s.precision is None and s.scale is None, column.name


def _read_cells(tmp_path, column, raws):
    db = single_table_db([Column("id", "int"), column], [[i, Raw(r)] for i, r in enumerate(raws)])
    with _sdfkit.SqlceDatabase(str(db.write(tmp_path / "cells.sdf"))) as sdf:
        return [row[column.name] for row in sdf.read_table("T")]


@pytest.mark.parametrize("ticks, days, expected", [
    (0, 0, datetime.datetime(1900, 1, 1)),
    (299, 0, datetime.datetime(1900, 1, 1, 0, 0, 0, 997000)),
    (25919999, 36524, datetime.datetime(2000, 1, 1, 23, 59, 59, 997000)),
    (25920000, 36524, datetime.datetime(2000, 1, 1)),          # a full day keeps the date
    (0, -53690, datetime.datetime(1753, 1, 1)),
    (0, 2958463, datetime.datetime(9999, 12, 31)),
])
def test_datetime_cells(tmp_path, ticks, days, expected):
    column = Column("when", "datetime")
    assert _read_cells(tmp_path, column, [struct.pack("<Ii", ticks, days)]) == [expected]


def test_datetime_outside_the_python_range_raises_value_error(tmp_path):
    db = single_table_db([Column("when", "datetime")], [[Raw(struct.pack("<Ii", 0, 2958464))]])
    with _sdfkit.SqlceDatabase(str(db.write(tmp_path / "far.sdf"))) as sdf:
        with pytest.raises(ValueError):
            sdf.read_table("T")
        with pytest.raises(ValueError):
            next(sdf.iterate_table("T"))  # the first row is read by iterate_table itself


@pytest.mark.parametrize("precision, scale, sign, magnitude, expected", [
    (10, 2, 1, 0, "0.00"),
    (10, 2, 0, 0, "-0.00"),
    (10, 2, 1, 100, "1.00"),
    (10, 2, 2, 12345, "-123.45"),             # any sign byte but 1 is negative
    (10, 3, 1, 5, "0.005"),
    (38, 0, 1, 2**128 - 1, "340282366920938463463374607431768211455"),
])
def test_numeric_cells(tmp_path, precision, scale, sign, magnitude, expected):
    raw = bytes([precision, scale, sign]) + magnitude.to_bytes(16, "little")
    [value] = _read_cells(tmp_path, Column("n", "numeric", precision=precision, scale=scale), [raw])
    assert isinstance(value, decimal.Decimal)
    assert str(value) == expected


def test_integer_extremes(tmp_path):
    columns = [Column("tiny", "tinyint"), Column("small", "smallint"), Column("big", "bigint")]
    db = single_table_db(columns, [[0, -2**15, -2**63], [255, 2**15 - 1, 2**63 - 1]])
    with _sdfkit.SqlceDatabase(str(db.write(tmp_path / "ints.sdf"))) as sdf:
        rows = sdf.read_table("T")
    assert rows == [{"tiny": 0, "small": -2**15, "big": -2**63}, {"tiny": 255, "small": 2**15 - 1, "big": 2**63 - 1}]
    assert all(type(v) is int for row in rows for v in row.values())


@pytest.mark.parametrize("engine", [False, True], ids=["plain", "engine"])
def test_rows_in_fragments_come_once_and_whole(tmp_path, engine):
    columns = [Column("id", "int"), Column("text", "nvarchar", size=4000), Column("blob", "varbinary", size=8000)]
    db = DatabaseBuilder(engine=engine)
    t = db.add_table("T", columns)
    t.add_row([1, "small", b""])
    long_text = "".join(chr(0x400 + i % 200) for i in range(3000))   # UTF-16, 6000 bytes
    long_blob = bytes(range(256)) * 20
    t.add_row([2, long_text, long_blob])
    t.add_row([3, "after", b"\x01"])
    assert len(t.data_pages) >= 2
    with _sdfkit.SqlceDatabase(str(db.write(tmp_path / "frag.sdf"))) as sdf:
        rows = sdf.read_table("T")
        assert sdf.count("T") == 3
    assert [r["id"] for r in rows] == [1, 2, 3]
    assert rows[1]["text"] == long_text and rows[1]["blob"] == long_blob
    assert rows[2] == {"id": 3, "text": "after", "blob": b"\x01"}


def test_row_split_into_explicit_fragments(tmp_path):
    db = DatabaseBuilder()
    t = db.add_table("T", [Column("id", "int"), Column("s", "nvarchar", size=100)])
    from sdfwriter.rows import encode_row
    body = encode_row(t, [7, "fragmented"], db)
    t.add_raw_row(body, fragment_sizes=[6, 5, len(body) - 11])   # three pages
    t.add_row([8, "next"])
    assert len(t.data_pages) >= 3
    with _sdfkit.SqlceDatabase(str(db.write(tmp_path / "frag3.sdf"))) as sdf:
        assert sdf.read_table("T") == [{"id": 7, "s": "fragmented"}, {"id": 8, "s": "next"}]


def test_text_forms(tmp_path):
    column = Column("s", "nvarchar", size=100)
    values = _read_cells(tmp_path, column, [
        b"A\xe9",                       # one byte per character ...
        "Aé".encode("utf-16-le"),       # ... and UTF-16: both "Aé"
        b"A\x00\x00\x00B\x00",          # U+0000 kept
        b"A\x00B",                      # odd trailing byte ignored
        b"",
    ])
    assert values[1:] == ["Aé", "A\x00B", "A", ""]


def test_one_byte_text_flag(tmp_path):
    db = single_table_db([Column("s", "nvarchar", size=100)], [[Raw(b"A\xe9", one_byte=True)], [Text("Aé", one_byte=False)]])
    with _sdfkit.SqlceDatabase(str(db.write(tmp_path / "t.sdf"))) as sdf:
        assert [r["s"] for r in sdf.read_table("T")] == ["Aé", "Aé"]


# -- lone surrogates in stored text: kept as that code point ------------------------

LONE_CELLS = [
    (b"=\xd8A\x00", "\ud83dA"),           # high surrogate followed by a letter
    (b"A\x00=\xd8", "A\ud83d"),           # high surrogate at the end
    (b"\x00\xdeA\x00", "\ude00A"),        # low surrogate on its own
    (b"=\xd8\x00\xde", "\U0001f600"),     # a proper pair is one character
]


def test_lone_surrogates_in_text_cells(tmp_path):
    column = Column("s", "nvarchar", size=100)
    got = _read_cells(tmp_path, column, [raw for raw, _ in LONE_CELLS])
    assert got == [text for _, text in LONE_CELLS]
    # What Python itself gives for such stored text.
    assert [raw.decode("utf-16-le", "surrogatepass") for raw, _ in LONE_CELLS] == got


def test_lone_surrogates_in_large_text(tmp_path):
    stored = "x".encode("utf-16-le") + b"=\xd8" + "y".encode("utf-16-le") * 200   # chained: > 248 bytes
    db = single_table_db([Column("doc", "ntext")], [[Raw(b"")], [b"=\xd8A\x00"]])
    t = db.table("T")
    from sdfwriter.rows import lob_pointer
    t.add_row([Raw(lob_pointer(stored, db))])
    with _sdfkit.SqlceDatabase(str(db.write(tmp_path / "lob.sdf"))) as sdf:
        docs = [r["doc"] for r in sdf.read_table("T")]
        assert [d.read() for d in docs] == ["", "\ud83dA", "x\ud83d" + "y" * 200]
        assert docs[2] == "x\ud83d" + "y" * 200


def test_lone_surrogates_in_table_and_column_names(tmp_path):
    # The writer cannot encode a lone surrogate; write U+4E00 and patch its
    # stored UTF-16 units into U+D83D in the file.
    db = DatabaseBuilder(engine=True)
    t = db.add_table("T\u4e00", [Column("c\u4e00", "int", utf16_name=True), Column("plain", "int")],
                     utf16_name=True)
    t.add_row([1, 2])
    data = db.build().to_bytes()
    assert data.count("\u4e00".encode("utf-16-le")) >= 3    # table name, column owner, column name
    path = tmp_path / "names.sdf"
    path.write_bytes(data.replace("\u4e00".encode("utf-16-le"), b"=\xd8"))
    with _sdfkit.SqlceDatabase(str(path)) as sdf:
        [name] = sdf.list_tables()
        assert name == "T\ud83d"
        assert sdf.columns(name) == ["c\ud83d", "plain"]
        assert [s.name for s in sdf.table_schema(name)] == ["c\ud83d", "plain"]
        assert sdf.read_table(name) == [{"c\ud83d": 1, "plain": 2}]
        assert sdf.read_table("T\ud83d".encode("utf-8", "surrogatepass")) == sdf.read_table(name)
        assert sdf.count(name) == 1


def test_keys_follow_schema_order_and_are_shared(tmp_path):
    columns = [Column("z", "int"), Column("a", "bit"), Column("m", "nvarchar", size=10), Column("b", "int")]
    db = single_table_db(columns, [[1, True, "x", 2], [3, False, None, 4]])
    with _sdfkit.SqlceDatabase(str(db.write(tmp_path / "keys.sdf"))) as sdf:
        rows = sdf.read_table("T")
        iterated = list(sdf.iterate_table("T"))
    assert [list(r) for r in rows] == [["z", "a", "m", "b"]] * 2
    assert rows == iterated
    # One key object per column for the whole table.
    assert all(k1 is k2 for k1, k2 in zip(rows[0], rows[1]))
    assert all(k1 is k2 for k1, k2 in zip(iterated[0], iterated[1]))
