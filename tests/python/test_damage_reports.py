"""What the exports say of a damaged file agrees with ``check``: damage that
opening the file finds in its catalog, and a table that reads more rows than
its page stores, are warned about and fail ``--strict``; a file that cannot be
read while it is exported is a file error, not an output error; a table name
that is not text in UTF-8 is an unknown table."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

import sdfkit
from sdfkit import cli
from sdfwriter import catalog
from sdfwriter.database import Column, DatabaseBuilder

from cli_fixtures import run
from test_check import ROWS, Sample, catalog_chain, catalog_row, column_layout


def columns_lost(tmp_path: Path):
    """Table Lost, whose one column's catalog row names its table with one
    letter changed: the table is read without columns."""
    s = Sample()
    s.db.add_table("Lost", [])
    s.db.add_catalog_row(catalog.column_row("Lo5t", "a", type_code=3, size=4, db_type=3, object_ordinal=0,
                                            position=0, engine=True))
    return s.write(tmp_path / "f.sdf"), "table Lo5t: column a belongs to a table the catalog does not list"


def rows_extra(tmp_path: Path):
    """The table page of Orders counts fewer rows than the table holds."""
    return (Sample().write(tmp_path / "f.sdf", stored=ROWS - 4),
            f"Orders: {ROWS} rows read, but the table page counts {ROWS - 4}")


def _from_check(fault):
    def make(tmp_path: Path):
        path, expected = fault(tmp_path)
        problem = next(p for p in sdfkit.check(path).problems if p.kind == expected[0]["kind"])
        where = f"table {problem.table}: " if problem.table is not None else ""
        return path, where + problem.message
    make.__name__ = fault.__name__
    return make


# Each makes a damaged file and gives the warning the exports must print for it.
FAULTS = [_from_check(catalog_chain), _from_check(catalog_row), _from_check(column_layout), columns_lost,
          rows_extra]


@pytest.mark.parametrize("fault", FAULTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("command", ["export", "convert", "parquet"])
def test_damage_check_finds_is_warned_about_and_fails_strict(tmp_path, capsys, fault, command):
    path, warning = fault(tmp_path)
    if command == "parquet":
        pytest.importorskip("pyarrow")
    assert run(capsys, "check", path)[0] == cli.EXIT_DAMAGED
    argv = {"export": ["export", path, "--all", "-f", "jsonl", "-o", tmp_path / "out"],
            "convert": ["convert", path, tmp_path / "out.sqlite"],
            "parquet": ["convert", path, tmp_path / "pq", "-f", "parquet"]}[command]
    code, _, err = run(capsys, *argv)
    assert code == cli.EXIT_OK, err
    assert f"sdfkit: warning: {warning}; run `sdfkit check`" in err.splitlines(), err
    assert run(capsys, *argv, "--force", "--strict")[0] == cli.EXIT_DAMAGED


def test_table_left_without_columns_fails_strict_when_named(tmp_path, capsys):
    path, _ = columns_lost(tmp_path)
    with sdfkit.open(path) as db:
        assert db.columns("Lost") == []
    assert run(capsys, "export", path, "Lost", "--strict")[0] == cli.EXIT_DAMAGED
    assert run(capsys, "query", path, "SELECT count(*) FROM Orders", "--strict")[0] == cli.EXIT_DAMAGED


def test_extra_rows_are_counted_by_every_read(tmp_path, capsys):
    path, warning = rows_extra(tmp_path)
    for argv in (["export", path, "Orders"], ["query", path, "SELECT count(*) FROM Orders"]):
        code, _, err = run(capsys, *argv, "--strict")
        assert code == cli.EXIT_DAMAGED and f"sdfkit: warning: {warning}; run `sdfkit check`" in err, err
    with sdfkit.open(path) as db:
        tracked = sdfkit.damage.TrackedDatabase(db)
        assert len(list(tracked.iterate_table("Orders"))) == ROWS
        assert tracked.damage() == {"Orders": {
            "records_skipped": 0, "rows_in_part": 0, "large_values_unresolved": 0, "cells_undecodable": 0,
            "rows_missing": 0, "rows_extra": 4, "rows_read": ROWS, "rows_stored": ROWS - 4}}


def test_many_catalog_problems_make_few_lines(tmp_path, capsys):
    s = Sample()
    for k in range(30):
        s.db.add_catalog_row(catalog.column_row(f"Gone{k}", "a", type_code=3, size=4, db_type=3, object_ordinal=0,
                                                position=0, engine=True))
    path = s.write(tmp_path / "f.sdf")
    code, _, err = run(capsys, "export", path, "Orders", "--strict")
    assert code == cli.EXIT_DAMAGED
    lines = [line for line in err.splitlines() if line.startswith("sdfkit: warning:")]
    assert len(lines) == sdfkit.damage.OPEN_DAMAGE_LINES + 1, err
    assert lines[-1] == ("sdfkit: warning: more damage was found opening the file than is listed here;"
                         " run `sdfkit check`")


# -- a file that cannot be read while it is exported ---------------------------------------------

def _many_rows(path: Path) -> Path:
    builder = DatabaseBuilder()
    table = builder.add_table("T", [Column("id", "int"), Column("t", "nvarchar", size=100)])
    for i in range(3000):
        table.add_row({"id": i, "t": "x" * 90})
    return builder.write(path)


@pytest.mark.parametrize("argv", [
    ["export", "{f}", "T"],
    ["export", "{f}", "--all", "-o", "{out}"],
    ["export", "{f}", "T", "-f", "jsonl"],
    ["convert", "{f}", "{out}", "-f", "parquet"],
], ids=["csv", "csv-folder", "jsonl", "parquet"])
def test_file_cut_while_exported_is_a_file_error(tmp_path, capsys, monkeypatch, argv):
    if "parquet" in argv:
        pytest.importorskip("pyarrow")
    path = _many_rows(tmp_path / "t.sdf")
    opened = cli.open_database

    def open_then_cut(args):
        db = opened(args)
        os.truncate(path, os.path.getsize(path) // 2)  # pages read later come short
        return db

    monkeypatch.setattr(cli, "open_database", open_then_cut)
    code, _, err = run(capsys, *[a.format(f=path, out=tmp_path / "out") for a in argv])
    assert code == cli.EXIT_BAD_FILE, err
    assert err.startswith(f"sdfkit: error: cannot read {path}: failed to read page "), err


def test_scan_of_a_cut_file_raises_a_value_error_with_the_readers_message(tmp_path):
    pa = pytest.importorskip("pyarrow")
    from sdfkit.batches import not_typeable

    path = _many_rows(tmp_path / "t.sdf")
    with sdfkit.open(path) as db:
        os.truncate(path, os.path.getsize(path) // 2)
        with pytest.raises(ValueError, match=r"failed to read page \d+") as caught:
            pa.table(db.scan("T"))
        assert not isinstance(caught.value, OSError)
        assert not not_typeable(caught.value)  # not a value too wide for its column


# -- a name that is not text in UTF-8 --------------------------------------------------------------

NOT_UTF8 = "Ord\udcffers"  # what os.fsdecode makes of b"Ord\xffers"


@pytest.mark.parametrize("method", ["count", "read_table", "iterate_table", "table_schema", "describe", "scan",
                                    "columns"])
def test_name_with_a_lone_surrogate_is_an_unknown_table(tmp_path, method):
    path = Sample().write(tmp_path / "f.sdf")
    with sdfkit.open(path) as db:
        with pytest.raises(sdfkit.NoSuchTableError) as caught:
            getattr(db, method)(NOT_UTF8)
    message = str(caught.value)
    assert message.startswith("no such table: Ord") and message.endswith("ers"), message
    message.encode("utf-8")  # text, whatever the name held
