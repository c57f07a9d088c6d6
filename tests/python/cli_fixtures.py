"""Writer-made databases shared by the package and command-line tests.

``orders_db`` holds one table with a column of every type and three rows: one
with tricky values in every column (text with separators, quotes, a newline
and a NUL; large text and binary values stored on pages of their own; the
extreme integers), one that is NULL everywhere but its key, and one with
empty text and binary values. ``EXPECTED_TEXT`` is the text form each value
must take in the exports, written out by hand.
"""

from __future__ import annotations

import datetime as dt
import uuid
from decimal import Decimal
from pathlib import Path
from typing import Optional

from sdfwriter.database import Column, DatabaseBuilder

PASSWORD = "correct horse battery"

LONG_TEXT = "Line of notes, with commas; " * 300             # 8400 characters: a chain of pages
LONG_BINARY = bytes(range(256)) * 40                          # 10240 bytes
GUID = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")
TRICKY_TEXT = 'Ann, "the" first\nline two\x00end'


def orders_columns():
    return [
        Column("id", "int"),
        Column("name", "nvarchar", size=100),
        Column("amount", "numeric", precision=18, scale=4),
        Column("price", "money"),
        Column("created", "datetime"),
        Column("guid", "uniqueidentifier"),
        Column("paid", "bit"),
        Column("ratio", "float"),
        Column("code", "binary", size=4),
        Column("blob", "varbinary", size=50),
        Column("notes", "ntext"),
        Column("photo", "image"),
        Column("small", "tinyint"),
        Column("short", "smallint"),
        Column("big", "bigint"),
    ]


ROWS = [
    {
        "id": 1, "name": TRICKY_TEXT, "amount": Decimal("-12345678901234.5678"),
        "price": Decimal("1234.5678"), "created": dt.datetime(2024, 5, 1, 13, 45, 0, 250000),
        "guid": GUID, "paid": True, "ratio": 0.1, "code": b"\x00\x01\x02\x03",
        "blob": b"\xde\xad\xbe\xef", "notes": LONG_TEXT, "photo": LONG_BINARY,
        "small": 255, "short": -32768, "big": -(2 ** 63),
    },
    {"id": 2},
    {
        "id": 3, "name": "", "amount": Decimal("0.0000"), "price": Decimal("-0.0001"),
        "created": dt.datetime(1753, 1, 1), "paid": False, "ratio": -2.5e300, "blob": b"",
        "notes": "", "photo": b"", "small": 0, "short": 32767, "big": 2 ** 63 - 1,
    },
]

# Text form of every non-NULL cell in CSV (binary as hex).
EXPECTED_TEXT = [
    {
        "id": "1", "name": TRICKY_TEXT, "amount": "-12345678901234.5678", "price": "1234.5678",
        "created": "2024-05-01T13:45:00.250", "guid": "12345678-9abc-def0-1234-56789abcdef0",
        "paid": "true", "ratio": "0.1", "code": "00010203", "blob": "deadbeef", "notes": LONG_TEXT,
        "photo": LONG_BINARY.hex(), "small": "255", "short": "-32768", "big": str(-(2 ** 63)),
    },
    {"id": "2"},
    {
        "id": "3", "name": "", "amount": "0.0000", "price": "-0.0001", "created": "1753-01-01T00:00:00",
        "paid": "false", "ratio": "-2.5e+300", "blob": "", "notes": "", "photo": "", "small": "0",
        "short": "32767", "big": str(2 ** 63 - 1),
    },
]

COLUMN_NAMES = [c.name for c in orders_columns()]


def build_orders(engine: bool = False) -> DatabaseBuilder:
    db = DatabaseBuilder(engine=engine)
    orders = db.add_table("Orders", orders_columns())
    for row in ROWS:
        orders.add_row(row)
    customers = db.add_table("Customers", [Column("id", "int"), Column("name", "nvarchar", size=50)])
    customers.add_row({"id": 10, "name": "Zoë"})
    customers.add_row({"id": 11, "name": "Bob"})
    return db


def write_orders(path: Path, password: Optional[str] = None, mode: int = 3) -> Path:
    return build_orders().write(path, password=password, mode=mode)


def write_odd_names(path: Path) -> Path:
    """Tables whose names are hostile as file names or clash in SQLite."""
    db = DatabaseBuilder()
    for name in ("../escape", "a/b", 'we"ird name', "Data", "data"):
        t = db.add_table(name, [Column("id", "int"), Column("ID", "int"), Column('q"t', "nvarchar", size=10)])
        t.add_row({"id": 1, "ID": 2, 'q"t': name})
    return db.write(path)


def run(capsys, *argv):
    """Runs the command line in-process: (exit code, stdout, stderr); never a traceback."""
    from sdfkit import cli

    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    assert "Traceback" not in err
    return code, out, err
