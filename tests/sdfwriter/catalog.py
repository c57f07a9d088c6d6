"""Catalog rows: one row per table, column, index and constraint of the
system catalog.

A catalog row is the row body of a 38-field table (all numbers little-endian):

    offset  width  content
    0       4      row header (38 in engine rows; not read otherwise)
    4       5      null bitmap, bit n = field n
    9       2      bit area of the nine bit fields (engine rows)
    11      58     fixed part: every fixed field, in field order
    69      20     ten u16 offset words, one per variable field: start from
                   byte 89 in bits 0-14, bit 15 = one-byte text (engine rows)
    89      ...    variable data

Two forms are written. The plain form leaves bytes 0-3, 9-10, 21-22 and 49-50
zero (or noise) and stores owner/name as UTF-8 ended by a zero byte. The
engine form has header 38, SysObjectOrdinal, SysColumnPosition, the bit area,
and texts stored like nvarchar cells: one byte per character when every
character is below U+0100 (flag bit 15 set), otherwise UTF-16LE; both ended by
U+0000. Index and constraint rows exist only in the engine form; their key
fields are 20-byte entries, one per key column (see key_entries).
"""

from __future__ import annotations

import random
import struct
from typing import Dict, Iterable, List, Optional, Sequence, Tuple, Union

# (name, kind, object type it applies to or -1). Kinds: 0 u8, 2 u16, 3 i32,
# 4 u32, 8 text, 10 u64, 11 varbytes, 12 longbytes, 15 bit.
FIELDS: List[Tuple[str, int, int]] = [
    ("SysObjectType", 2, -1), ("SysObjectOwner", 8, -1), ("SysObjectName", 8, -1),
    ("SysObjectIsSystem", 15, -1), ("SysObjectVersion", 10, -1), ("SysObjectOrdinal", 2, -1),
    ("SysObjectCedbInfo", 4, -1), ("SysTablePageId", 4, 1), ("SysTableNick", 3, 1),
    ("SysTableTrackingType", 2, 1), ("SysTableDdlGranted", 4, 1), ("SysTableReadOnly", 15, 1),
    ("SysTableCompressed", 15, 1), ("SysColumnType", 2, 4), ("SysColumnSize", 2, 4),
    ("SysColumnPrecision", 0, 4), ("SysColumnScale", 0, 4), ("SysColumnFixed", 15, 4),
    ("SysColumnNullable", 15, 4), ("SysColumnWriteable", 15, 4), ("SysColumnAutoType", 2, 4),
    ("SysColumnPosition", 2, 4), ("SysColumnDefault", 8, 4), ("SysColumnCompressed", 15, 4),
    ("SysIndexRoot", 4, 2), ("SysIndexKey", 11, 2), ("SysIndexUnique", 15, 2),
    ("SysIndexNullOption", 2, 2), ("SysIndexPositional", 15, 2), ("SysIndexHistogram", 12, 2),
    ("SysConstraintType", 4, 8), ("SysConstraintIndex", 8, 8), ("SysConstraintTargetIndex", 8, 8),
    ("SysConstraintTargetTable", 8, 8), ("SysConstraintOnDelete", 4, 8), ("SysConstraintOnUpdate", 4, 8),
    ("SysConstraintKey", 11, 8), ("SysConstraintColumn", 8, 8),
]
FIELD_INDEX: Dict[str, int] = {name: i for i, (name, _, _) in enumerate(FIELDS)}
_KIND_SIZE = {0: 1, 2: 2, 3: 4, 4: 4, 10: 8}

HEADER_OFFSET = 0
NULL_BITMAP_OFFSET = 4
BIT_AREA_OFFSET = 9
FIXED_OFFSET = 11
VAR_WORDS_OFFSET = 69
VAR_DATA_OFFSET = 89
ENGINE_HEADER = 38
ONE_BYTE_FLAG = 0x8000

OBJ_TABLE, OBJ_INDEX, OBJ_COLUMN, OBJ_CONSTRAINT = 1, 2, 4, 8
AUTO_TYPE_IDENTITY, AUTO_TYPE_NONE = 0, 1000
CON_PRIMARY_KEY, CON_UNIQUE, CON_FOREIGN_KEY, CON_DEFAULT = 0, 1, 2, 3
ACTIONS = {"NO ACTION": 0, "CASCADE": 1, "SET NULL": 2, "SET DEFAULT": 3}
NO_ACTION_CODE = 0
KEY_ENTRY_SIZE = 20
KEY_FLAGS, KEY_FLAGS_CASE_SENSITIVE = 0x00030001, 0x00030000
CATALOG_OWNER = "__SysObjects"  # owner of every table row; gives the catalog pages their "__Sys" mark


def _layout() -> Tuple[Dict[int, Tuple[int, int]], List[int], List[int]]:
    fixed, var, bits, pos = {}, [], [], FIXED_OFFSET
    for i, (_, kind, _) in enumerate(FIELDS):
        if kind in _KIND_SIZE:
            fixed[i] = (pos, _KIND_SIZE[kind])
            pos += _KIND_SIZE[kind]
        elif kind == 15:
            bits.append(i)
        else:
            var.append(i)
    assert pos == VAR_WORDS_OFFSET and len(var) == 10 and len(bits) == 9
    return fixed, var, bits


FIXED_FIELDS, VAR_FIELDS, BIT_FIELDS = _layout()  # field -> (offset, width); var/bit fields in order


def fixed_offset(field: str) -> int:
    """Row offset of a fixed field, e.g. fixed_offset("SysColumnPosition") == 49."""
    return FIXED_FIELDS[FIELD_INDEX[field]][0]


def encode_text(value: str, engine: bool, utf16: bool = False) -> Tuple[bytes, bool]:
    """(stored bytes with their terminator, one-byte flag). Lone surrogates
    make damaged texts: U+DC80..U+DCFF a byte that is not UTF-8 in a plain
    row (as ``surrogateescape`` decodes it), any other a lone UTF-16 unit."""
    if not engine:
        return value.encode("utf-8", "surrogateescape") + b"\0", False
    if not utf16 and all(ord(ch) < 0x100 for ch in value):
        return value.encode("latin-1") + b"\0", True
    return value.encode("utf-16-le", "surrogatepass") + b"\0\0", False


def catalog_row(object_type: int, owner: Optional[str], name: Optional[str], *,
                values: Optional[Dict[str, int]] = None,
                null: Iterable[str] = (),
                bits: Iterable[str] = (),
                engine: bool = False,
                header: Optional[int] = None,
                utf16_owner: bool = False,
                utf16_name: bool = False,
                var: Optional[Dict[str, Union[str, bytes, None]]] = None,
                noise: Optional[random.Random] = None) -> bytes:
    """One catalog row body.

    values: fixed fields by name (missing ones are 0). A field is null when it
    does not apply to object_type, is named in `null`, or is a text passed as
    None. bits: bit fields set in the engine bit area. header: overrides the
    row header (38 in engine rows, 0 otherwise). noise: fills the bytes a
    plain reader does not look at (header, bit area, SysObjectOrdinal,
    SysColumnPosition) with random bytes, never a header of 38. var: the
    other variable fields by name (text fields as str, key and histogram
    fields as bytes; None or missing: NULL).
    """
    values = dict(values or {})
    null = set(null)
    row = bytearray(VAR_DATA_OFFSET)
    for i, (fname, _, applies) in enumerate(FIELDS):
        if applies not in (-1, object_type) or fname in null:
            row[NULL_BITMAP_OFFSET + i // 8] |= 1 << (i % 8)
    values.setdefault("SysObjectType", object_type)
    for fname, value in values.items():
        off, width = FIXED_FIELDS[FIELD_INDEX[fname]]
        row[off:off + width] = (value & ((1 << (8 * width)) - 1)).to_bytes(width, "little")

    if header is None:
        header = ENGINE_HEADER if engine else 0
    struct.pack_into("<I", row, HEADER_OFFSET, header)
    if engine:
        area = 0
        for b in bits:
            area |= 1 << BIT_FIELDS.index(FIELD_INDEX[b])
        struct.pack_into("<H", row, BIT_AREA_OFFSET, area)
    elif noise is not None:
        header_noise = noise.getrandbits(32)
        if header_noise == ENGINE_HEADER:
            header_noise += 1
        struct.pack_into("<I", row, HEADER_OFFSET, header_noise)
        for off, width in ((BIT_AREA_OFFSET, 2), (fixed_offset("SysObjectOrdinal"), 2),
                           (fixed_offset("SysColumnPosition"), 2)):
            row[off:off + width] = noise.randbytes(width)

    # Variable fields, stored one after the other: word k holds the start of
    # field k (where field k - 1 ends) and field k's one-byte flag; the last
    # field runs to the row end.
    data = bytearray()
    texts = {FIELD_INDEX["SysObjectOwner"]: (owner, utf16_owner), FIELD_INDEX["SysObjectName"]: (name, utf16_name)}
    others = {FIELD_INDEX[fname]: value for fname, value in (var or {}).items()}
    flags = []
    for field in VAR_FIELDS:
        one_byte = False
        if field in texts:
            value, utf16 = texts[field]
        else:
            value, utf16 = others.get(field), False
        if value is None:
            row[NULL_BITMAP_OFFSET + field // 8] |= 1 << (field % 8)
        elif isinstance(value, str):
            stored, one_byte = encode_text(value, engine, utf16)
            data += stored
        else:
            data += bytes(value)
        flags.append((len(data), one_byte))
    for k in range(len(VAR_FIELDS)):
        word = (flags[k - 1][0] if k > 0 else 0) | (ONE_BYTE_FLAG if flags[k][1] else 0)
        struct.pack_into("<H", row, VAR_WORDS_OFFSET + 2 * k, word)
    return bytes(row + data)


def table_row(name: str, table_page_id: int, *, engine: bool = False, utf16_name: bool = False,
              noise: Optional[random.Random] = None, **kwargs) -> bytes:
    """Catalog row of a table; the low byte of table_page_id is its object id."""
    values = {"SysTablePageId": table_page_id}
    if engine:
        values["SysObjectOrdinal"] = 0xFFFF
    values.update(kwargs.pop("values", {}))
    return catalog_row(OBJ_TABLE, CATALOG_OWNER, name, values=values, engine=engine,
                       utf16_name=utf16_name, noise=noise, **kwargs)


def column_row(table_name: str, name: str, *, type_code: int, size: int, precision: int = 0, scale: int = 0,
               catalog_ordinal: int = 0, db_type: int = 0, object_ordinal: Optional[int] = None,
               position: Optional[int] = None, nullable: bool = True, fixed: bool = True,
               engine: bool = False, utf16_owner: bool = False, utf16_name: bool = False,
               default: Optional[str] = None, identity: bool = False,
               noise: Optional[random.Random] = None, **kwargs) -> bytes:
    """Catalog row of a column. catalog_ordinal goes to the high half of
    SysObjectCedbInfo, db_type to its low half; object_ordinal (engine:
    SysObjectOrdinal, counted from 0) and position (SysColumnPosition) are
    written only when given. default: the DEFAULT expression text. identity:
    SysColumnAutoType 0 and not writeable (engine rows; 1000 otherwise)."""
    values = {
        "SysObjectCedbInfo": (db_type & 0xFFFF) | ((catalog_ordinal & 0xFFFF) << 16),
        "SysColumnType": type_code, "SysColumnSize": size,
        "SysColumnPrecision": precision, "SysColumnScale": scale,
    }
    null = set(kwargs.pop("null", ()))
    if object_ordinal is not None:
        values["SysObjectOrdinal"] = object_ordinal
    if position is not None:
        values["SysColumnPosition"] = position
    if engine:
        values["SysColumnAutoType"] = AUTO_TYPE_IDENTITY if identity else AUTO_TYPE_NONE
    values.update(kwargs.pop("values", {}))
    var = dict(kwargs.pop("var", {}))
    var.setdefault("SysColumnDefault", default)
    bits = [] if identity else ["SysColumnWriteable"]
    if nullable:
        bits.append("SysColumnNullable")
    if fixed:
        bits.append("SysColumnFixed")
    return catalog_row(OBJ_COLUMN, table_name, name, values=values, null=null, bits=bits, engine=engine,
                       utf16_owner=utf16_owner, utf16_name=utf16_name, var=var, noise=noise, **kwargs)


def key_entries(columns: Sequence[Tuple[int, int]], case_sensitive: bool = False) -> bytes:
    """Key field of an index or foreign key: one 20-byte entry per
    (SysObjectOrdinal, type code), in key order."""
    out = bytearray()
    for ordinal, type_code in columns:
        entry = bytearray(KEY_ENTRY_SIZE)
        struct.pack_into("<I", entry, 0, (ordinal & 0x3FFF) | (type_code << 14))
        struct.pack_into("<I", entry, 8, KEY_FLAGS_CASE_SENSITIVE if case_sensitive else KEY_FLAGS)
        out += entry
    return bytes(out)


def index_row(table_name: str, name: str, key: bytes, *, unique: bool = False, positional: bool = False,
              null_option: int = 0, **kwargs) -> bytes:
    """Engine catalog row of an index on table_name; key as key_entries gives it."""
    values = {"SysIndexNullOption": null_option, **kwargs.pop("values", {})}
    bits = (["SysIndexUnique"] if unique else []) + (["SysIndexPositional"] if positional else [])
    var = {"SysIndexKey": key, "SysIndexHistogram": b"", **kwargs.pop("var", {})}
    return catalog_row(OBJ_INDEX, table_name, name, values=values, bits=bits, engine=True, var=var, **kwargs)


def constraint_row(table_name: str, name: str, constraint_type: int, *, index: Optional[str] = None,
                   target_index: Optional[str] = None, target_table: Optional[str] = None,
                   key: Optional[bytes] = None, on_delete: int = NO_ACTION_CODE,
                   on_update: int = NO_ACTION_CODE, **kwargs) -> bytes:
    """Engine catalog row of a constraint on table_name (CON_PRIMARY_KEY,
    CON_UNIQUE, CON_FOREIGN_KEY or CON_DEFAULT). Actions are written on
    foreign keys only; other constraints carry 0xFFFFFFFF there."""
    if constraint_type != CON_FOREIGN_KEY:
        on_delete = on_update = 0xFFFFFFFF
    values = {"SysConstraintType": constraint_type, "SysConstraintOnDelete": on_delete,
              "SysConstraintOnUpdate": on_update, **kwargs.pop("values", {})}
    var = {"SysConstraintIndex": index, "SysConstraintTargetIndex": target_index,
           "SysConstraintTargetTable": target_table, "SysConstraintKey": key, **kwargs.pop("var", {})}
    return catalog_row(OBJ_CONSTRAINT, table_name, name, values=values, engine=True, var=var, **kwargs)
