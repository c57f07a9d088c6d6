"""Rows cut short by a damaged continuation link are reported.

A row longer than a page is stored in fragments, each fragment's record
holding a link to the next. A link damaged into one that ends the chain (0, or
any value below the continuation range) leaves a shorter row that still
counts as a row, so the table's stored row count agrees; what shows the damage
is the fragment after the cut, which no row's chain reaches any more.
``check`` reports it as broken_chain.
"""

from __future__ import annotations

import struct
from pathlib import Path
from typing import List, Tuple

import pytest

import sdfkit
from sdfkit import cli
from sdfwriter import rows
from sdfwriter.database import Column, DatabaseBuilder

PAGE = 4096
FREE, ROW_START = 1 << 24, 1 << 25
CONTINUES = 0x3FF000             # links from here on continue the row
NOTE = "A" * 1500 + "B" * 1500 + "C" * 1000   # an nvarchar(4000) stored in three fragments
UNREACHED = "no row's chain reaches"

# Export learns of damage from its own walks, which follow rows from their
# starts and so cannot see a fragment left behind; only ``check`` finds it.
EXPORT_MISSES_IT = pytest.mark.xfail(strict=True, reason="export --strict counts only what its walks skip")


def u32(data, at: int) -> int:
    return struct.unpack_from("<I", data, at)[0]


def linked_records(image: bytes) -> List[Tuple[int, int, bool]]:
    """(byte position of the link, slot, row start) of every record of a data
    page whose link continues the row."""
    found = []
    for p in range(1, len(image) // PAGE):
        base = p * PAGE
        if image[base + 6] & 0xF0 != 0x40:
            continue
        for j in range(u32(image, base + 20) & 0xFFF):
            entry = u32(image, base + PAGE - 4 - 4 * j)
            if entry & FREE or (entry >> 12) & 0xFFF <= 4:
                continue
            at = base + 24 + (entry & 0xFFF)
            if u32(image, at) >= CONTINUES:
                found.append((at, j, bool(entry & ROW_START)))
    return found


def written_file(tmp_path: Path, link: str = "", value: int = 0) -> Path:
    """Table T with a short row and one row in three fragments (its note);
    with `link` ("first": the row start's, "middle": the second fragment's)
    that link set to `value`."""
    db = DatabaseBuilder(engine=True, table_pages=True)
    t = db.add_table("T", [Column("id", "int"), Column("note", "nvarchar", size=4000)])
    t.add_row({"id": 1, "note": "short"})
    body = rows.encode_row(t, {"id": 2, "note": NOTE}, db)
    t.add_raw_row(body, fragment_sizes=[len(body) - 2600, 1300, 1300])
    image = bytearray(db.build().to_bytes())
    if link:
        records = linked_records(image)
        assert [start for _, _, start in records] == [True, False]  # the three-fragment row's two links
        at = records[0 if link == "first" else 1][0]
        struct.pack_into("<I", image, at, value)
    path = tmp_path / "cut.sdf"
    path.write_bytes(bytes(image))
    return path


def unreached(path: Path, password=None) -> List[sdfkit.Problem]:
    return [p for p in sdfkit.check(path, password).problems if UNREACHED in p.message]


CUTS = [("first", 0), ("first", 0x3FEFFF), ("middle", 0), ("middle", 0x3FEFFF)]


@pytest.mark.parametrize("link, value", CUTS)
def test_cut_row_is_reported_by_check(tmp_path, capsys, link, value):
    path = written_file(tmp_path, link, value)
    with sdfkit.open(path) as db:
        notes = [r["note"] for r in db.iterate_table("T")]
        assert len(notes) == 2 and len(notes[1]) < len(NOTE)  # the row is read, cut short
    found = unreached(path)
    assert found and all(p.kind == "broken_chain" and p.table == "T" for p in found)
    assert len(found) == (2 if link == "first" else 1)  # a page of its own for each lost fragment
    assert cli.main(["check", str(path)]) == cli.EXIT_DAMAGED
    assert UNREACHED in capsys.readouterr().out


def test_whole_row_is_clean(tmp_path, capsys):
    path = written_file(tmp_path)
    with sdfkit.open(path) as db:
        assert [r["note"] for r in db.iterate_table("T")] == ["short", NOTE]
    assert sdfkit.check(path).ok
    assert cli.main(["export", str(path), "T", "--strict"]) == cli.EXIT_OK


@EXPORT_MISSES_IT
@pytest.mark.parametrize("link, value", CUTS[2:])
def test_cut_row_fails_a_strict_export(tmp_path, capsys, link, value):
    path = written_file(tmp_path, link, value)
    assert cli.main(["export", str(path), "T", "--strict"]) == cli.EXIT_DAMAGED


# -- a real engine file ---------------------------------------------------------------------

# Orders row 695 of this file is stored in fragments; the record in slot 31 of
# page 178 holds the link to its last fragment, the tail of "Ship Country".
REAL_FILE = "northwind_syncfusion_colchooser.sdf"
REAL_PAGE, REAL_SLOT = 178, 31


def real_copy_with_a_cut(realdata_dir: Path, tmp_path: Path) -> Path:
    image = bytearray((realdata_dir / REAL_FILE).read_bytes())
    base = REAL_PAGE * PAGE
    entry = u32(image, base + PAGE - 4 - 4 * REAL_SLOT)
    at = base + 24 + (entry & 0xFFF)
    assert not entry & FREE and u32(image, at) >= CONTINUES, "the file is not the one this test knows"
    struct.pack_into("<I", image, at, 0)
    path = tmp_path / REAL_FILE
    path.write_bytes(bytes(image))
    return path


def test_cut_row_of_a_real_file_is_reported_by_check(realdata_dir, tmp_path, capsys):
    path = real_copy_with_a_cut(realdata_dir, tmp_path)
    with sdfkit.open(realdata_dir / REAL_FILE) as db:
        whole = [r["Ship Country"] for r in db.iterate_table("Orders")]
    with sdfkit.open(path) as db:
        cut = [r["Ship Country"] for r in db.iterate_table("Orders")]
    assert len(cut) == len(whole) and [i for i, (a, b) in enumerate(zip(whole, cut)) if a != b] == [695]
    found = unreached(path)
    assert [(p.kind, p.table) for p in found] == [("broken_chain", "Orders")]
    assert cli.main(["check", str(path)]) == cli.EXIT_DAMAGED
    assert UNREACHED in capsys.readouterr().out


@EXPORT_MISSES_IT
def test_cut_row_of_a_real_file_fails_a_strict_export(realdata_dir, tmp_path, capsys):
    path = real_copy_with_a_cut(realdata_dir, tmp_path)
    assert cli.main(["export", str(path), "Orders", "--strict"]) == cli.EXIT_DAMAGED
