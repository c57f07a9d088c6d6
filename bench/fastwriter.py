"""Benchmark data: a large mixed-column table and a table of large values,
written with the test writer (tests/sdfwriter/), deterministically.

The writer's general row encoder (``rows.encode_row``) handles any table but
costs tens of microseconds a row. The bulk table here has one fixed schema,
so its rows are packed with one precompiled ``struct`` format instead and
handed to the writer's ``add_raw_row``, which places them on pages exactly as
``add_row`` would. ``check_fast_rows`` compares the two encoders on a sample of
rows, so the fast path cannot drift from the writer's own layout.

Bulk row of an engine table (columns laid out by catalog position; every
column here is placed in class order, so positions equal class places):

    offset  width  content
    0       4      row header: 9 stored columns
    4       2      null bitmap (bit ordinal-1 set = NULL; bits 9-15 set, as
                   the engine sets the unused bits)
    6       1      bit area: flag
    7       71     fixed area: id i32 @0, big i64 @4, ratio f64 @12,
                   price money i64 @20, created u32 ticks + i32 days @28,
                   guid 16 bytes @36, amount numeric(18,4) @52 (precision,
                   scale, sign, 16-byte magnitude)
    78      2      entry of the one variable-length column (name): start 0,
                   bit 15 when the text is one byte per character
    80      ...    the name's text
"""

from __future__ import annotations

import datetime as _dt
import decimal
import random
import struct
import sys
import uuid
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

TESTS_DIR = Path(__file__).resolve().parents[1] / "tests"
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

from sdfwriter.database import Column, DatabaseBuilder  # noqa: E402
from sdfwriter import rows as _rows  # noqa: E402

BULK_TABLE = "Bulk"
LOB_TABLE = "Blobs"

_EPOCH = _dt.datetime(1900, 1, 1)
_MASK64 = (1 << 64) - 1
_MASK128 = (1 << 128) - 1
_GOLDEN64 = 0x9E3779B97F4A7C15
_GOLDEN128 = 0x9E3779B97F4A7C15F39CC0605CEDC835
_TICKS_PER_DAY_3 = 8_640_000  # ticks / 3 in a day (300 ticks a second)

# Names: mostly ASCII, some with Latin-1 letters (one byte per character,
# high bytes), some with characters above U+00FF (stored as UTF-16LE).
_ASCII = "Lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore"
_LATIN1 = "Crème brûlée à la façon de Noël, déjà vu über naïve Ærø smörgåsbord señor jalapeño piñata café"
_WIDE = "Ωμέγα Ελληνικά Русский текст 漢字かなカナ ŁódźŻółć Ğüşİöç ΑΒΓΔΕΖΗΘ абвгдеёжзий"


def bulk_columns() -> List[Column]:
    return [
        Column("id", "int"),
        Column("big", "bigint"),
        Column("name", "nvarchar", size=40),
        Column("ratio", "float"),
        Column("price", "money"),
        Column("created", "datetime"),
        Column("flag", "bit"),
        Column("guid", "uniqueidentifier"),
        Column("amount", "numeric", precision=18, scale=4),
    ]


class BulkRow:
    """The stored parts of row i, from which both encoders and SQLite work."""

    __slots__ = ("id", "big", "name", "ratio", "price_units", "days", "ticks", "flag", "guid_le",
                 "amount_negative", "amount_units")

    def __init__(self, i: int) -> None:
        self.id = i
        self.big = ((i + 1) * _GOLDEN64 & _MASK64) - (1 << 63)
        if i % 53 == 0:
            self.name: Optional[str] = None
        else:
            source = _WIDE if i % 10 == 7 else _LATIN1 if i % 10 == 3 else _ASCII
            length = (i * 7) % 41
            start = (i * 13) % (len(source) - 40)
            self.name = source[start:start + length]
        self.ratio = (i % 10007) / 7.0 - 500.0
        self.price_units = (i * 7919) % 2_000_000_000 - 1_000_000_000
        self.days = 36524 + (i % 18000)
        self.ticks = 3 * ((i * 3301) % _TICKS_PER_DAY_3)  # whole milliseconds
        self.flag: Optional[bool] = None if i % 101 == 0 else (i % 3 == 0)
        self.guid_le = ((i + 1) * _GOLDEN128 & _MASK128).to_bytes(16, "little")
        self.amount_negative = i % 7 == 3
        self.amount_units: Optional[int] = None if i % 97 == 0 else (i * 104729) % 10**18

    # Python values, as the reader returns them.
    def created(self) -> _dt.datetime:
        return _EPOCH + _dt.timedelta(days=self.days, milliseconds=self.ticks * 10 // 3)

    def amount(self) -> Optional[decimal.Decimal]:
        if self.amount_units is None:
            return None
        digits = tuple(int(d) for d in str(self.amount_units))
        return decimal.Decimal((1 if self.amount_negative else 0, digits, -4))

    def expected(self) -> Dict[str, Any]:
        """The row as the reader should return it."""
        return {
            "id": self.id, "big": self.big, "name": self.name, "ratio": self.ratio,
            "price": self.price_units / 10000.0, "created": self.created(), "flag": self.flag,
            "guid": uuid.UUID(bytes_le=self.guid_le), "amount": self.amount(),
        }

    def writer_values(self) -> Dict[str, Any]:
        """The row for the writer's general encoder."""
        values = self.expected()
        values["price"] = decimal.Decimal(self.price_units).scaleb(-4)
        return values

    def sqlite_values(self) -> Tuple[Any, ...]:
        """The row for SQLite: datetimes as ISO text, GUIDs as their 16 stored
        bytes, numerics as decimal text."""
        amount = self.amount()
        return (self.id, self.big, self.name, self.ratio, self.price_units / 10000.0,
                self.created().isoformat(sep=" ", timespec="milliseconds"),
                None if self.flag is None else int(self.flag), self.guid_le,
                None if amount is None else str(amount))


# header, bitmap (2), bit area, fixed area (71 bytes), entry of `name`
_BULK_HEAD = struct.Struct("<IBBB" "iqdqIi16sBBB16s" "H")
_ZERO16 = bytes(16)


def encode_bulk_row(r: BulkRow) -> bytes:
    """The row body; the same bytes as rows.encode_row for this table."""
    null_lo = 0
    null_hi = 0xFE  # bits 9-15: the engine marks the bitmap's unused bits
    if r.name is None:
        null_lo |= 1 << 2
    if r.flag is None:
        null_lo |= 1 << 6
    if r.amount_units is None:
        null_hi |= 1  # ordinal 9
        precision = scale = sign = 0
        magnitude = _ZERO16
    else:
        precision, scale, sign = 18, 4, 0 if r.amount_negative else 1
        magnitude = r.amount_units.to_bytes(16, "little")
    if r.name is None:
        text, flag = b"", 0
    else:
        try:
            text, flag = r.name.encode("latin-1"), 0x8000
        except UnicodeEncodeError:
            text, flag = r.name.encode("utf-16-le"), 0
    return _BULK_HEAD.pack(9, null_lo, null_hi, 1 if r.flag else 0,
                           r.id, r.big, r.ratio, r.price_units, r.ticks, r.days, r.guid_le,
                           precision, scale, sign, magnitude, flag) + text


def check_fast_rows(table, db, count: int = 2000) -> None:
    """Raises AssertionError when the fast encoder differs from the writer's."""
    for i in list(range(count)) + [999_983, 123_457]:
        r = BulkRow(i)
        general = _rows.encode_row(table, r.writer_values(), db)
        fast = encode_bulk_row(r)
        if general != fast:
            raise AssertionError(f"fast row encoder differs from rows.encode_row at row {i}")


# ---- large values -------------------------------------------------------------------

# (ntext characters, image bytes) per row, cycled: inline (<= 248 bytes),
# chained through ids in the pointer (<= 379440 bytes) and chained through an
# index page (larger).
_LOB_SIZES = [(60, 120), (2_000, 9_000), (30_000, 60_000), (120, 250_000), (90_000, 200), (210_000, 420_000)]


def lob_columns() -> List[Column]:
    return [Column("id", "int"), Column("label", "nvarchar", size=40), Column("note", "ntext"),
            Column("pic", "image")]


def lob_rows(count: int) -> Iterator[Dict[str, Any]]:
    rng = random.Random(20240607)
    words = (_ASCII + " " + _WIDE).split()
    for i in range(count):
        chars, size = _LOB_SIZES[i % len(_LOB_SIZES)]
        pieces: List[str] = []
        total = 0
        while total < chars:
            w = words[rng.randrange(len(words))] if i % 2 else words[rng.randrange(16)]
            pieces.append(w)
            total += len(w) + 1
        note = " ".join(pieces)[:chars]
        yield {"id": i, "label": f"value {i}", "note": note, "pic": rng.randbytes(size)}


# ---- whole database -----------------------------------------------------------------

def build_database(rows: int, lob_count: int, progress: Callable[[str], None] = lambda s: None
                   ) -> Tuple[bytes, Dict[str, Any]]:
    """The plain file's bytes and the number of bytes of large values stored."""
    # Laid out as the engine does: each table has its own table page whose
    # lid its data pages carry as their owner, and past 65,536 pages the
    # lids' bits 16-19 share byte 6 with the page type.
    db = DatabaseBuilder(engine=True, table_pages=True)
    bulk = db.add_table(BULK_TABLE, bulk_columns())
    check_fast_rows(bulk, db)
    # check_fast_rows encoded no large value, so the builder holds no page yet
    # besides the catalog's.
    add = bulk.add_raw_row
    for i in range(rows):
        add(encode_bulk_row(BulkRow(i)))
        if i and i % 200_000 == 0:
            progress(f"  {i} rows")
    lobs = db.add_table(LOB_TABLE, lob_columns())
    lob_bytes = 0
    for values in lob_rows(lob_count):
        lobs.add_row(values)
        note = values["note"]
        lob_bytes += len(note) * (1 if all(ord(c) < 0x100 for c in note) else 2) + len(values["pic"])
    return db.build().to_bytes(), {"lob_stored_bytes": lob_bytes}


def write_sqlite(path: Path, rows: int, lob_count: int) -> None:
    import sqlite3

    if path.exists():
        path.unlink()
    conn = sqlite3.connect(str(path))
    conn.execute(f"CREATE TABLE {BULK_TABLE} (id INTEGER, big INTEGER, name TEXT, ratio REAL, price REAL, "
                 "created TEXT, flag INTEGER, guid BLOB, amount TEXT)")
    conn.executemany(f"INSERT INTO {BULK_TABLE} VALUES (?,?,?,?,?,?,?,?,?)",
                     (BulkRow(i).sqlite_values() for i in range(rows)))
    conn.execute(f"CREATE TABLE {LOB_TABLE} (id INTEGER, label TEXT, note TEXT, pic BLOB)")
    conn.executemany(f"INSERT INTO {LOB_TABLE} VALUES (?,?,?,?)",
                     ((v["id"], v["label"], v["note"], v["pic"]) for v in lob_rows(lob_count)))
    conn.commit()
    conn.close()
