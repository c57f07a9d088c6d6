import struct

import pytest

import _sdfkit
from sdfwriter import SdfFile


def test_module_docstring_and_attribute_order():
    assert _sdfkit.__doc__ == "Native reader for SQL Server Compact (.sdf) database files."
    names = [n for n in vars(_sdfkit) if not n.startswith("__")]
    assert names == [
        "UnsupportedEncryptionModeError",
        "InvalidPasswordError",
        "PasswordRequiredError",
        "NoSuchTableError",
        "EncryptionMode",
        "LazyLob",
        "TableRowIterator",
        "ColumnSchema",
        "Identity",
        "ColumnInfo",
        "Key",
        "ForeignKey",
        "Index",
        "TableInfo",
        "SqlceDatabase",
        "TableArrowStream",
        # Only in a build with the SQLite library.
        *(["QueryNotExact", "SqliteQueryRows"] if hasattr(_sdfkit, "SqliteQueryRows") else []),
        "csv_lines",
        "json_lines",
        "postgres_copy_rows",
    ]


def test_exception_classes():
    for cls, name in [(_sdfkit.InvalidPasswordError, "InvalidPasswordError"),
                      (_sdfkit.UnsupportedEncryptionModeError, "UnsupportedEncryptionModeError")]:
        assert cls.__module__ == "_sdfkit"
        assert cls.__name__ == name
        assert cls.__bases__ == (ValueError,)
    assert not issubclass(_sdfkit.InvalidPasswordError, _sdfkit.UnsupportedEncryptionModeError)
    assert not issubclass(_sdfkit.UnsupportedEncryptionModeError, _sdfkit.InvalidPasswordError)
    # Subclasses of what these errors were before they had classes of their own.
    for cls, name, base in [(_sdfkit.PasswordRequiredError, "PasswordRequiredError", RuntimeError),
                            (_sdfkit.NoSuchTableError, "NoSuchTableError", IndexError)]:
        assert (cls.__module__, cls.__name__, cls.__bases__) == ("_sdfkit", name, (base,))


def test_encryption_mode_enum():
    EM = _sdfkit.EncryptionMode
    assert list(EM.__members__) == ["NONE", "RC4_SHA1", "AES128_SHA1", "AES128_SHA256", "AES256_SHA512"]
    assert [int(m) for m in EM.__members__.values()] == [0, 1, 2, 3, 4]
    assert (EM.NONE == 0) is False
    assert int(EM.AES256_SHA512) == 4
    assert EM(2) == EM.AES128_SHA1 and EM(2).name == "AES128_SHA1"
    assert str(EM.AES128_SHA256) == "EncryptionMode.AES128_SHA256"
    assert repr(EM.AES128_SHA256) == "<EncryptionMode.AES128_SHA256: 3>"
    assert EM.__doc__.startswith("Encryption mode of a .sdf database file.")
    assert not hasattr(_sdfkit, "NONE")


@pytest.mark.parametrize("mode", [0, 1, 2, 3, 4, 7, 0xFFFFFFFF])
def test_get_encryption_mode_from_file(tmp_path, mode):
    path = SdfFile(encryption_mode=mode).write(tmp_path / "f.sdf")
    got = _sdfkit.SqlceDatabase.get_encryption_mode_from_file(str(path))
    assert int(got) == mode
    if mode > 4:
        assert got.name == "???"
        assert str(mode) in repr(got)


def test_encryption_mode_of_file_with_odd_size(tmp_path):
    path = tmp_path / "odd.sdf"
    path.write_bytes(SdfFile(encryption_mode=3).to_bytes() + b"x")
    assert _sdfkit.SqlceDatabase.get_encryption_mode_from_file(str(path)) == _sdfkit.EncryptionMode.AES128_SHA256


def test_encryption_mode_errors(tmp_path):
    missing = str(tmp_path / "missing.sdf")
    with pytest.raises(RuntimeError) as e:
        _sdfkit.SqlceDatabase.get_encryption_mode_from_file(missing)
    assert str(e.value) == "cannot open file: " + missing + ": No such file or directory"
    short = tmp_path / "short.sdf"
    short.write_bytes(b"\0" * 4095)
    with pytest.raises(RuntimeError) as e:
        _sdfkit.SqlceDatabase.get_encryption_mode_from_file(str(short))
    assert str(e.value) == "file is smaller than one page, not a valid .sdf: " + str(short)
    empty = tmp_path / "empty.sdf"
    empty.write_bytes(b"")
    with pytest.raises(RuntimeError, match="smaller than one page"):
        _sdfkit.SqlceDatabase.get_encryption_mode_from_file(str(empty))


def test_static_method_docstring():
    doc = _sdfkit.SqlceDatabase.get_encryption_mode_from_file.__doc__
    assert "Return the encryption mode of a .sdf file without opening it." in doc
    assert "_sdfkit.EncryptionMode" in doc
