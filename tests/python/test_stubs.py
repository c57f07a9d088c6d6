"""The shipped type stubs describe the module as built."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def test_stubs_match_the_module(tmp_path):
    pytest.importorskip("mypy.stubtest")
    env = dict(os.environ, MYPYPATH=str(REPO / "python"))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_sdfkit",
         "--allowlist", str(Path(__file__).with_name("stubtest_allowlist.txt")),
         "--mypy-config-file", os.devnull],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_type_check_typical_use(tmp_path, monkeypatch):
    mypy_api = pytest.importorskip("mypy.api")
    monkeypatch.setenv("MYPYPATH", str(REPO / "python"))
    sample = tmp_path / "use.py"
    sample.write_text(
        "import _sdfkit\n"
        "with _sdfkit.SqlceDatabase('f.sdf', 'pw') as db:\n"
        "    names: list[str] = db.list_tables()\n"
        "    rows = db.read_table(names[0])\n"
        "    size: int | None = db.table_schema('T')[0].precision\n"
        "    for row in db.iterate_table(b'T'):\n"
        "        cell = row['Doc']\n"
        "        if isinstance(cell, _sdfkit.LazyLob):\n"
        "            data = cell.read()\n"
        "    n: int = db.count('T') + len(db.columns('T'))\n"
        "    info = db.describe(b'T')\n"
        "    key: list[str] = info.primary_key.columns if info.primary_key else info.foreign_keys[0].ref_columns\n"
        "    nxt: int | None = info.columns[0].identity.next if info.columns[0].identity else info.row_count\n"
        "mode: _sdfkit.EncryptionMode = _sdfkit.SqlceDatabase.get_encryption_mode_from_file('f.sdf')\n"
        "bad: str = db.count('T')\n"
    )
    out, _, status = mypy_api.run([str(sample), "--no-incremental", "--config-file", os.devnull,
                                   "--python-version", "3.10"])
    # Everything type-checks except the deliberate mistake on the last line.
    assert status == 1, out
    errors = [line for line in out.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "use.py:15:" in errors[0], out
