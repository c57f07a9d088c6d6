"""The bundled sample files: current with their generator, and readable."""

import subprocess
import sys
from pathlib import Path

import _sdfkit

REPO = Path(__file__).resolve().parents[2]


def test_samples_match_their_generator(tmp_path):
    subprocess.run([sys.executable, str(REPO / "tests" / "make_sample.py"), "--out", str(tmp_path)],
                   check=True, capture_output=True)
    for name in ("sample.sdf", "sample-encrypted.sdf"):
        assert (tmp_path / name).read_bytes() == (REPO / "examples" / name).read_bytes(), name


def test_samples_read_alike_and_cover_every_type():
    plain = _sdfkit.SqlceDatabase(str(REPO / "examples" / "sample.sdf"))
    encrypted = _sdfkit.SqlceDatabase(str(REPO / "examples" / "sample-encrypted.sdf"), "sample-password")
    assert encrypted.get_encryption_mode() == _sdfkit.EncryptionMode.AES128_SHA256
    assert plain.list_tables() == encrypted.list_tables() == ["Customers", "OrderLines", "Orders", "Products"]
    types = set()
    for table in plain.list_tables():
        assert plain.read_table(table) == encrypted.read_table(table)
        types |= {c.type_name for c in plain.table_schema(table)}
    assert types == {"int", "bigint", "smallint", "tinyint", "bit", "money", "float/real", "numeric/decimal",
                     "datetime", "uniqueidentifier", "nvarchar/nchar", "ntext", "binary", "varbinary", "image"}
    product = plain.read_table("Products")[0]
    assert product["Cover"].read().startswith(b"\x89PNG\r\n\x1a\n") and len(product["Cover"].read_chunks()) > 1
    assert len(product["Description"].read_chunks()) > 1
    assert len(plain.read_table("Orders")[2]["Notes"]) > 3000
    assert any(v is None for row in plain.read_table("Customers") for v in row.values())
