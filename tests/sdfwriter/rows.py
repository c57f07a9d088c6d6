"""Data rows and large values.

A data row body (all numbers little-endian), for the M columns it stores:

    offset      width       content
    0           4           row header: number of columns stored (engine
                            tables; plain files leave it zero or noise)
    4           N=(M+7)/8   null bitmap, bit (ordinal - 1) set = NULL; the
                            engine also sets the unused bits of the last byte
    4+N         B=(K+7)/8   bit values of the K bit columns
    F0=4+N+B    ...         fixed area: every fixed column, NULL ones zeroed
    F           2*V         one u16 per variable-length column: start counted
                            from D in bits 0-14, bit 15 = one-byte text
    D=F+2V      ...         variable data

Plain tables take each class (fixed, bit, variable) in column order; engine
tables put each column at its catalog position (byte offset in the fixed
area, bit index, entry index). A row written before ALTER TABLE ... ADD
stores only the columns with ordinal <= its header (stored_columns=).

Large values (ntext, image) are stored as a pointer: u32 length L, 4 unused
bytes, then the value itself (L <= 248), a packed list of the ids of the
pages holding its 4080-byte chunks (L <= 379440), or the id of an index page
(type 0x90) listing them.
"""

from __future__ import annotations

import datetime as _dt
import decimal
import struct
import uuid
from typing import Any, Dict, List, Optional, Sequence, Tuple

INLINE_MAX = 248
CHUNK_SIZE = 4080
DIRECT_MAX_IDS = 93
DIRECT_MAX = DIRECT_MAX_IDS * CHUNK_SIZE      # 379440
INDEX_MAX_IDS = 1527
CHAIN_MAX = INDEX_MAX_IDS * CHUNK_SIZE        # 6230160
END_OF_LIST = 0xFFFFF
ONE_BYTE_FLAG = 0x8000
VAR_START_MAX = 0x7FFF

_EPOCH = _dt.date(1900, 1, 1)

_TINYINT, _SMALLINT, _INT, _BIGINT, _NCHAR = 0, 1, 3, 5, 7
_NVARCHAR, _NTEXT, _BINARY, _VARBINARY, _IMAGE = 8, 9, 10, 11, 12
_DATETIME, _GUID, _BIT, _REAL, _FLOAT, _MONEY, _NUMERIC = 13, 14, 15, 16, 17, 18, 19
_INT_FORMATS = {_TINYINT: "<B", _SMALLINT: "<h", _INT: "<i", _BIGINT: "<q"}


class Raw:
    """Exact bytes for a cell (for a variable-length cell, with its one-byte flag)."""

    def __init__(self, data: bytes, one_byte: bool = False) -> None:
        self.data = bytes(data)
        self.one_byte = one_byte


class Text:
    """Text with a chosen stored form: one_byte=False forces UTF-16LE, True
    forces one byte per character (every character must be below U+0100)."""

    def __init__(self, value: str, one_byte: Optional[bool] = None) -> None:
        self.value = value
        self.one_byte = one_byte


# ---- cell encodings --------------------------------------------------------------

def encode_text(value: Any) -> Tuple[bytes, bool]:
    """(stored bytes, one-byte flag): one byte per character when every
    character is below U+0100, unless a Text says otherwise."""
    one_byte = None
    if isinstance(value, Text):
        value, one_byte = value.value, value.one_byte
    if not isinstance(value, str):
        raise TypeError(f"text expected, got {type(value).__name__}")
    if one_byte is None:
        one_byte = all(ord(ch) < 0x100 for ch in value)
    if one_byte:
        return value.encode("latin-1"), True
    return value.encode("utf-16-le"), False


def encode_datetime(value: _dt.datetime) -> bytes:
    """u32 ticks of 1/300 s since midnight (rounded), then i32 days since 1900-01-01."""
    days = (value.date() - _EPOCH).days
    micros = ((value.hour * 60 + value.minute) * 60 + value.second) * 1_000_000 + value.microsecond
    ticks = (micros * 300 + 500_000) // 1_000_000
    return struct.pack("<Ii", ticks, days)


def encode_numeric(value: Any, precision: int, scale: int) -> bytes:
    """precision, scale, sign (1 = positive), 16-byte magnitude of value * 10^scale."""
    d = value if isinstance(value, decimal.Decimal) else decimal.Decimal(str(value))
    magnitude = int((abs(d) * (decimal.Decimal(10) ** scale)).to_integral_value(rounding=decimal.ROUND_HALF_EVEN))
    if magnitude >= 1 << 128:
        raise ValueError("numeric value too large")
    sign = 0 if d.is_signed() else 1
    return bytes([precision & 0xFF, scale & 0xFF, sign]) + magnitude.to_bytes(16, "little")


def encode_money(value: Any) -> bytes:
    d = value if isinstance(value, decimal.Decimal) else decimal.Decimal(str(value))
    return struct.pack("<q", int((d * 10000).to_integral_value(rounding=decimal.ROUND_HALF_EVEN)))


def _padded(data: bytes, size: int, fill: bytes, what: str) -> bytes:
    if len(data) > size:
        raise ValueError(f"{what} of {len(data)} bytes does not fit in {size}")
    return data + fill * ((size - len(data)) // len(fill))


def encode_fixed(column, value: Any) -> bytes:
    """The fixed-area bytes of a non-NULL cell."""
    size = column.fixed_size
    if isinstance(value, Raw):
        if len(value.data) != size:
            raise ValueError(f"column {column.name!r} takes {size} bytes, Raw has {len(value.data)}")
        return value.data
    code = column.type_code
    if code in _INT_FORMATS:
        return struct.pack(_INT_FORMATS[code], int(value))
    if code == _DATETIME:
        return encode_datetime(value)
    if code == _GUID:
        data = value.bytes_le if isinstance(value, uuid.UUID) else bytes(value)
        if len(data) != 16:
            raise ValueError("a uniqueidentifier is 16 bytes")
        return data
    if code == _REAL:
        return struct.pack("<f", float(value))
    if code == _FLOAT:
        return struct.pack("<d", float(value))
    if code == _MONEY:
        return encode_money(value)
    if code == _NUMERIC:
        return encode_numeric(value, column.precision, column.scale)
    if code == _NCHAR:
        text = value.value if isinstance(value, Text) else value
        return _padded(text.encode("utf-16-le"), size, " ".encode("utf-16-le"), f"nchar {column.name!r}")
    return _padded(bytes(value), size, b"\0", f"column {column.name!r}")


def pack_ids(ids: Sequence[int]) -> bytes:
    """Packed 20-bit id list, three per u64 word at bits 0, 20, 40; the unused
    places of the last word hold the 0xFFFFF terminator."""
    out = bytearray()
    for w in range(0, len(ids), 3):
        group = list(ids[w:w + 3]) + [END_OF_LIST] * (3 - len(ids[w:w + 3]))
        word = 0
        for k, value in enumerate(group):
            word |= (value & 0xFFFFF) << (20 * k)
        out += struct.pack("<Q", word)
    return bytes(out)


def lob_pointer(data: bytes, db) -> bytes:
    """The cell bytes of a large value; pages for a chained value are added to db."""
    length = len(data)
    if length <= INLINE_MAX:
        payload = data
    else:
        if length > CHAIN_MAX:
            raise ValueError(f"a large value holds at most {CHAIN_MAX} bytes")
        ids = [db.add_lob_data_page(data[at:at + CHUNK_SIZE]) for at in range(0, length, CHUNK_SIZE)]
        payload = pack_ids(ids) if length <= DIRECT_MAX else pack_ids([db.add_lob_index_page(ids)])
    return struct.pack("<II", length, 0) + payload


def encode_var(column, value: Any, db) -> Tuple[bytes, bool]:
    """(cell bytes, one-byte flag) of a non-NULL variable-length cell."""
    if isinstance(value, Raw):
        return value.data, value.one_byte
    code = column.type_code
    if code == _NVARCHAR:
        return encode_text(value)
    if code == _NTEXT:
        if isinstance(value, (bytes, bytearray)):
            return lob_pointer(bytes(value), db), False
        stored, one_byte = encode_text(value)
        return lob_pointer(stored, db), one_byte
    if code == _IMAGE:
        return lob_pointer(bytes(value), db), False
    return bytes(value), False


# ---- rows ---------------------------------------------------------------------------

def _values_by_column(table, values) -> List[Any]:
    columns = table.columns
    if isinstance(values, dict):
        names = {c.name for c in columns}
        unknown = [k for k in values if k not in names]
        if unknown:
            raise KeyError(f"no such column: {unknown[0]!r}")
        return [values.get(c.name) for c in columns]
    values = list(values)
    if len(values) > len(columns):
        raise ValueError(f"{len(values)} values for {len(columns)} columns")
    return values + [None] * (len(columns) - len(values))


def _class_places(columns) -> Dict[int, int]:
    """Places in class order: fixed offsets, bit indexes, entry indexes."""
    places, fixed, bits, var = {}, 0, 0, 0
    for c in columns:
        if c.is_bit:
            places[id(c)], bits = bits, bits + 1
        elif c.is_var_length:
            places[id(c)], var = var, var + 1
        else:
            places[id(c)], fixed = fixed, fixed + c.fixed_size
    return places


def _position_places(columns) -> Dict[int, int]:
    """The columns' positions, checked to form a layout of their own."""
    if any(c.position is None for c in columns):
        raise ValueError("every column needs a position")
    spans = sorted((c.position, c.fixed_size) for c in columns if not (c.is_bit or c.is_var_length))
    end = 0
    for offset, size in spans:
        if offset != end:
            raise ValueError("fixed column positions do not tile the fixed area")
        end += size
    for kind in (lambda c: c.is_bit, lambda c: c.is_var_length):
        if sorted(c.position for c in columns if kind(c)) != list(range(sum(1 for c in columns if kind(c)))):
            raise ValueError("bit and variable-length positions must be 0 .. count-1")
    return {id(c): c.position for c in columns}


def encode_row(table, values, db, *, stored_columns: Optional[int] = None, header: Optional[int] = None,
               by_position: Optional[bool] = None) -> bytes:
    """The body of one data row.

    values: dict column name -> value (missing = NULL) or a list in column
    order. stored_columns (engine tables): write a row as stored before the
    columns of higher ordinal were added; their values must be NULL.
    header: the row header word as given (default: the stored column count
    in engine tables, 0 or noise otherwise). by_position: lay the row out by
    the columns' positions (default: for engine tables) or in class order.
    """
    columns = table.columns
    cells = _values_by_column(table, values)
    engine = bool(getattr(table, "engine", False))
    if by_position is None:
        by_position = engine
    stored = [c for c in columns if stored_columns is None or c.ordinal <= stored_columns]
    if stored_columns is not None:
        if not by_position:
            raise ValueError("rows with fewer stored columns are laid out by position")
        for c, v in zip(columns, cells):
            if c.ordinal > stored_columns and v is not None:
                raise ValueError(f"column {c.name!r} is not stored in this row")
    value_of = {id(c): v for c, v in zip(columns, cells)}
    places = _position_places(stored) if by_position else _class_places(stored)

    count = len(stored)
    null_bytes = (count + 7) // 8
    bitmap = bytearray(null_bytes)
    for c, v in zip(columns, cells):
        if v is None and 1 <= c.ordinal <= 8 * null_bytes:
            bitmap[(c.ordinal - 1) // 8] |= 1 << ((c.ordinal - 1) % 8)
    if engine:
        for bit in range(count, 8 * null_bytes):
            bitmap[bit // 8] |= 1 << (bit % 8)

    bit_columns = [c for c in stored if c.is_bit]
    bit_area = bytearray((len(bit_columns) + 7) // 8)
    for c in bit_columns:
        v = value_of[id(c)]
        if isinstance(v, Raw):
            raise ValueError("a bit cell has no bytes of its own")
        if v:
            bit_area[places[id(c)] // 8] |= 1 << (places[id(c)] % 8)

    fixed_columns = [c for c in stored if not (c.is_bit or c.is_var_length)]
    fixed = bytearray(sum(c.fixed_size for c in fixed_columns))
    for c in fixed_columns:
        v = value_of[id(c)]
        if v is not None:
            at = places[id(c)]
            fixed[at:at + c.fixed_size] = encode_fixed(c, v)

    var_columns = sorted((c for c in stored if c.is_var_length), key=lambda c: places[id(c)])
    entries, data = bytearray(), bytearray()
    for c in var_columns:
        v = value_of[id(c)]
        start, flag = len(data), 0
        if start > VAR_START_MAX:
            raise ValueError("variable-length data exceeds 32767 bytes")
        if v is not None:
            cell, one_byte = encode_var(c, v, db)
            data += cell
            flag = ONE_BYTE_FLAG if one_byte else 0
        entries += struct.pack("<H", start | flag)

    if header is None:
        noise = getattr(db, "noise", None)
        if engine:
            header = count
        elif noise is not None:
            header = noise.getrandbits(32)
        else:
            header = 0
    return struct.pack("<I", header & 0xFFFFFFFF) + bytes(bitmap) + bytes(bit_area) + bytes(fixed) \
        + bytes(entries) + bytes(data)
