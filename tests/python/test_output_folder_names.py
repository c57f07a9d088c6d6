"""Outputs go into a folder whose name is not UTF-8.

A Linux file name is any bytes; Python gives one that is not UTF-8 as text
with lone surrogates (os.fsdecode), which neither SQLite's text nor
pyarrow's paths can carry.
"""

import os
import sqlite3

import pytest

pytest.importorskip("pyarrow")

import pyarrow.parquet as pq  # noqa: E402

import sdfkit  # noqa: E402
from sdfkit import parquet as Q  # noqa: E402
from sdfkit import sqlite as S  # noqa: E402
from sdfwriter.database import Column, DatabaseBuilder  # noqa: E402


def _sqlite(db, path):
    S.convert(db, path, ["T"])
    conn = sqlite3.connect(path)
    try:
        return conn.execute("SELECT id, s FROM T ORDER BY id").fetchall()
    finally:
        conn.close()


def _parquet(db, path):
    Q.write_parquet(db, "T", path)
    with open(path, "rb") as f:
        return [(r["id"], r["s"]) for r in pq.read_table(f).to_pylist()]


@pytest.mark.parametrize("write", [_sqlite, _parquet], ids=["sqlite", "parquet"])
def test_an_output_in_a_folder_named_in_other_bytes(tmp_path, write):
    builder = DatabaseBuilder(engine=True)
    table = builder.add_table("T", [Column("id", "int"), Column("s", "nvarchar", size=10)])
    table.add_row([1, "a"])
    table.add_row([2, "b"])
    source = builder.write(tmp_path / "t.sdf")
    folder = os.path.join(str(tmp_path), os.fsdecode(b"caf\xe9"))
    os.mkdir(folder)
    with sdfkit.open(str(source)) as db:
        assert write(db, os.path.join(folder, "out")) == [(1, "a"), (2, "b")]
    assert os.listdir(folder) == ["out"]
