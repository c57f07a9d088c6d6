"""The test writer's engine catalog rows match rows the engine wrote."""

import struct

import pytest

from sdfwriter import catalog


def _records(page: bytes):
    count = struct.unpack_from("<I", page, 20)[0] & 0xFFF
    for j in range(count):
        entry = struct.unpack_from("<I", page, 4092 - 4 * j)[0]
        offset, size = entry & 0xFFF, (entry >> 12) & 0xFFF
        yield page[24 + offset + 4:24 + offset + size]


@pytest.fixture
def avpresenter_catalog(realdata_dir):
    data = (realdata_dir / "avpresenter.sdf").read_bytes()
    page = data[8 * 4096:9 * 4096]  # the catalog's data page
    assert page[6] == 0x40 and page[16] == 3
    return list(_records(page))


def _without_padding_bits(row: bytes) -> bytes:
    """The engine also sets null bits 38 and 39, which name no field."""
    return row[:8] + bytes([row[8] & 0x3F]) + row[9:]


def test_engine_table_row_matches_the_engine(avpresenter_catalog):
    real = _without_padding_bits(avpresenter_catalog[4])
    version = struct.unpack_from("<Q", real, 13)[0]
    mine = catalog.table_row("Items", 0x407, engine=True, values={"SysObjectVersion": version})
    assert mine == real


def test_engine_column_row_matches_the_engine(avpresenter_catalog):
    real = _without_padding_bits(avpresenter_catalog[6])  # Items.ScheduleID, uniqueidentifier, not null
    version = struct.unpack_from("<Q", real, 13)[0]
    auto = struct.unpack_from("<H", real, 47)[0]
    mine = catalog.column_row("Items", "ScheduleID", type_code=14, size=16, db_type=0x65, object_ordinal=1,
                              position=16, nullable=False, engine=True,
                              values={"SysObjectVersion": version, "SysColumnAutoType": auto})
    assert mine == real


@pytest.mark.parametrize("text,engine,utf16,stored,flag", [
    ("Verkn\u00fcpfung", True, False, b"Verkn\xfcpfung\0", True),
    ("Verkn\u00fcpfung", False, False, "Verkn\u00fcpfung".encode("utf-8") + b"\0", False),
    ("\u03a9", True, False, b"\xa9\x03\0\0", False),
    ("ab", True, True, b"a\0b\0\0\0", False),
])
def test_text_forms(text, engine, utf16, stored, flag):
    assert catalog.encode_text(text, engine, utf16) == (stored, flag)


def test_fixed_field_offsets():
    assert [catalog.fixed_offset(f) for f in ("SysObjectType", "SysObjectOrdinal", "SysObjectCedbInfo",
                                              "SysTablePageId", "SysColumnType", "SysColumnPosition")] == \
        [11, 21, 23, 27, 41, 49]
