"""The datetime, Decimal and UUID objects the reader makes are the very
objects the standard classes' own constructors make: same type, same state,
same behaviour (equality, hashing, pickling, immutability, repr)."""

import datetime
import decimal
import gc
import pickle
import weakref
import struct
import uuid

import pytest

import _sdfkit
from facade_helpers import single_table_db
from sdfwriter.database import Column
from sdfwriter.rows import Raw

GUIDS = [
    bytes(16),
    bytes(range(16)),
    bytes([0xFF] * 16),
    bytes.fromhex("33221100554477668899aabbccddeeff"),
    bytes.fromhex("00000080000000800000000000000001"),
]

NUMERICS = [  # (precision, scale, sign byte, magnitude)
    (18, 4, 1, 0),
    (18, 4, 0, 0),
    (18, 4, 1, 5),
    (18, 4, 0, 123456789),
    (10, 0, 1, 42),
    (38, 38, 1, 2**128 - 1),
    (38, 10, 0, 10**30),
    (5, 255, 1, 7),
]

DATETIMES = [  # (ticks, days)
    (0, 0),
    (1, 0),
    (25919999, 2958463),
    (12345678, -53690),
    (300 * 3600 * 13 + 7, 40000),
]


def _column_values(tmp_path, column, raws):
    db = single_table_db([Column("id", "int"), column], [[i, Raw(r)] for i, r in enumerate(raws)])
    with _sdfkit.SqlceDatabase(str(db.write(tmp_path / "values.sdf"))) as sdf:
        read = [row[column.name] for row in sdf.read_table("T")]
        iterated = [row[column.name] for row in sdf.iterate_table("T")]
    assert read == iterated
    return read


def test_uuids_are_the_constructor_objects(tmp_path):
    values = _column_values(tmp_path, Column("g", "uniqueidentifier"), GUIDS)
    for stored, value in zip(GUIDS, values):
        expected = uuid.UUID(bytes_le=stored)
        assert type(value) is uuid.UUID
        assert value == expected and value.int == expected.int and hash(value) == hash(expected)
        assert value.bytes_le == stored and str(value) == str(expected) and repr(value) == repr(expected)
        assert value.is_safe is expected.is_safe is uuid.SafeUUID.unknown
        assert pickle.loads(pickle.dumps(value)) == expected
        with pytest.raises(TypeError):
            value.int = 0  # immutable, as constructor-made UUIDs are


def test_decimals_are_the_tuple_constructor_objects(tmp_path):
    raws = [bytes([p, s, sign]) + m.to_bytes(16, "little") for p, s, sign, m in NUMERICS]
    column = Column("n", "numeric", precision=18, scale=4)
    values = _column_values(tmp_path, column, raws)
    for (_, scale, sign, magnitude), value in zip(NUMERICS, values):
        digits = tuple(int(d) for d in str(magnitude))
        expected = decimal.Decimal((0 if sign == 1 else 1, digits, -scale))
        assert type(value) is decimal.Decimal
        assert value.as_tuple() == expected.as_tuple()  # sign, digits and exponent, not only the value
        assert str(value) == str(expected)


def test_datetimes_are_the_constructor_objects(tmp_path):
    raws = [struct.pack("<Ii", ticks, days) for ticks, days in DATETIMES]
    values = _column_values(tmp_path, Column("d", "datetime"), raws)
    for (ticks, days), value in zip(DATETIMES, values):
        ms = (ticks * 10 + 1) // 3
        expected = datetime.datetime(1900, 1, 1) + datetime.timedelta(days=days, milliseconds=ms)
        assert type(value) is datetime.datetime
        assert value == expected and value.tzinfo is None and value.fold == 0
        assert pickle.loads(pickle.dumps(value)) == expected


class _Marker:
    pass


def test_rows_are_left_to_the_cycle_collector_only_once_they_can_form_a_cycle(tmp_path):
    values = [[i, uuid.UUID(int=i), datetime.datetime(2000, 1, 1 + i)] for i in range(3)]
    db = single_table_db([Column("id", "int"), Column("g", "uniqueidentifier"), Column("d", "datetime")], values)
    with _sdfkit.SqlceDatabase(str(db.write(tmp_path / "rows.sdf"))) as sdf:
        rows = sdf.read_table("T") + list(sdf.iterate_table("T"))
    assert [r["g"] for r in rows] == [uuid.UUID(int=i) for i in range(3)] * 2
    # Fresh rows hold no container: nothing for the cycle collector to scan.
    assert not any(gc.is_tracked(r) or gc.is_tracked(r["g"]) for r in rows)
    # Storing a container makes a row tracked again, so a cycle through it is
    # still collected.
    row = rows.pop()
    marker = _Marker()
    row["cycle"] = [row, marker]
    assert gc.is_tracked(row)
    gone = weakref.ref(marker)
    del row, marker
    rows.clear()
    gc.collect()
    assert gone() is None
