"""A catalog name whose bytes are not UTF-8 (only a damaged or hostile file
has one) does not make the file unreadable: it reads as one-byte text, the
form of the engine's one-byte names. The table is listed under that name,
reads by it, and keeps its columns. (Lone surrogates in UTF-16 names are
kept as they are: see test_database_values.)"""

import sqlite3

import pytest

import _sdfkit
from cli_fixtures import run
from sdfwriter.database import Column, DatabaseBuilder

# (engine catalog, table row header, stored table name, column name, listed table name, listed column name)
CASES = {
    # A plain catalog holding bytes that are not UTF-8.
    "plain": (False, None, "Verkn\udcfcpfung", "Gr\udcf6\udcdfe", "Verknüpfung", "Größe"),
    # An engine row whose header was damaged: its one-byte name is read by
    # the plain rule, and still matches its columns' owner field.
    "engine header lost": (True, 0x27, "Verknüpfung", "Größe", "Verknüpfung", "Größe"),
}


@pytest.mark.parametrize("engine, header, stored, column, table_name, column_name", CASES.values(), ids=CASES)
def test_a_name_that_is_not_text_reads_as_text(capsys, tmp_path, engine, header, stored, column, table_name,
                                               column_name):
    db = DatabaseBuilder(engine=engine)
    damaged = db.add_table(stored, [Column("id", "int"), Column(column, "nvarchar", size=20)], header=header)
    damaged.add_row({"id": 1, column: "eins"})
    other = db.add_table("Other", [Column("x", "int")])
    other.add_row({"x": 7})
    path = db.write(tmp_path / "names.sdf")
    with _sdfkit.SqlceDatabase(str(path)) as sdf:
        assert sorted(sdf.list_tables()) == sorted([table_name, "Other"])
        assert sdf.read_table(table_name) == [{"id": 1, column_name: "eins"}]
        assert sdf.read_table("Other") == [{"x": 7}]
    # The whole file converts, that table with the rest.
    out = tmp_path / "names.sqlite"
    code, _, err = run(capsys, "convert", path, out, "-q")
    assert code == 0, err
    with sqlite3.connect(out) as con:
        assert con.execute(f'SELECT * FROM "{table_name}"').fetchall() == [(1, "eins")]
        assert [r[1] for r in con.execute(f'PRAGMA table_info("{table_name}")')] == ["id", column_name]
