#!/usr/bin/env python3
"""Generates the bundled sample databases:

    python tests/make_sample.py            # writes examples/sample.sdf and
                                           # examples/sample-encrypted.sdf

examples/sample.sdf is a small bookshop: customers, products, orders and
order lines, related by their ids. Between them the tables use every column
type (nchar and real included), hold NULLs, a large text and a large image
stored on pages of their own, and an order whose notes make the row too long
for one page, so it is stored in fragments. examples/sample-encrypted.sdf
holds the same data encrypted (AES-128 with SHA-256, password
"sample-password").

The output is the same on every run: the data is fixed and the writer uses
no randomness.
"""

from __future__ import annotations

import argparse
import datetime as dt
import struct
import sys
import uuid
import zlib
from decimal import Decimal
from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(TESTS_DIR))

from sdfwriter.database import Column, DatabaseBuilder  # noqa: E402

PASSWORD = "sample-password"
EXAMPLES_DIR = TESTS_DIR.parent / "examples"


def cover_png(width: int = 96, height: int = 64) -> bytes:
    """A small gradient picture as a real PNG file, stored uncompressed so
    that it spans several pages."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            rows += bytes((x * 255 // (width - 1), y * 255 // (height - 1), 160))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 0))
            + chunk(b"IEND", b""))


DESCRIPTION = "\n\n".join(
    f"Chapter {n}. " + " ".join(
        f"The lighthouse keeper counted {n * 7 + k} ships before the storm reached the bay."
        for k in range(12))
    for n in range(1, 9)
)

# About 3400 characters stored as UTF-16 (the arrow is outside one-byte
# text): the row is longer than a page and is stored in fragments.
LONG_NOTE = "Deliver to the back door → ring twice. " * 88


def build() -> DatabaseBuilder:
    db = DatabaseBuilder(engine=True)

    customers = db.add_table("Customers", [
        Column("CustomerId", "int", nullable=False),
        Column("Name", "nvarchar", size=100, nullable=False),
        Column("Email", "nvarchar", size=200),
        Column("Country", "nchar", size=4),                       # nchar(2): two UTF-16 characters
        Column("Joined", "datetime"),
        Column("IsActive", "bit"),
        Column("CustomerKey", "uniqueidentifier"),
    ])
    customers.add_row([1, "Ada Lovelace", "ada@example.org", "GB", dt.datetime(2021, 3, 14, 9, 26, 53),
                       True, uuid.UUID("6f9619ff-8b86-d011-b42d-00c04fc964ff")])
    customers.add_row([2, "Łukasz Żółw", None, "PL", dt.datetime(2022, 11, 2, 17, 5), True,
                       uuid.UUID("0e984725-c51c-4bf4-9960-e1c80e27aba0")])
    customers.add_row([3, "Søren Kierkegaard", "soren@example.dk", "DK", dt.datetime(2019, 5, 5), False, None])
    customers.add_row([4, "山田 花子", "hanako@example.jp", "JP", None, None,
                       uuid.UUID("b4c3d2e1-0f1e-2d3c-4b5a-69788796a5b4")])

    products = db.add_table("Products", [
        Column("ProductId", "int", nullable=False),
        Column("Sku", "nchar", size=16),                          # nchar(8)
        Column("Title", "nvarchar", size=200, nullable=False),
        Column("Price", "money"),
        Column("Weight", "real"),
        Column("Rating", "float"),
        Column("Stock", "smallint"),
        Column("Category", "tinyint"),
        Column("Barcode", "binary", size=8),
        Column("Thumbnail", "varbinary", size=200),
        Column("Description", "ntext"),
        Column("Cover", "image"),
    ])
    products.add_row([10, "BK-0001", "The Lighthouse Keeper", Decimal("24.9900"), 0.45, 4.75, 12, 1,
                      bytes.fromhex("0978030640615a01"), b"\x89PNG-thumb", DESCRIPTION, cover_png()])
    products.add_row([11, "BK-0002", "Tea & Biscuits: A Field Guide", Decimal("9.5000"), 0.2, None, 0, 2,
                      bytes.fromhex("0978014102290a07"), None, "A short guide.", None])
    products.add_row([12, "MG-0100", "Café Monthly, issue 7", Decimal("3.2500"), 0.1, 3.9, -1, 3,
                      None, b"", None, b"GIF89a"])

    orders = db.add_table("Orders", [
        Column("OrderId", "bigint", nullable=False),
        Column("CustomerId", "int", nullable=False),
        Column("OrderDate", "datetime", nullable=False),
        Column("Total", "numeric", precision=12, scale=2),
        Column("Shipped", "bit"),
        Column("Notes", "nvarchar", size=4000),
    ])
    orders.add_row([1001, 1, dt.datetime(2023, 1, 9, 10, 30), Decimal("59.48"), True, None])
    orders.add_row([1002, 2, dt.datetime(2023, 1, 10, 8, 0, 0, 500000), Decimal("9.50"), True, "Gift wrap, please."])
    orders.add_row([1003, 4, dt.datetime(2023, 2, 1, 23, 59, 59, 997000), Decimal("16.25"), False, LONG_NOTE])
    orders.add_row([1004, 3, dt.datetime(2023, 2, 2, 12, 0), None, None, None])

    lines = db.add_table("OrderLines", [
        Column("OrderId", "bigint", nullable=False),
        Column("LineNo", "smallint", nullable=False),
        Column("ProductId", "int", nullable=False),
        Column("Quantity", "int", nullable=False),
        Column("UnitPrice", "numeric", precision=10, scale=2),
        Column("Discount", "real"),
    ])
    for row in [
        [1001, 1, 10, 2, Decimal("24.99"), 0.0],
        [1001, 2, 11, 1, Decimal("9.50"), 0.0],
        [1002, 1, 11, 1, Decimal("9.50"), None],
        [1003, 1, 12, 5, Decimal("3.25"), 0.25],
        [1004, 1, 10, 1, Decimal("24.99"), 0.1],
    ]:
        lines.add_row(row)
    return db


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=Path, default=EXAMPLES_DIR, help="output directory (default: examples/)")
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    plain = build().write(args.out / "sample.sdf")
    encrypted = build().write(args.out / "sample-encrypted.sdf", password=PASSWORD, mode=3)
    for path in (plain, encrypted):
        print(f"wrote {path} ({path.stat().st_size} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
