"""The columnar scan skips and counts damage as a row walk does.

Every damaged file of the check tests is scanned whole: the scan's counters
equal those of an iterate_table walk over the same file, and what a walk
could not decode (a large value whose pages are gone, a datetime outside the
years 1 to 9999) is NULL in the scan.
"""

from __future__ import annotations

import pyarrow as pa
import pytest

import sdfkit
from test_check import FAULTS, ROWS, datetime_out_of_range, sound, unresolved_large_value


def walk_damage(db, table):
    walk = db.iterate_table(table, undecodable_as_none=True)
    for _ in walk:
        pass
    return walk.damage


def scan_damage(db, table, columns=None):
    stream = db.scan(table, columns=columns, batch_rows=4)
    rows = pa.table(stream).num_rows
    return rows, stream.damage


@pytest.mark.parametrize("fault", FAULTS, ids=lambda f: f.__name__)
def test_scan_counts_what_a_walk_counts(tmp_path, fault):
    made = fault(tmp_path)
    path = made[0] if isinstance(made, tuple) else made
    with sdfkit.open(path) as db:
        for table in db.list_tables():
            expected = walk_damage(db, table)
            rows, damage = scan_damage(db, table)
            assert damage == expected, table
            assert rows == expected["rows_read"]


def test_sound_file_scans_clean(tmp_path):
    with sdfkit.open(sound(tmp_path)) as db:
        stream = db.scan("Orders")
        assert stream.damage["rows_stored"] is None    # not known before the end
        assert pa.table(stream).num_rows == ROWS
        assert stream.damage == {"records_skipped": 0, "rows_in_part": 0, "large_values_unresolved": 0,
                                 "cells_undecodable": 0, "rows_read": ROWS, "rows_stored": ROWS}


def test_undecodable_values_are_null(tmp_path):
    (tmp_path / "lob").mkdir()
    (tmp_path / "date").mkdir()
    path, _ = unresolved_large_value(tmp_path / "lob")
    with sdfkit.open(path) as db:
        photos = pa.table(db.scan("Orders", columns=["id", "photo"])).column("photo").to_pylist()
        walked = [row["photo"] for row in db.iterate_table("Orders")]
        assert photos[ROWS] is None and not walked[ROWS].resolved
        assert photos[1] == walked[1].read()
    path, _ = datetime_out_of_range(tmp_path / "date")
    with sdfkit.open(path) as db:
        stream = db.scan("Orders", columns=["created"])
        created = pa.table(stream).column("created").to_pylist()
        walked = [row["created"] for row in db.iterate_table("Orders", undecodable_as_none=True)]
    assert created == walked
    assert stream.damage["cells_undecodable"] == 1


def test_damage_of_a_columns_subset_leaves_other_large_values_unread(tmp_path):
    path, _ = unresolved_large_value(tmp_path)
    with sdfkit.open(path) as db:
        rows, damage = scan_damage(db, "Orders", columns=["id"])
    assert rows == ROWS + 1 and damage["large_values_unresolved"] == 0
