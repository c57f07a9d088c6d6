"""Damage is found and reported: ``check`` with the kind and place of each
problem, the skip counters of a table walk, and the warnings and exit codes of
the exports.

Every damaged file here is a sound writer-made engine file (with a table page
that stores the row count) with one fault put in by hand.
"""

from __future__ import annotations

import csv
import io
import json
import shutil
import struct
from pathlib import Path
from typing import Callable, Dict, List, Optional

import pytest

import sdfkit
from sdfkit import cli
from sdfwriter.database import Column, DatabaseBuilder
from sdfwriter.rows import Raw, pack_ids

PAGE = 4096
TABLE_PAGE_TYPE = 0x30
ROW_COUNT_OFFSET = 0x184
CATALOG_ROW_OFFSET = 0x130
OBJECT_ID = 5
TABLE_PAGE_LID = 0x1005          # low byte: the table's object id
UNKNOWN_LID = 0x7FFF0            # an id no page carries
ROWS = 6
LONG_NAME = "x" * 3000           # a row stored in fragments on two pages
IMAGE = bytes(range(256)) * 20   # 5120 bytes: a value on two pages of its own


def columns() -> List[Column]:
    return [
        Column("id", "int"), Column("name", "nvarchar", size=8000), Column("created", "datetime"),
        Column("amount", "numeric", precision=10, scale=2), Column("photo", "image"),
    ]


class Sample:
    """A sound file in the making: edit the builder, then write and edit the bytes."""

    def __init__(self) -> None:
        self.db = DatabaseBuilder(engine=True)
        _, self.table_page = self.db.new_page(page_type=TABLE_PAGE_TYPE)
        self.table_page.set_header(lid=TABLE_PAGE_LID)
        self.table = self.db.add_table("Orders", columns(), object_id=OBJECT_ID, table_page_id=TABLE_PAGE_LID)
        self.rows = 0
        for i in range(ROWS):
            self.add({"id": i, "name": f"order {i}", "photo": IMAGE if i == 1 else None})

    def add(self, values: Dict, raw: Optional[bytes] = None, **kwargs) -> tuple:
        self.rows += 1
        if raw is not None:
            return self.table.add_raw_row(raw, **kwargs)
        return self.table.add_row(values)

    def write(self, path: Path, stored: Optional[int] = None) -> Path:
        struct.pack_into("<I", self.table_page.data, ROW_COUNT_OFFSET, self.rows if stored is None else stored)
        # Where the table's catalog row lies: slot 0 of the first catalog page.
        catalog = next(n for n in range(1, 100) if self.db.page(n).data[16] == self.db.catalog_id)
        struct.pack_into("<I", self.table_page.data, CATALOG_ROW_OFFSET, self.db.lid_of(catalog) << 12)
        return self.db.write(path)


def edit_page(path: Path, number: int, edit: Callable[[bytearray], None]) -> None:
    data = bytearray(path.read_bytes())
    page = data[number * PAGE:(number + 1) * PAGE]
    edit(page)
    data[number * PAGE:(number + 1) * PAGE] = page
    path.write_bytes(bytes(data))


def page_of_lid(path: Path, lid: int) -> int:
    data = path.read_bytes()
    for n in range(len(data) // PAGE):
        if struct.unpack_from("<I", data, n * PAGE + 4)[0] & 0xFFFFF == lid and data[n * PAGE + 6] == 0x40:
            return n
    raise LookupError(lid)


def sound(tmp_path: Path) -> Path:
    return Sample().write(tmp_path / "sound.sdf")


# -- the faults: each writes a damaged file and says what check must report ------------------

def skipped_record(tmp_path: Path):
    s = Sample()
    path = s.write(tmp_path / "f.sdf")
    page, slot = s.table.row_locations[2]
    # Offset 0xFFF and size 16: the record would run past the page.
    edit_page(path, page, lambda p: struct.pack_into("<I", p, PAGE - 4 - 4 * slot, 0x2000000 | (16 << 12) | 0xFFF))
    return path, [dict(kind="skipped_record", table="Orders", page=page, slot=slot, row=None),
                  dict(kind="row_count", table="Orders", message="5 of 6 rows readable")]


def broken_chain(tmp_path: Path):
    s = Sample()
    page, slot = s.add({"id": 10, "name": LONG_NAME})
    s.db.page(page).set_link(slot, (UNKNOWN_LID << 12) | 1)
    return s.write(tmp_path / "f.sdf"), [dict(kind="broken_chain", table="Orders", page=page, slot=slot, row=ROWS)]


def malformed_record(tmp_path: Path):
    s = Sample()
    # The header and the null bitmap, then the record ends: every cell is missing.
    page, slot = s.add({}, raw=struct.pack("<I", 5) + b"\x00")
    return s.write(tmp_path / "f.sdf"), [dict(kind="malformed_record", table="Orders", row=ROWS, page=page,
                                              slot=slot, column="id")]


def unresolved_large_value(tmp_path: Path):
    s = Sample()
    s.add({"id": 10, "photo": Raw(struct.pack("<II", 10240, 0) + pack_ids([UNKNOWN_LID, UNKNOWN_LID + 1]))})
    return s.write(tmp_path / "f.sdf"), [dict(kind="large_value", table="Orders", row=ROWS, column="photo")]


def short_large_value(tmp_path: Path):
    s = Sample()
    # A value kept in the pointer itself, 200 bytes long by its length, 50 by its bytes.
    s.add({"id": 10, "photo": Raw(struct.pack("<II", 200, 0) + b"x" * 50)})
    return s.write(tmp_path / "f.sdf"), [dict(kind="large_value", table="Orders", row=ROWS, column="photo",
                                              message="large value holds 50 of its 200 bytes")]


def catalog_chain(tmp_path: Path):
    s = Sample()
    page, slot = s.db.add_catalog_row(bytes(300), fragment_sizes=[150, 150])
    s.db.page(page).set_link(slot, (UNKNOWN_LID << 12) | 1)
    return s.write(tmp_path / "f.sdf"), [dict(kind="broken_chain", table=None, page=page, slot=slot)]


def datetime_out_of_range(tmp_path: Path):
    s = Sample()
    s.add({"id": 10, "created": Raw(struct.pack("<Ii", 0, 3_000_000))})
    return s.write(tmp_path / "f.sdf"), [dict(kind="cell", table="Orders", row=ROWS, column="created")]


def numeric_bad_length(tmp_path: Path):
    s = Sample()
    s.add({"id": 10, "amount": Raw(bytes([60, 2, 1]) + bytes(16))})
    return s.write(tmp_path / "f.sdf"), [dict(kind="cell", table="Orders", row=ROWS, column="amount")]


def row_count(tmp_path: Path):
    return Sample().write(tmp_path / "f.sdf", stored=ROWS + 3), [
        dict(kind="row_count", table="Orders", message=f"{ROWS} of {ROWS + 3} rows readable")]


def zeroed_page(tmp_path: Path):
    s = Sample()
    path = s.write(tmp_path / "f.sdf")
    page = s.table.row_locations[0][0]
    edit_page(path, page, lambda p: p.__setitem__(slice(0, PAGE), bytes(PAGE)))
    return path, [dict(kind="invalid_page", page=page, table=None),
                  dict(kind="row_count", table="Orders", message=f"0 of {ROWS} rows readable")]


def cut_map(tmp_path: Path):
    path = Sample().write(tmp_path / "f.sdf")
    data = path.read_bytes()
    path.write_bytes(data[:-PAGE])  # the last page is the page map's root
    pages = len(data) // PAGE
    return path, [dict(kind="truncated", message=f"file is truncated: at least 1 of {pages} pages missing"
                                                 " (the page map lies past the end)")]


def map_past_end(tmp_path: Path):
    s = Sample()
    path = s.write(tmp_path / "f.sdf")
    data = path.read_bytes()
    pages = len(data) // PAGE
    map_page = next(n for n in range(pages) if struct.unpack_from("<I", data, n * PAGE + 4)[0] & 0xFFFFFF == 0x200002)
    # Entry 1 (id 1028, the catalog's page) names a page 4 past the end, as if the file had been cut there.
    edit_page(path, map_page, lambda p: struct.pack_into(
        "<Q", p, 16, (struct.unpack_from("<Q", p, 16)[0] & ~(0xFFFFF << 20)) | ((pages + 3) << 20)))
    return path, [dict(kind="truncated", message=f"file is truncated: 4 of {pages + 4} pages missing")]


def map_refused(tmp_path: Path):
    s = Sample()
    path = s.write(tmp_path / "f.sdf")
    data = path.read_bytes()
    pages = len(data) // PAGE
    map_page = next(n for n in range(pages) if struct.unpack_from("<I", data, n * PAGE + 4)[0] & 0xFFFFFF == 0x200002)
    edit_page(path, map_page, lambda p: struct.pack_into("<I", p, 4088, 999))  # its count of entries
    return path, [dict(kind="invalid_page", page=map_page)]


def catalog_row(tmp_path: Path):
    s = Sample()
    s.db.add_catalog_row(bytes(12))
    return s.write(tmp_path / "f.sdf"), [dict(kind="catalog_row", table=None)]


def column_layout(tmp_path: Path):
    db = DatabaseBuilder(engine=True)
    # Two fixed columns at the same place: the positions describe no layout.
    db.add_table("Overlap", [Column("a", "int", position=0), Column("b", "int", position=0)])
    return db.write(tmp_path / "f.sdf"), [dict(kind="column_layout", table="Overlap")]


FAULTS = [skipped_record, broken_chain, malformed_record, unresolved_large_value, short_large_value,
          catalog_chain, datetime_out_of_range,
          numeric_bad_length, row_count, zeroed_page, cut_map, map_past_end, map_refused, catalog_row,
          column_layout]


def matches(problem: sdfkit.Problem, expected: Dict) -> bool:
    return all(getattr(problem, key) == value for key, value in expected.items())


@pytest.mark.parametrize("fault", FAULTS, ids=lambda f: f.__name__)
def test_check_reports_each_fault_with_its_place(tmp_path, fault):
    path, expected = fault(tmp_path)
    report = sdfkit.check(path)
    assert not report.ok
    for want in expected:
        assert any(matches(p, want) for p in report.problems), (want, report.problems)


@pytest.mark.parametrize("fault", FAULTS, ids=lambda f: f.__name__)
def test_check_command_exits_7_and_names_the_place(tmp_path, fault, capsys):
    path, expected = fault(tmp_path)
    assert cli.main(["check", str(path)]) == cli.EXIT_DAMAGED
    out = capsys.readouterr().out
    assert expected[0]["kind"] in out
    if expected[0].get("table"):
        assert f"table {expected[0]['table']}" in out
    if expected[0].get("page") is not None:
        assert f"page {expected[0]['page']}" in out


def test_sound_file_is_clean(tmp_path, capsys):
    path = sound(tmp_path)
    report = sdfkit.check(path)
    assert report.ok and report.problems == []
    assert cli.main(["check", str(path)]) == cli.EXIT_OK
    assert "no damage found" in capsys.readouterr().out


def test_check_goes_on_past_the_first_problem(tmp_path):
    s = Sample()
    s.add({"id": 10, "created": Raw(struct.pack("<Ii", 0, -900_000))})
    s.add({"id": 11, "photo": Raw(struct.pack("<II", 9000, 0) + pack_ids([UNKNOWN_LID, UNKNOWN_LID, UNKNOWN_LID]))})
    s.add({"id": 12, "created": Raw(struct.pack("<Ii", 300 * 86400, 0))})
    kinds = [(p.kind, p.row) for p in sdfkit.check(s.write(tmp_path / "f.sdf")).problems]
    assert kinds == [("cell", ROWS), ("large_value", ROWS + 1), ("cell", ROWS + 2)]


# -- the walk's counters and the exports -----------------------------------------------------

def test_walk_counts_what_it_skipped(tmp_path):
    path, _ = skipped_record(tmp_path)
    with sdfkit.open(path) as db:
        walk = db.iterate_table("Orders")
        assert walk.damage["rows_stored"] is None  # known once the walk has ended
        rows = list(walk)
        assert len(rows) == ROWS - 1
        assert walk.damage == {"records_skipped": 1, "rows_in_part": 0, "large_values_unresolved": 0,
                               "cells_undecodable": 0, "rows_read": ROWS - 1, "rows_stored": ROWS}


def test_api_keeps_its_values_for_damaged_cells(tmp_path):
    path, _ = unresolved_large_value(tmp_path)
    with sdfkit.open(path) as db:
        lob = db.read_table("Orders")[ROWS]["photo"]
        assert not lob.resolved
        # The pointer's payload, as before: check is how an API user finds out.
        assert lob.read() == pack_ids([UNKNOWN_LID, UNKNOWN_LID + 1])
        assert db.read_table("Orders")[1]["photo"].resolved
    path, _ = datetime_out_of_range(tmp_path)
    with sdfkit.open(path) as db:
        with pytest.raises(ValueError):
            db.read_table("Orders")
        row = list(db.iterate_table("Orders", undecodable_as_none=True))[ROWS]
        assert row["id"] == 10 and row["created"] is None


def test_export_writes_unresolved_large_value_as_null_and_warns(tmp_path, capsys):
    path, _ = unresolved_large_value(tmp_path)
    assert cli.main(["export", str(path), "Orders", "--columns", "id,photo"]) == cli.EXIT_OK
    captured = capsys.readouterr()
    rows = list(csv.reader(io.StringIO(captured.out)))
    assert rows[ROWS + 1] == ["10", ""]                 # NULL, not the pointer's bytes
    assert rows[2][1] == IMAGE.hex()                    # the sound value as it is
    assert "warning: Orders: 1 large value could not be resolved (written as NULL); run `sdfkit check`" \
        in captured.err


@pytest.mark.parametrize("fault, warning", [
    (skipped_record, "warning: Orders: 1 row could not be read; run `sdfkit check`"),
    (row_count, "warning: Orders: 3 rows could not be read; run `sdfkit check`"),
    (broken_chain, "warning: Orders: 1 row was read in part; run `sdfkit check`"),
    (datetime_out_of_range, "warning: Orders: 1 cell could not be decoded; run `sdfkit check`"),
    (zeroed_page, "warning: Orders: 6 rows could not be read; run `sdfkit check`"),
    (cut_map, "warning: file is truncated: at least 1 of"),
    (map_refused, "warning: the page map cannot be used (its first map page's count of entries"),
], ids=lambda v: getattr(v, "__name__", ""))
@pytest.mark.parametrize("command", ["export", "convert", "parquet", "query"])
def test_exports_warn_once_per_table_and_fail_only_when_strict(tmp_path, capsys, fault, warning, command):
    path, _ = fault(tmp_path)
    if command == "parquet":
        pytest.importorskip("pyarrow")

    def run(*extra: str) -> int:
        if command == "export":
            return cli.main(["export", str(path), "--all", "-f", "jsonl", "-o", str(tmp_path / "out"), "--force",
                             *extra])
        if command == "convert":
            return cli.main(["convert", str(path), str(tmp_path / "out.sqlite"), "--force", *extra])
        if command == "parquet":
            return cli.main(["convert", str(path), str(tmp_path / "pq"), "-f", "parquet", "--force", *extra])
        # Every column, so that the damaged cell is read too.
        return cli.main(["query", str(path), "SELECT * FROM Orders", *extra])

    assert run() == cli.EXIT_OK
    err = capsys.readouterr().err
    warnings = [line for line in err.splitlines() if line.startswith("sdfkit: warning:")]
    assert any(warning in line for line in warnings), err
    # One line per affected table (and one for the file as a whole).
    assert len([line for line in warnings if "Orders:" in line]) <= 1, err
    assert run("--strict") == cli.EXIT_DAMAGED


def test_exports_of_a_sound_file_say_nothing(tmp_path, capsys):
    path = sound(tmp_path)
    assert cli.main(["export", str(path), "Orders", "--strict", "-f", "jsonl"]) == cli.EXIT_OK
    captured = capsys.readouterr()
    assert "warning" not in captured.err
    assert [json.loads(line)["id"] for line in captured.out.splitlines()] == list(range(ROWS))


# -- real files -------------------------------------------------------------------------------

from conftest import REALDATA_DIR  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def _real_files() -> List[tuple]:
    manifest = REALDATA_DIR / "MANIFEST.tsv"
    if not manifest.is_file():
        return []
    entries = [line.split("\t") for line in manifest.read_text(encoding="utf-8").splitlines()[1:] if line.strip()]
    return [(REALDATA_DIR / e[0], None if e[-1] == "-" else e[-1]) for e in entries]


@pytest.mark.parametrize("path, password", [pytest.param(p, pw, id=p.name) for p, pw in _real_files()] + [
    (EXAMPLES / "sample.sdf", None), (EXAMPLES / "sample-encrypted.sdf", "sample-password")])
def test_every_real_file_and_example_is_clean(path, password):
    if not path.is_file():
        pytest.skip("file not present")
    report = sdfkit.check(path, password)
    assert report.ok, [str(p) for p in report.problems[:5]]


def _total_rows(path: Path) -> int:
    with sdfkit.open(path) as db:
        return sum(db.count(t) for t in db.list_tables())


def test_wiped_copy_of_a_real_file_warns(realdata_dir, tmp_path, capsys):
    source = realdata_dir / "northwind_syncfusion_colchooser.sdf"
    original = source.read_bytes()
    full = _total_rows(source)
    copy = tmp_path / "northwind.sdf"
    # Zero the first full data page whose loss costs rows (a stale copy would cost none).
    for page in range(1, len(original) // PAGE):
        at = page * PAGE
        if original[at + 6] != 0x40 or struct.unpack_from("<I", original, at + 20)[0] & 0xFFF < 20:
            continue
        copy.write_bytes(original[:at] + bytes(PAGE) + original[at + PAGE:])
        if _total_rows(copy) < full:
            break
    else:
        pytest.fail("no data page of the file holds rows")
    assert cli.main(["export", str(copy), "--all", "-o", str(tmp_path / "out")]) == cli.EXIT_OK
    err = capsys.readouterr().err
    assert "rows could not be read; run `sdfkit check`" in err, err
    problems = sdfkit.check(copy).problems
    assert any(p.kind == "invalid_page" and p.page == page for p in problems)
    assert any(p.kind == "row_count" for p in problems)


def test_query_warns_only_of_the_damage_in_what_it_reads(tmp_path, capsys):
    path, _ = datetime_out_of_range(tmp_path)
    assert cli.main(["query", str(path), "SELECT id FROM Orders", "--strict"]) == cli.EXIT_OK
    assert "warning" not in capsys.readouterr().err
    assert cli.main(["query", str(path), "SELECT max(created) FROM Orders", "--strict"]) == cli.EXIT_DAMAGED
    assert "1 cell could not be decoded" in capsys.readouterr().err


def test_real_file_whose_page_map_is_lost_reads_each_column_once(realdata_dir, tmp_path):
    # One header byte changed puts the page map past the end of the file:
    # pages are then told by their content, stale copies of catalog pages
    # among them, and every column row of most tables is found twice.
    source = realdata_dir / "studentskiservis_baza35.sdf"
    damaged = bytearray(source.read_bytes())
    damaged[45] = 19
    copy = tmp_path / "studentskiservis.sdf"
    copy.write_bytes(bytes(damaged))
    problems = sdfkit.check(copy).problems
    assert any(p.kind == "truncated" for p in problems)
    twice = {p.table for p in problems if p.kind == "catalog_row" and "is listed twice" in p.message}
    assert {"Drzave", "Ispiti", "Student", "predmeti"} <= twice
    with sdfkit.open(source) as sound, sdfkit.open(copy) as db:
        tables = db.list_tables()
        assert "Drzave" in tables and len(tables) >= len(sound.list_tables()) - 1   # Uplate's row is lost
        for table in tables:
            assert db.columns(table) == sound.columns(table), table
            assert db.read_table(table) == sound.read_table(table), table


CHECK_BESIDE_OTHERS = r"""
import sys, threading, time
import sdfkit

# Rows read and the database closed on other threads while check() walks it,
# the close coming at a different moment each round.
outcomes = set()
for round in range(40):
    db = sdfkit.open(sys.argv[1])
    started = threading.Event()

    def reader():
        started.wait()
        try:
            for row in db.iterate_table("T"):
                if row["pic"] is not None:
                    row["pic"].read()
        except ValueError:  # closed meanwhile
            pass

    def closer(delay=(round % 8) * 0.0007):
        started.wait()
        time.sleep(delay)
        db.close()

    threads = [threading.Thread(target=reader), threading.Thread(target=closer)]
    for t in threads:
        t.start()
    started.set()
    try:
        outcomes.add("problems %d" % len(db.check()))
    except ValueError as exc:  # closed before the check began
        outcomes.add("closed: %s" % exc)
    for t in threads:
        t.join()
print(sorted(outcomes))
"""


def test_check_beside_readers_and_close_on_other_threads(tmp_path):
    # The check walks the rows through state the row readers share; a run
    # beside them or a close() meanwhile must neither crash nor mix them up.
    import ast
    import subprocess
    import sys

    builder = DatabaseBuilder()
    table = builder.add_table("T", [Column("id", "int"), Column("pic", "image")])
    for i in range(3000):
        table.add_row({"id": i, "pic": bytes([i % 251]) * 3000})
    path = builder.write(tmp_path / "t.sdf")
    script = tmp_path / "beside.py"
    script.write_text(CHECK_BESIDE_OTHERS)
    done = subprocess.run([sys.executable, str(script), str(path)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = ast.literal_eval(done.stdout)
    assert outcomes and set(outcomes) <= {"problems 0", "closed: database is closed"}, outcomes


# -- a row whose header counts fewer columns than it holds ------------------------------------


def header_overrun(tmp_path: Path):
    """A whole row whose header (the number of columns stored in it) says 1: read as an older
    row that holds only ``id``, it has bytes left over past that column."""
    s = Sample()
    page, slot = s.add({"id": 10, "name": "tenth"})
    path = s.write(tmp_path / "f.sdf")

    def set_header(data: bytearray) -> None:
        entry = struct.unpack_from("<I", data, PAGE - 4 - 4 * slot)[0]
        struct.pack_into("<I", data, 24 + (entry & 0xFFF) + 4, 1)  # after the record's 4-byte link

    edit_page(path, page, set_header)
    return path, [dict(kind="malformed_record", table="Orders", row=ROWS, page=page, slot=slot,
                       message="record holds more bytes than the 1 columns its header counts")]


def test_check_reports_a_row_with_bytes_past_the_columns_its_header_counts(tmp_path):
    path, expected = header_overrun(tmp_path)
    report = sdfkit.check(path)
    assert [p for p in report.problems if matches(p, expected[0])], report.problems
    assert len(report.problems) == 1, report.problems
    with sdfkit.open(path) as db:
        row = list(db.iterate_table("Orders"))[ROWS]
    # Read as its header says: the first column as stored, the others NULL.
    assert row["id"] == 10 and row["name"] is None and row["amount"] is None


@pytest.mark.parametrize("command", ["export", "convert", "parquet", "query"])
def test_exports_warn_of_a_row_with_bytes_past_its_header(tmp_path, capsys, command):
    test_exports_warn_once_per_table_and_fail_only_when_strict(
        tmp_path, capsys, header_overrun, "warning: Orders: 1 row was read in part; run `sdfkit check`", command)

