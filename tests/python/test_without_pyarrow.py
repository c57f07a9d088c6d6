"""Without pyarrow and numpy (a plain `pip install sdfkit`), every command
still works, row by row, and writes what it writes with them."""

import subprocess
import sys
from pathlib import Path

import pytest

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "sample.sdf"

# Runs the command line with numpy and pyarrow unimportable.
# (A module set to None in sys.modules raises ImportError when imported.)
BLOCKED = """
import sys
sys.modules["numpy"] = sys.modules["pyarrow"] = None
from sdfkit import cli
sys.exit(cli.main(sys.argv[1:]))
"""
WITH_PYARROW = "import sys; from sdfkit import cli; sys.exit(cli.main(sys.argv[1:]))"


def run(*argv, blocked, text=True):
    code = BLOCKED if blocked else WITH_PYARROW
    return subprocess.run([sys.executable, "-c", code, *map(str, argv)], capture_output=True, text=text)


@pytest.mark.parametrize("argv", [
    ["export", SAMPLE, "Customers"],
    ["export", SAMPLE, "Products", "-f", "jsonl"],
    ["export", SAMPLE, "Orders", "-f", "json", "--limit", "2"],
    ["query", SAMPLE, "SELECT count(*), sum(Total) FROM Orders"],
], ids=["csv", "jsonl", "json", "query"])
def test_commands_without_pyarrow_write_the_same(argv):
    pytest.importorskip("pyarrow")
    if not SAMPLE.is_file():
        pytest.skip("sample file not present")
    plain, batched = run(*argv, blocked=True), run(*argv, blocked=False)
    assert plain.returncode == 0, plain.stderr
    assert plain.stdout == batched.stdout and plain.stdout


def test_convert_without_pyarrow(tmp_path):
    import sqlite3

    if not SAMPLE.is_file():
        pytest.skip("sample file not present")
    result = run("convert", SAMPLE, tmp_path / "s.sqlite", blocked=True)
    assert result.returncode == 0, result.stderr
    with sqlite3.connect(tmp_path / "s.sqlite") as conn:
        assert conn.execute("SELECT count(*) FROM Customers").fetchone() == (4,)


@pytest.fixture
def lone_surrogate(tmp_path):
    from sdfwriter.database import Column, DatabaseBuilder
    from sdfwriter.rows import Raw

    db = DatabaseBuilder()
    table = db.add_table("T", [Column("id", "int"), Column("s", "nvarchar", size=100)])
    # As stored in UTF-16LE: "a", a lone high surrogate, "b" (a damaged file can hold one).
    table.add_row([1, Raw(b"a\x00\x00\xd8b\x00")])
    table.add_row([2, "ok"])
    return db.write(tmp_path / "lone.sdf")


# CSV and SQL need valid UTF-8 and write U+FFFD; JSON keeps the code point exactly.
@pytest.mark.parametrize("fmt, written", [
    ("csv", "a\ufffdb".encode("utf-8")),
    ("sql", "'a\ufffdb'".encode("utf-8")),
    ("jsonl", b'"a\\ud800b"'),
    ("json", b'"a\\ud800b"'),
])
@pytest.mark.parametrize("to_file", [False, True], ids=["stdout", "file"])
def test_lone_surrogate_is_written_alike_with_and_without_pyarrow(tmp_path, lone_surrogate, fmt, written, to_file):
    out = {}
    for blocked in (True, False):
        folder = tmp_path / ("plain" if blocked else "batched")
        argv = ["export", lone_surrogate, "T", "-f", fmt, "-q"] + (["-o", folder] if to_file else [])
        result = run(*argv, blocked=blocked, text=False)
        assert result.returncode == 0, result.stderr
        out[blocked] = (folder / f"T.{fmt}").read_bytes() if to_file else result.stdout
    assert written in out[True]
    assert out[True] == out[False]


@pytest.mark.parametrize("wide", [False, True], ids=["", "wide_value_elsewhere"])
def test_numeric_with_a_bad_length_is_null_with_and_without_pyarrow(tmp_path, wide):
    # A numeric cell whose stored precision (0) names no value: NULL from the
    # columnar scan, and NULL as well row by row (without pyarrow, or with it
    # once a value wider than its column sends the whole table row by row).
    pytest.importorskip("pyarrow")
    from sdfwriter.database import Column, DatabaseBuilder
    from sdfwriter.rows import Raw

    db = DatabaseBuilder(engine=True)
    table = db.add_table("T", [Column("id", "int"), Column("amount", "numeric", precision=18, scale=4)])
    table.add_row({"id": 0, "amount": Raw(bytes([0, 0, 1]) + (5).to_bytes(16, "little"))})
    table.add_row({"id": 1, "amount": Raw(bytes([18, 4, 1]) + (12345).to_bytes(16, "little"))})
    if wide:
        table.add_row({"id": 2, "amount": Raw(bytes([38, 4, 1]) + (10 ** 30).to_bytes(16, "little"))})
    path = db.write(tmp_path / "n.sdf")
    plain, batched = run("export", path, "T", blocked=True), run("export", path, "T", blocked=False)
    assert plain.returncode == batched.returncode == 0, (plain.stderr, batched.stderr)
    assert plain.stdout == batched.stdout
    assert plain.stdout.splitlines()[1:3] == ["0,", "1,1.2345"]
