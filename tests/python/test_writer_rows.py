"""The test writer's row and large-value encoding, checked against known bytes."""

import datetime
import decimal
import struct
import uuid

import pytest

from sdfwriter.database import Column, DatabaseBuilder
from sdfwriter.rows import Raw, Text, encode_row, pack_ids


def unpack_ids(payload: bytes):
    ids = []
    for (word,) in struct.iter_unpack("<Q", payload):
        for k in range(3):
            value = (word >> (20 * k)) & 0xFFFFF
            if value == 0xFFFFF:
                return ids
            ids.append(value)
    return ids


def test_plain_row_in_class_order():
    db = DatabaseBuilder()
    t = db.add_table("T", [
        Column("id", "int"), Column("name", "nvarchar", size=20), Column("ok", "bit"),
        Column("price", "money"), Column("note", "nvarchar", size=20), Column("on", "bit"),
    ])
    row = encode_row(t, {"id": 7, "name": "Ab", "ok": True, "price": decimal.Decimal("1.2345"), "on": True}, db)
    assert row == bytes.fromhex(
        "00000000"            # header (not read in plain files)
        "10"                  # null bitmap: ordinal 5 (note)
        "03"                  # bits: ok, on
        "07000000"            # id
        "3930000000000000"    # price 12345 / 10000
        "0080" "0200"         # entries: name one-byte at 0, note at 2 (NULL, empty)
    ) + b"Ab"


# The two rows of an engine table after ALTER TABLE ADD (Ispiti): ordinals 1-2
# variable, 3-4 bits, 5-8 fixed, each at its catalog position.
def ispiti():
    db = DatabaseBuilder(engine=True)
    t = db.add_table("Ispiti", [
        Column("Student", "nvarchar", size=20, position=1), Column("predmet", "nvarchar", size=20, position=0),
        Column("prijavio", "bit", position=0), Column("polozio", "bit", position=1),
        Column("izlazio", "int", position=0), Column("ispitni_rok", "datetime", position=4),
        Column("uplatnice", "money", position=12), Column("ocjena", "int", position=20),
    ])
    return db, t


def test_engine_rows_match_engine_bytes():
    db, t = ispiti()
    full = encode_row(t, {"Student": "MR6/11", "predmet": "MR1-1", "prijavio": True, "polozio": False,
                          "izlazio": 1, "uplatnice": 0}, db)
    assert full == bytes.fromhex("08000000 a0 01 01000000" + "00" * 16 + "00000000 0080 0580") + b"MR1-1MR6/11"

    short = encode_row(t, {"Student": "mr6/5", "predmet": "MR1-1", "prijavio": False, "polozio": False,
                           "izlazio": 0}, db, stored_columns=7)
    assert short == bytes.fromhex("07000000 e0 00 00000000" + "00" * 16 + "0080 0580") + b"MR1-1mr6/5"
    assert len(short) == 40


def test_engine_row_with_real_and_unused_bitmap_bits():
    db = DatabaseBuilder(engine=True)
    t = db.add_table("Order Details", [
        Column("Order ID", "int"), Column("Product ID", "int"), Column("Unit Price", "money"),
        Column("Quantity", "smallint"), Column("Discount", "real"),
    ])
    row = encode_row(t, [10001, 25, 9.8, 30, 0.15], db)
    assert row == bytes.fromhex("05000000 e0 11270000 19000000 d07e010000000000 1e00 9a99193e")


@pytest.mark.parametrize("column, value, stored", [
    (Column("d", "datetime"), datetime.datetime(1900, 1, 2, 0, 0, 0, 3000), struct.pack("<Ii", 1, 1)),
    (Column("d", "datetime"), datetime.datetime(1899, 12, 31, 23, 59, 59, 997000), struct.pack("<Ii", 25919999, -1)),
    (Column("n", "numeric", precision=18, scale=2), decimal.Decimal("-123.45"),
     bytes([18, 2, 0]) + (12345).to_bytes(16, "little")),
    (Column("n", "numeric", precision=5, scale=3), 7, bytes([5, 3, 1]) + (7000).to_bytes(16, "little")),
    (Column("g", "uniqueidentifier"), uuid.UUID("33221100-5544-7766-8899-aabbccddeeff"), bytes(range(0, 256, 17))),
    (Column("c", "nchar", size=6), "ab", "ab ".encode("utf-16-le")),
    (Column("b", "binary", size=4), b"\x01\x02", b"\x01\x02\x00\x00"),
    (Column("t", "tinyint"), 255, b"\xff"),
    (Column("f", "float"), -2.5, struct.pack("<d", -2.5)),
    (Column("r", "int"), Raw(b"\xde\xad\xbe\xef"), b"\xde\xad\xbe\xef"),
])
def test_fixed_cells(column, value, stored):
    db = DatabaseBuilder()
    t = db.add_table("T", [column])
    assert encode_row(t, [value], db) == b"\0\0\0\0" + b"\x00" + stored


@pytest.mark.parametrize("value, stored, flag", [
    ("é", b"\xe9", 0x8000),
    ("€", "€".encode("utf-16-le"), 0),
    (Text("ab", one_byte=False), "ab".encode("utf-16-le"), 0),
    (Raw(b"\x01\x02", one_byte=True), b"\x01\x02", 0x8000),
])
def test_text_forms(value, stored, flag):
    db = DatabaseBuilder()
    t = db.add_table("T", [Column("s", "nvarchar", size=10)])
    assert encode_row(t, [value], db) == b"\0\0\0\0\x00" + struct.pack("<H", flag) + stored


@pytest.mark.parametrize("length, data_pages, indirect", [
    (248, 0, False), (249, 1, False), (4081, 2, False), (379440, 93, False), (379441, 94, True),
])
def test_large_value_forms(length, data_pages, indirect):
    db = DatabaseBuilder()
    t = db.add_table("T", [Column("i", "image")])
    value = bytes((i * 7 + (i >> 12)) & 0xFF for i in range(length))
    pages_before = len(db._pages)
    row = encode_row(t, [value], db)
    cell = row[4 + 1 + 2:]
    assert struct.unpack_from("<I", cell)[0] == length
    payload = cell[8:]
    new_pages = db._pages[pages_before:]
    assert len(new_pages) == data_pages + (1 if indirect else 0)
    if data_pages == 0:
        assert payload == value
        return
    lids = unpack_ids(payload)
    if indirect:
        index = new_pages[-1]
        assert lids == [index.lid] and index.page_type == 0x90
        lids = unpack_ids(bytes(index.data[16:4088]))
    by_lid = {p.lid: p for p in new_pages}
    joined = b"".join(bytes(by_lid[lid].data[16:16 + 4080]) for lid in lids)
    assert len(lids) == data_pages
    assert joined[:length] == value


def test_ntext_keeps_text_form_flag():
    db = DatabaseBuilder()
    t = db.add_table("T", [Column("t", "ntext")])
    row = encode_row(t, [Text("abc", one_byte=False)], db)
    assert row == b"\0" * 4 + b"\x00" + b"\x00\x00" + struct.pack("<II", 6, 0) + "abc".encode("utf-16-le")


def test_pack_ids_terminates_last_word():
    assert pack_ids([1, 2]) == struct.pack("<Q", 1 | (2 << 20) | (0xFFFFF << 40))


@pytest.mark.parametrize("call, error", [
    (lambda db, t: encode_row(t, {"Student": "x", "ocjena": 5}, db, stored_columns=7), ValueError),
    (lambda db, t: encode_row(t, {"nope": 1}, db), KeyError),
    (lambda db, t: encode_row(t, list(range(9)), db), ValueError),
    (lambda db, t: encode_row(t, {"izlazio": Raw(b"\x01")}, db), ValueError),
])
def test_rejects_rows_it_cannot_write(call, error):
    db, t = ispiti()
    with pytest.raises(error):
        call(db, t)


def test_positions_that_do_not_tile_need_class_layout():
    db = DatabaseBuilder(engine=True)
    t = db.add_table("T", [Column("a", "int", position=4), Column("b", "int", position=4)])
    with pytest.raises(ValueError):
        encode_row(t, [1, 2], db)
    assert encode_row(t, [1, 2], db, by_position=False) == bytes.fromhex("02000000 fc 01000000 02000000")
