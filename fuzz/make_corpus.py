#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets with the test writer.

    python3 fuzz/make_corpus.py                 # fuzz/corpus/<target>/
    python3 fuzz/make_corpus.py --out DIR       # DIR/<target>/
    python3 fuzz/make_corpus.py --check-blocks  # the check blocks fuzz_entry.hpp holds

read_fuzzer seeds are plain file images; cipher_fuzzer seeds are a control
byte (fuzz_entry.hpp: 0, 1, 2 choose modes 2, 3, 4) followed by the stored
image, encrypted with the fixed fuzz password. Every seed is small (a few
pages) so the fuzzer runs fast; between them they reach every form the
reader knows: both catalog forms, rows in fragments, every cell type, large
values inline, chained and through an index page, page-map files with stale
copies and short-header rows, table pages with wide owners, several map
pages and lids past 65,535, the whole table definition (keys, indexes,
identity counters), and the three decryptable modes.
"""

from __future__ import annotations

import argparse
import datetime as dt
import decimal
import struct
import sys
import uuid
from pathlib import Path
from typing import Callable, Dict

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from sdfwriter import catalog, crypto, rows  # noqa: E402
from sdfwriter.database import Column, DatabaseBuilder  # noqa: E402
from sdfwriter.pages import PAGE_SIZE, SdfFile, make_link  # noqa: E402

PASSWORD = "fuzzpass"  # fuzz_entry.hpp: kPassword
PAGE0_SALT = bytes([0x11, 0x22, 0x33, 0x44])  # fuzz_entry.hpp: kPage0Salt; the writer's default


def all_types(engine: bool) -> DatabaseBuilder:
    db = DatabaseBuilder(engine=engine)
    cols = [
        Column("id", "int"), Column("tiny", "tinyint"), Column("small", "smallint"), Column("big", "bigint"),
        Column("flag", "bit"), Column("other", "bit"), Column("when", "datetime"), Column("guid", "uniqueidentifier"),
        Column("ratio", "float"), Column("price", "money"), Column("amount", "numeric", precision=18, scale=4),
        Column("raw", "binary", size=6), Column("name", "nvarchar", size=100), Column("blob", "varbinary", size=50),
    ]
    if engine:
        cols += [Column("code", "nchar", size=8), Column("single", "real")]
    t = db.add_table("AllTypes", cols)
    t.add_row({"id": 1, "tiny": 255, "small": -2, "big": 1 << 40, "flag": True, "other": False,
               "when": dt.datetime(2001, 2, 3, 4, 5, 6, 7000), "guid": uuid.UUID(int=0x0123456789ABCDEF),
               "ratio": 2.5, "price": decimal.Decimal("12.3456"), "amount": decimal.Decimal("-42.0001"),
               "raw": b"\x01\x02\x03", "name": "Zürich", "blob": b"\xff\x00\xfe",
               **({"code": "AB", "single": 0.5} if engine else {})})
    t.add_row({"id": 2, "name": rows.Text("日本", one_byte=False)})
    t.add_row({})
    db.add_table("Empty", [Column("x", "int")])
    return db


def fragments(engine: bool) -> DatabaseBuilder:
    db = DatabaseBuilder(engine=engine)
    t = db.add_table("Frag", [Column("id", "int"), Column("body", "varbinary", size=8000)])
    body = rows.encode_row(t, {"id": 7, "body": bytes(range(256)) * 20}, db)
    t.add_raw_row(body, fragment_sizes=[len(body) - 3000, 1500, 1500])
    t.add_row({"id": 8, "body": b"short"})
    # Catalog rows in fragments: a table row and one of its column rows.
    table_row = catalog.table_row("Split", 0x400 | 77, engine=engine)
    db.add_catalog_row(table_row, fragment_sizes=[60, len(table_row) - 60])
    column_row = catalog.column_row("Split", "c", type_code=3, size=4, catalog_ordinal=0 if engine else 1,
                                    object_ordinal=0 if engine else None, position=0 if engine else None,
                                    engine=engine)
    db.add_catalog_row(column_row, fragment_sizes=[40, 30, len(column_row) - 70])
    return db


def lobs(engine: bool) -> DatabaseBuilder:
    db = DatabaseBuilder(engine=engine)
    t = db.add_table("Lobs", [Column("id", "int"), Column("note", "ntext"), Column("pic", "image")])
    t.add_row({"id": 1, "note": "inline text", "pic": b"\x89PNG"})
    t.add_row({"id": 2, "note": rows.Text("ü" * 200, one_byte=False), "pic": bytes(range(256)) * 20})
    # A value above the direct-list limit through an index page; the index
    # names one small chunk page over and over, which keeps the seed small.
    chunk = db.add_lob_data_page(b"\xab" * rows.CHUNK_SIZE)
    length = rows.DIRECT_MAX + 1
    count = (length + rows.CHUNK_SIZE - 1) // rows.CHUNK_SIZE
    index = db.add_lob_index_page([chunk] * count)
    pointer = struct.pack("<II", length, 0) + rows.pack_ids([index])
    t.add_row({"id": 3, "pic": rows.Raw(pointer)})
    return db


def engine_history() -> DatabaseBuilder:
    db = DatabaseBuilder(engine=True, stale_copies=True)
    t = db.add_table("Altered", [Column("a", "int"), Column("s", "nvarchar", size=20), Column("b", "bit"),
                                 Column("added", "bigint")])
    t.add_raw_row(rows.encode_row(t, {"a": 1, "s": "old row", "b": True}, db, stored_columns=3))
    t.add_row({"a": 2, "s": "new row", "b": False, "added": 99})
    return db


def engine_schema() -> DatabaseBuilder:
    """The whole definition: identity, defaults, keys, a foreign key, an index
    and the table pages holding counters."""
    db = DatabaseBuilder(engine=True, table_pages=True, locale_id=3082, case_sensitive=True)
    parent = db.add_table("Parent", [Column("id", "int", nullable=False, identity=True),
                                     Column("code", "nchar", size=8, default="('AB')")])
    parent.add_primary_key("PK_Parent", ["id"])
    parent.add_unique("UQ_Parent_code", ["code"])
    parent.add_row({"id": 1, "code": "AB  "})
    child = db.add_table("Child", [Column("id", "bigint", nullable=False, identity=True),
                                   Column("parent", "int"), Column("at", "datetime", default="(getdate())")])
    child.add_primary_key("PK_Child", ["id"])
    child.add_foreign_key("FK_Child_Parent", ["parent"], "Parent", on_delete="CASCADE")
    child.add_index("IX_Child_at", ["at", "parent"])
    child.add_row({"id": 1, "parent": 1, "at": dt.datetime(2020, 1, 2)})
    return db


def wide_owners() -> DatabaseBuilder:
    """Table pages as the engine keeps them: owners are table-page lids with
    high bits set, one table's lid shares its low byte with the catalog's,
    and a user table's one-byte text holds the catalog's marker."""
    db = DatabaseBuilder(engine=True, table_pages=True, owner_high_bits=0x987)
    t = db.add_table("First", [Column("id", "int"), Column("note", "nvarchar", size=40)], table_page_lid=0x405)
    t.add_row({"id": 1, "note": rows.Text("see __SysObjects", one_byte=True)})
    late = db.add_table("Late", [Column("id", "int"), Column("pic", "image")], table_page_lid=0x503)
    late.add_row({"id": 2, "pic": bytes(range(256)) * 20})
    return db


def map_pages(start_lid: int, root_count: int) -> DatabaseBuilder:
    """Pages whose lids need a later map page (and past 65,535, lid bits in
    byte 6), with a root whose count word disagrees with its list."""
    db = DatabaseBuilder(engine=True, table_pages=True, root_count=root_count)
    db.add_table("Near", [Column("id", "int")]).add_row({"id": 1})
    db.skip_lids_to(start_lid)
    far = db.add_table("Far", [Column("id", "int"), Column("pic", "image")])
    far.add_row({"id": 2, "pic": bytes(range(256)) * 20})
    return db


def single_page() -> bytes:
    return SdfFile().to_bytes()


def page_with_loop() -> bytes:
    """A catalog-less file whose one data page links a row to itself."""
    f = SdfFile()
    n, page = f.new_page(owner=9)
    slot = page.add_record(b"__Sys loop", row_start=True)
    page.set_link(slot, make_link(n, slot))
    return f.to_bytes()


def engine_with_table_page(damage: str) -> bytes:
    """An engine file whose table page stores its row count, with one fault:
    'cut' loses the page map's root, 'zeroed' a data page, 'chain' breaks a
    row's chain, 'count' stores a count the rows do not reach."""
    db = DatabaseBuilder(engine=True)
    _, table_page = db.new_page(page_type=0x30)
    table_page.set_header(lid=0x1005)
    t = db.add_table("Counted", [Column("id", "int"), Column("s", "nvarchar", size=8000),
                                 Column("when", "datetime"), Column("img", "image")],
                     object_id=5, table_page_id=0x1005)
    for i in range(4):
        t.add_row({"id": i, "s": f"row {i}", "img": bytes(range(256)) * 20 if i == 1 else None})
    page, slot = t.add_row({"id": 9, "s": "y" * 3000})
    if damage == "chain":
        db.page(page).set_link(slot, (0x7FFF0 << 12) | 1)
    struct.pack_into("<I", table_page.data, 0x184, 9 if damage == "count" else 5)
    catalog_page = next(n for n in range(1, 100) if db.page(n).data[16] == db.catalog_id)
    struct.pack_into("<I", table_page.data, 0x130, db.lid_of(catalog_page) << 12)
    image = bytearray(db.build().to_bytes())
    if damage == "cut":
        del image[-PAGE_SIZE:]
    elif damage == "zeroed":
        first = t.row_locations[0][0]
        image[first * PAGE_SIZE:(first + 1) * PAGE_SIZE] = bytes(PAGE_SIZE)
    return bytes(image)


PLAIN: Dict[str, Callable[[], bytes]] = {
    "plain_all_types": lambda: all_types(False).build().to_bytes(),
    "engine_all_types": lambda: all_types(True).build().to_bytes(),
    "plain_fragments": lambda: fragments(False).build().to_bytes(),
    "engine_fragments": lambda: fragments(True).build().to_bytes(),
    "plain_lobs": lambda: lobs(False).build().to_bytes(),
    "engine_lobs": lambda: lobs(True).build().to_bytes(),
    "engine_history": lambda: engine_history().build().to_bytes(),
    "engine_schema": lambda: engine_schema().build().to_bytes(),
    "engine_wide_owners": lambda: wide_owners().build().to_bytes(),
    "engine_two_map_pages": lambda: map_pages(1027 + 1527 + 3, 0).build().to_bytes(),
    "engine_high_lids": lambda: map_pages(0x10000 - 2, 1).build().to_bytes(),
    "single_page": single_page,
    "self_link": page_with_loop,
    "damaged_cut": lambda: engine_with_table_page("cut"),
    "damaged_zeroed": lambda: engine_with_table_page("zeroed"),
    "damaged_chain": lambda: engine_with_table_page("chain"),
    "damaged_count": lambda: engine_with_table_page("count"),
}

ENCRYPTED = ["plain_all_types", "engine_all_types", "engine_lobs", "plain_fragments", "engine_wide_owners"]


def write_corpus(out: Path) -> None:
    read_dir = out / "read_fuzzer"
    cipher_dir = out / "cipher_fuzzer"
    for d in (read_dir, cipher_dir):
        d.mkdir(parents=True, exist_ok=True)
        for old in d.glob("*"):
            old.unlink()
    images = {name: make() for name, make in PLAIN.items()}
    for name, image in images.items():
        (read_dir / f"{name}.sdf").write_bytes(image)
    for name in ENCRYPTED:
        for mode in crypto.AES_MODES:
            stored = crypto.encrypt_file(images[name], PASSWORD, mode)
            assert stored[crypto.SALT_OFFSET:crypto.SALT_OFFSET + 4] == PAGE0_SALT
            (cipher_dir / f"{name}_mode{mode}.bin").write_bytes(bytes([mode - 2]) + stored)


def check_blocks() -> None:
    form = crypto.password_form(PASSWORD)
    for mode in crypto.AES_MODES:
        key = crypto.derive_key(form, PAGE0_SALT, mode)
        print(mode, crypto.aes_cbc_encrypt(key, crypto.check_plaintext(form)).hex())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=HERE / "corpus")
    parser.add_argument("--check-blocks", action="store_true")
    args = parser.parse_args()
    if args.check_blocks:
        check_blocks()
        return 0
    write_corpus(args.out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
