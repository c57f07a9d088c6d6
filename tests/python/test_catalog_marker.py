"""The catalog is found by the bytes "__Sys" on its data pages. Engine text is
stored one byte per character, so a user table holding that text carries the
same bytes: in a file with an engine catalog, only owners holding engine
catalog rows of system objects are the catalog, and such a table keeps every
row. A catalog in the plain form keeps the plain rule: every owner whose
pages carry the marker counts as the catalog."""

import pytest

import _sdfkit
from sdfwriter.database import Column, DatabaseBuilder
from sdfwriter.rows import Text

LONG = "x" * 300 + " see table __SysObjects " + "y" * 300


@pytest.mark.parametrize("text", [
    Text("see table __SysObjects", one_byte=True),
    Text("see table __SysObjects", one_byte=False),
    Text("__Sys", one_byte=True),
    Text(LONG, one_byte=True),
], ids=["one-byte", "utf-16", "bare marker", "long value"])
@pytest.mark.parametrize("table_pages", [False, True], ids=["byte owners", "table pages"])
def test_user_text_holding_the_marker_keeps_every_row(tmp_path, text, table_pages):
    db = DatabaseBuilder(engine=True, table_pages=table_pages, stale_copies=True)
    notes = db.add_table("Notes", [Column("id", "int"), Column("note", "nvarchar", size=200),
                                   Column("body", "ntext")])
    other = db.add_table("Other", [Column("id", "int")])
    for i in range(40):
        notes.add_row({"id": i, "note": text if i % 2 else f"plain {i}", "body": text if i % 3 == 0 else None})
        other.add_row({"id": i})
    path = db.write(tmp_path / "marker.sdf")
    with _sdfkit.SqlceDatabase(str(path)) as sdf:
        assert sdf.list_tables() == ["Notes", "Other"]
        rows = sdf.read_table("Notes")
        assert [r["id"] for r in rows] == list(range(40))
        assert [r["note"] for r in rows[1::2]] == [text.value] * 20
        assert rows[3]["body"].read() == text.value
        assert [r["id"] for r in sdf.read_table("Other")] == list(range(40))


def test_plain_catalog_keeps_the_plain_rule(tmp_path):
    # Without engine catalog rows every owner carrying the marker is taken for
    # the catalog, so the table's pages are no table data.
    db = DatabaseBuilder()
    notes = db.add_table("Notes", [Column("id", "int"), Column("note", "nvarchar", size=200)])
    other = db.add_table("Other", [Column("id", "int")])
    notes.add_row({"id": 1, "note": Text("see __SysObjects", one_byte=True)})
    other.add_row({"id": 2})
    path = db.write(tmp_path / "plain.sdf")
    with _sdfkit.SqlceDatabase(str(path)) as sdf:
        assert sdf.list_tables() == ["Notes", "Other"]
        assert sdf.read_table("Notes") == []
        assert sdf.read_table("Other") == [{"id": 2}]
