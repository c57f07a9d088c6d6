"""A name holding U+0000 (only a damaged or hostile file has one) is not cut
there: two tables whose names differ after it stay two tables, each with its
own columns and rows. The zeros closing a name are still dropped."""

import pytest

import _sdfkit
from sdfwriter.database import Column, DatabaseBuilder


@pytest.mark.parametrize("utf16", [False, True], ids=["one-byte", "utf-16"])
def test_tables_differing_after_a_nul_stay_apart(tmp_path, utf16):
    db = DatabaseBuilder(engine=True)
    first = db.add_table("a\0b", [Column("x", "int")], utf16_name=utf16)
    second = db.add_table("a\0c", [Column("y", "nvarchar", size=20)], utf16_name=utf16)
    plain = db.add_table("plain", [Column("z", "int")], utf16_name=utf16)
    first.add_row({"x": 1})
    second.add_row({"y": "two"})
    second.add_row({"y": "three"})
    plain.add_row({"z": 4})
    path = db.write(tmp_path / "nul.sdf")
    with _sdfkit.SqlceDatabase(str(path)) as sdf:
        assert sdf.list_tables() == ["a\0b", "a\0c", "plain"]
        assert sdf.read_table("a\0b") == [{"x": 1}]
        assert sdf.read_table("a\0c") == [{"y": "two"}, {"y": "three"}]
        assert sdf.read_table("plain") == [{"z": 4}]
