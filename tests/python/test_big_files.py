"""Files of the applications that used the engine most: tables created late
(table pages with lids past 0x500, whose low byte collides with another
table's or the catalog's), page owners with high bits set, page maps of
several map pages, a root whose count word says otherwise, and lids past
65,535 (whose bits 16-19 share byte 6 with the page type). Every table reads
back exactly its own rows; where the file's structures fail their checks,
the one-byte reading stands."""

import struct

import pytest

import _sdfkit
from sdfwriter.database import Column, DatabaseBuilder

COLUMNS = [Column("id", "int"), Column("name", "nvarchar", size=60), Column("blob", "image")]


def _rows(prefix, n, blob_size=0):
    return [{"id": i, "name": f"{prefix}{i}", "blob": bytes([i % 251]) * blob_size if blob_size else None}
            for i in range(n)]


def _write(tmp_path, db, tables):
    for name, rows in tables.items():
        for row in rows:
            db.table(name).add_row(row)
    return db.write(tmp_path / "big.sdf")


def _read_back(path):
    with _sdfkit.SqlceDatabase(str(path)) as db:
        out = {}
        for name in db.list_tables():
            rows = []
            for row in db.read_table(name):
                blob = row["blob"]
                rows.append(dict(row, blob=None if blob is None else blob.read()))
            out[name] = rows
        return out


def _colliding_file(high_bits=0x987, stale=False):
    """Catalog table page at lid 0x403; tables at 0x405, 0x503 (low byte of
    the catalog's), 0x505 (low byte of the first table's) and 0x518."""
    db = DatabaseBuilder(engine=True, table_pages=True, owner_high_bits=high_bits, stale_copies=stale)
    db.add_table("First", list(COLUMNS), table_page_lid=0x405)
    db.skip_lids_to(0x440)
    tables = {"First": _rows("a", 5)}
    for name, lid in (("Catalogish", 0x503), ("Shadow", 0x505), ("Late", 0x518)):
        db.add_table(name, [Column(c.name, c.type, size=c.size) for c in COLUMNS], table_page_lid=lid)
        tables[name] = _rows(name[:2], 3 + lid % 5)
    return db, tables


@pytest.mark.parametrize("high_bits, stale", [(0x987, False), (0, False), (0xFFF, True)])
def test_tables_whose_low_bytes_collide_keep_their_own_rows(tmp_path, high_bits, stale):
    db, tables = _colliding_file(high_bits, stale)
    assert db.catalog_id == 0x403
    path = _write(tmp_path, db, tables)
    assert _read_back(path) == tables


def test_owner_word_naming_no_table_page_falls_back_to_one_byte(tmp_path):
    # Distinct low bytes, so the one-byte reading is right too; one extra data
    # page names lid 0x4F0, which is no table page: the check fails and ids
    # are one byte again. Every table still reads its rows.
    db = DatabaseBuilder(engine=True, table_pages=True)
    db.add_table("A", list(COLUMNS))
    db.add_table("B", [Column(c.name, c.type, size=c.size) for c in COLUMNS])
    tables = {"A": _rows("a", 4), "B": _rows("b", 6)}
    _, ghost = db.new_page(owner=0x4F0)
    path = _write(tmp_path, db, tables)
    assert _read_back(path) == tables
    # ... and with colliding low bytes the same damage shows the fallback:
    # the one-byte reading credits the later table's pages to the earlier one.
    db, tables = _colliding_file()
    db.new_page(owner=0x4F0)
    path = _write(tmp_path, db, tables)
    got = _read_back(path)
    # id 0x05 is First's and Shadow's: the later name takes both tables' pages
    assert got["First"] == []
    assert sorted(r["name"] for r in got["Shadow"]) == sorted(r["name"] for r in tables["First"] + tables["Shadow"])
    assert got["Catalogish"] == []                  # its pages pass for the catalog's (0x03)
    assert got["Late"] == tables["Late"]


@pytest.mark.parametrize("root_count", [None, 0, 1])
def test_several_map_pages_whatever_the_root_count_says(tmp_path, root_count):
    # Stale copies of every data page: only a reader that follows every map
    # page gets each table's rows once.
    db = DatabaseBuilder(engine=True, table_pages=True, stale_copies=True, root_count=root_count)
    db.add_table("Near", list(COLUMNS))
    db.skip_lids_to(1027 + 1527 + 40)              # covered by map page 1
    db.add_table("Far", [Column(c.name, c.type, size=c.size) for c in COLUMNS])
    db.skip_lids_to(1027 + 2 * 1527 + 7)           # map page 2
    tables = {"Near": _rows("n", 30, 5000), "Far": _rows("f", 40, 9000)}
    path = _write(tmp_path, db, tables)
    assert _read_back(path) == tables


def test_root_count_zero_without_its_list_has_no_map(tmp_path):
    # With the root's list wiped there is no page map: every page is walked,
    # and the stale copies come back as extra rows, as in a file without one.
    db = DatabaseBuilder(engine=True, stale_copies=True, root_count=0)
    db.add_table("T", [Column("id", "int")])
    for i in range(3):
        db.table("T").add_row({"id": i})
    f = db.build()
    raw = bytearray(f.to_bytes())
    root = struct.unpack_from("<I", raw, 0x2C)[0]
    raw[root * 4096 + 16: root * 4096 + 4088] = bytes(4072)
    (tmp_path / "nomap.sdf").write_bytes(bytes(raw))
    with _sdfkit.SqlceDatabase(str(tmp_path / "nomap.sdf")) as db_:
        assert db_.count("T") == 6


@pytest.mark.parametrize("lid", [0xFFF0, 0x1FFF0, 0xFF000])
def test_lids_past_65535_on_data_table_and_index_pages(tmp_path, lid):
    # Large values over 4 pages of chunks go through an index page, which
    # lands past the boundary too.
    db = DatabaseBuilder(engine=True, table_pages=True, owner_high_bits=0x123)
    db.add_table("Low", list(COLUMNS))
    db.skip_lids_to(lid)
    db.add_table("High", [Column(c.name, c.type, size=c.size) for c in COLUMNS])
    tables = {"Low": _rows("l", 3, 100), "High": _rows("h", 25, 40000)}
    path = _write(tmp_path, db, tables)
    data = path.read_bytes()
    nibbles = {data[p * 4096 + 6] & 0x0F for p in range(1, len(data) // 4096)}
    assert nibbles - {0}, "no page carries lid bits in byte 6"
    assert _read_back(path) == tables
