"""A UTF-16 name holding a lone surrogate (only a damaged file has one) is
kept exactly by the reader, shown escaped on the terminal, and written with
U+FFFD where an output needs UTF-8 (Arrow, pandas, CSV, Parquet); JSON keeps
it as a \\ud800 escape, as it keeps such text."""

import csv
import io
import json

import pytest

import sdfkit
from cli_fixtures import run
from sdfwriter.database import Column, DatabaseBuilder

TABLE = "t\ud800"
HIGH = "\ud800lone"
LOW = "\udc00lone"  # made alike by U+FFFD, so the two must stay apart by place


@pytest.fixture
def damaged(tmp_path):
    db = DatabaseBuilder(engine=True)
    t = db.add_table(TABLE, [Column("id", "int"), Column(HIGH, "int", utf16_name=True),
                             Column(LOW, "nvarchar", size=10, utf16_name=True)], utf16_name=True)
    t.add_row({"id": 1, HIGH: 2, LOW: "x"})
    return db.write(tmp_path / "names.sdf")


@pytest.mark.parametrize("command", [["tables"], ["info"], ["schema"]])
def test_commands_show_the_names_escaped(capsys, damaged, command):
    code, out, err = run(capsys, command[0], damaged, *command[1:])
    assert code == 0, err
    assert "t\\ud800" in out or "\\ud800lone" in out
    assert not any("\ud800" <= ch <= "\udfff" for ch in out)


def test_schema_names_the_columns_escaped(capsys, damaged):
    code, out, err = run(capsys, "schema", damaged)
    assert code == 0, err
    assert "\\ud800lone" in out and "\\udc00lone" in out


def test_csv_header_and_json_keys(capsys, damaged):
    code, out, err = run(capsys, "export", damaged, TABLE)
    assert code == 0, err
    assert list(csv.reader(io.StringIO(out))) == [["id", "\ufffdlone", "\ufffdlone"], ["1", "2", "x"]]
    code, out, err = run(capsys, "export", damaged, TABLE, "-f", "jsonl")
    assert code == 0, err
    assert json.loads(out) == {"id": 1, HIGH: 2, LOW: "x"}


def test_arrow_and_pandas_name_them_with_replacement_characters(damaged):
    pa = pytest.importorskip("pyarrow")
    pytest.importorskip("pandas")
    with sdfkit.open(damaged) as db:
        assert pa.RecordBatchReader.from_stream(db.scan(TABLE)).schema.names == ["id", "\ufffdlone", "\ufffdlone"]
        table = sdfkit.to_arrow(db, TABLE)
        assert table.column_names == ["id", "\ufffdlone", "\ufffdlone"]
        assert [table.column(i).to_pylist() for i in range(3)] == [[1], [2], ["x"]]
        frame = sdfkit.to_dataframe(db, TABLE)
        assert list(frame.columns) == ["id", "\ufffdlone", "\ufffdlone"]
        assert [frame.iloc[0, i] for i in range(3)] == [1, 2, "x"]
        assert list(sdfkit.to_dataframe(db, TABLE, columns=[LOW]).iloc[:, 0]) == ["x"]


def test_parquet_conversion(capsys, damaged, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "pq"
    code, _, err = run(capsys, "convert", damaged, out, "-f", "parquet", "-q")
    assert code == 0, err
    (written,) = out.iterdir()
    table = pq.ParquetFile(written).read()
    assert table.column_names == ["id", "\ufffdlone", "\ufffdlone"]
    assert [table.column(i).to_pylist() for i in range(3)] == [[1], [2], ["x"]]
