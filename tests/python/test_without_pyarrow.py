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


def run(*argv, blocked):
    code = BLOCKED if blocked else "import sys; from sdfkit import cli; sys.exit(cli.main(sys.argv[1:]))"
    return subprocess.run([sys.executable, "-c", code, *map(str, argv)], capture_output=True, text=True)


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
