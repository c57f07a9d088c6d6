"""Bounded work: 1 MiB files of the worst shapes we can build are read whole
in a few seconds and a bounded amount of memory.

Each shape multiplies the reader's own work. Every page is packed with the
smallest row starts that fit (452 of them), each chaining the full 64 hops
through other pages: 7.3 million hops, each of which once re-read and
re-listed its page. The same chains through page-filling fragments would
join 15 GB of row bytes, and over catalog pages as much again before a
single table is known. Slot entries that all name one page-filling record
would make a thousand rows of it per page. Large-value pointers that name
one page 93, 200 or 1527 times would read a 6 MB value out of one page for
every cell. Encrypted copies make every page read a decryption.

The file is read in a child process exactly as a caller reads it: open, list
the tables, every schema, every row of every table through iterate_table,
every large value whole and chunk by chunk. The child reports its wall time
and peak RSS; a hang or a crash fails the test as well.

Not covered, because it is the size of the answer rather than work of the
reader: a table of many columns times many rows (each row is one value per
column), and many cells naming one large value built from distinct pages
(each read returns that value). Those grow with what the caller asks for.
"""

from __future__ import annotations

import json
import struct
import subprocess
import sys
from functools import partial
from pathlib import Path
from typing import Callable, List, Optional

import pytest

from sdfwriter import catalog, crypto
from sdfwriter.pages import PAGE_SIZE, SdfFile, make_link

PAGES = 256                    # 1 MiB
SLOTS = 1017                   # every slot entry that does not cover the page header
ROW_START = 1 << 25
CATALOG_ID = 3
TABLE_ID = 5
WALL_SECONDS = 5.0
RSS_MB = 200

# Reads the file the way a caller does and reports time and memory.
CHILD = r"""
import json, resource, sys, time
import _sdfkit

def peak_mb():
    # This process image's own peak (VmHWM): ru_maxrss also counts the
    # parent's resident size at the fork before exec, and the test process
    # can be large (pandas, pyarrow).
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

path, password = sys.argv[1], sys.argv[2]
start = time.perf_counter()
db = _sdfkit.SqlceDatabase(path, password) if password else _sdfkit.SqlceDatabase(path)
rows = cells = lobs = lob_bytes = 0
for name in db.list_tables():
    db.table_schema(name)
    for row in db.iterate_table(name):
        rows += 1
        cells += len(row)
        for value in row.values():
            if isinstance(value, _sdfkit.LazyLob):
                lobs += 1
                lob_bytes += len(value.read())
                value.read_chunks()
print(json.dumps({
    "seconds": time.perf_counter() - start,
    "rss_mb": peak_mb(),
    "tables": len(db.list_tables()), "rows": rows, "cells": cells, "lobs": lobs, "lob_bytes": lob_bytes,
}))
"""


# ---- building blocks -------------------------------------------------------------------

def set_slot_count(page, count: int) -> None:
    word = struct.unpack_from("<I", page.data, 20)[0]
    struct.pack_into("<I", page.data, 20, (word & ~0xFFF) | count)


FULL_BODY = PAGE_SIZE - 24 - 4  # 4068: a record covering every byte after the header


def shared_record_page(page, body: bytes, link: int) -> None:
    """One record (link + body) at offset 0 and as many row-start slot entries
    naming it as the page has: the slot array lies inside the record."""
    size = 4 + len(body)
    page.data[24:24 + size] = struct.pack("<I", link) + body
    for j in range(SLOTS):
        struct.pack_into("<I", page.data, PAGE_SIZE - 4 - 4 * j, (size << 12) | ROW_START)
    set_slot_count(page, SLOTS)


def many_records_page(page, body: bytes, link_of: Callable[[int], int]) -> int:
    """As many records (link + body) as fit, each with a slot of its own;
    link_of(j) gives record j's link. Returns the number of records."""
    size = 4 + len(body)
    count = (PAGE_SIZE - 24) // (size + 4)
    for j in range(count):
        page.data[24 + size * j:24 + size * (j + 1)] = struct.pack("<I", link_of(j)) + body
        struct.pack_into("<I", page.data, PAGE_SIZE - 4 - 4 * j, (size * j) | (size << 12) | ROW_START)
    set_slot_count(page, count)
    return count


def one_record_page(page, body: bytes, link: int) -> None:
    page.data[24:24 + 4 + len(body)] = struct.pack("<I", link) + body
    struct.pack_into("<I", page.data, PAGE_SIZE - 4, (4 + len(body)) << 12)
    set_slot_count(page, 1)


def table_catalog(f: SdfFile, columns) -> None:
    """Page 1: the catalog, one table T with the given (name, type code, size) columns."""
    _, page = f.new_page(owner=CATALOG_ID)
    page.add_record(catalog.table_row("T", 0x400 | TABLE_ID))
    for ordinal, (name, code, size) in enumerate(columns, start=1):
        page.add_record(catalog.column_row("T", name, type_code=code, size=size, catalog_ordinal=ordinal))


def chain_pages(f: SdfFile, owner: int, row_body: bytes, fragment: Optional[bytes]) -> None:
    """The rest of the file. Without `fragment`: every page full of small
    row-start records whose chains run through the next pages, record j of
    one page linking to record j of the next. With it: half the pages full of
    small row starts, the other half one `fragment` record each, the row
    starts linking into a ring of those fragments."""
    first = len(f.pages) + 1
    numbers = [f.new_page(owner=owner)[0] for _ in range(first, PAGES)]
    if fragment is None:
        for n in numbers:
            many_records_page(f.page(n), row_body, partial(make_link, first + (n - first + 1) % len(numbers)))
        return
    half = len(numbers) // 2
    starts, ring = numbers[:half], numbers[half:]
    for i, n in enumerate(starts):
        target = make_link(ring[i % len(ring)], 0)
        many_records_page(f.page(n), row_body, lambda j: target)
    for i, n in enumerate(ring):
        one_record_page(f.page(n), fragment, make_link(ring[(i + 1) % len(ring)], 0))


# ---- shapes --------------------------------------------------------------------------------

ROW_COLUMNS = [("id", 3, 4), ("data", 11, 8000)]


def shared_slots() -> bytes:
    """Every slot of every data page a row start naming one page-filling
    record that chains on through the next pages: a thousand rows of 64 hops
    of 4 KB per page if slots could share a record."""
    f = SdfFile()
    table_catalog(f, ROW_COLUMNS)
    first = len(f.pages) + 1
    numbers = [f.new_page(owner=TABLE_ID)[0] for _ in range(first, PAGES)]
    for n in numbers:
        shared_record_page(f.page(n), bytes(FULL_BODY), make_link(first + (n - first + 1) % len(numbers), 0))
    return f.to_bytes()


def row_chains() -> bytes:
    """452 one-byte row starts on every page, each chaining 64 hops through
    the next pages: 114,808 rows, 7.3 million hops."""
    f = SdfFile()
    table_catalog(f, ROW_COLUMNS)
    chain_pages(f, TABLE_ID, b"\x01", None)
    return f.to_bytes()


def full_page_chains() -> bytes:
    """452 one-byte row starts on half the pages, each chaining 64 hops
    around a ring of page-filling fragments: 260 KB per row, 15 GB in all."""
    f = SdfFile()
    table_catalog(f, ROW_COLUMNS)
    chain_pages(f, TABLE_ID, b"\x01", bytes(FULL_BODY))
    return f.to_bytes()


def catalog_chains() -> bytes:
    """The same over catalog pages: every page a catalog page, 452 catalog
    row starts on half of them, chains of 64 page-filling fragments (each a
    column row of T, padded)."""
    f = SdfFile()
    table_catalog(f, [("id", 3, 4)])
    row = catalog.column_row("T", "c", type_code=11, size=8000, catalog_ordinal=2)
    chain_pages(f, CATALOG_ID, b"\x01", (row + bytes(FULL_BODY))[:FULL_BODY])
    return f.to_bytes()


def catalog_columns() -> bytes:
    """Every page a catalog page full of column rows of T (10,000 columns of
    one name), and one row of T on each of the last pages. Every column is a
    value of its own in a row (the repeated names are read apart), so the
    rows stay few: the answer's size is not the reader's work."""
    f = SdfFile()
    table_catalog(f, [("id", 3, 4)])
    row = catalog.column_row("T", "c", type_code=3, size=4, catalog_ordinal=2)
    for _ in range(len(f.pages) + 1, PAGES - 4):
        _, page = f.new_page(owner=CATALOG_ID)
        many_records_page(page, row, lambda j: 0)
    for _ in range(PAGES - 4, PAGES):
        _, page = f.new_page(owner=TABLE_ID)
        many_records_page(page, struct.pack("<I", 0) + b"\0" + struct.pack("<ii", 1, 2), lambda j: 0)
        set_slot_count(page, 1)
    return f.to_bytes()


def lob_pointers() -> bytes:
    """Rows full of large-value pointers whose page lists name one page over
    and over: 93 times directly (a 379,440-byte value), 200 and 1527 times
    through index pages (816,000 and 6,230,160 bytes); every page after the
    first few holds as many such rows as fit."""
    f = SdfFile()
    table_catalog(f, [("id", 3, 4), ("a", 9, 0), ("b", 12, 0), ("c", 12, 0)])
    _, chunk = f.new_page(page_type=0x30)
    chunk.set_header(lid=2000)
    chunk.data[16:] = b"\x5a" * (PAGE_SIZE - 16)

    def pack(ids: List[int]) -> bytes:
        ids = ids + [0xFFFFF] * (-len(ids) % 3)
        return b"".join(struct.pack("<Q", a | b << 20 | c << 40) for a, b, c in zip(*[iter(ids)] * 3))

    for lid, count in ((2001, 1527), (2002, 200)):
        _, index = f.new_page(page_type=0x90)
        index.set_header(lid=lid)
        packed = pack([2000] * count)
        index.data[16:16 + len(packed)] = packed

    cells = [struct.pack("<II", 93 * 4080, 0) + pack([2000] * 93),
             struct.pack("<II", 200 * 4080, 0) + pack([2002]),
             struct.pack("<II", 1527 * 4080, 0) + pack([2001])]
    starts, at = [], 0
    for cell in cells:
        starts.append(at)
        at += len(cell)
    body = struct.pack("<I", 4) + b"\0" + struct.pack("<i", 7) \
        + b"".join(struct.pack("<H", s) for s in starts) + b"".join(cells)
    chain_pages(f, TABLE_ID, body, None)
    return f.to_bytes()


def encrypted(build: Callable[[], bytes], mode: int) -> Callable[[], bytes]:
    def make() -> bytes:
        return crypto.encrypt_file(build(), "worst", mode)
    make.__name__ = f"{build.__name__}_mode{mode}"
    return make


SHAPES = [shared_slots, row_chains, full_page_chains, catalog_chains, catalog_columns, lob_pointers,
          encrypted(row_chains, 4), encrypted(full_page_chains, 3), encrypted(catalog_chains, 2)]

# Rows a complete read finds: every row start is a row, whatever its chain.
# A page lists one of the shared-slot records; 452 one-byte records fit a
# page; the catalog shapes hold no rows of T but for the last pages of
# catalog_columns; lob_pointers fits 13 of its rows on a page.
EXPECTED_ROWS = {"shared_slots": 254, "row_chains": 254 * 452, "full_page_chains": 127 * 452,
                 "catalog_chains": 0, "catalog_columns": 4, "lob_pointers": 251 * 13}


@pytest.mark.parametrize("build", SHAPES, ids=lambda b: b.__name__)
def test_worst_shape_is_read_whole_within_bounds(build, tmp_path: Path) -> None:
    image = build()
    assert len(image) == PAGES * PAGE_SIZE
    path = tmp_path / f"{build.__name__}.sdf"
    path.write_bytes(image)
    password = "worst" if "_mode" in build.__name__ else ""

    done = subprocess.run([sys.executable, "-c", CHILD, str(path), password],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout)
    assert report["tables"] == 1, report
    assert report["rows"] == EXPECTED_ROWS[build.__name__.split("_mode")[0]], report
    assert report["seconds"] < WALL_SECONDS, report
    assert report["rss_mb"] < RSS_MB, report
