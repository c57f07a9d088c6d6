"""Opening a database: the failures in the order their checks run, with
their Python exception types and messages, and encrypted files in modes 2,
3 and 4."""

import pathlib

import pytest

import _sdfkit
from sdfwriter import SdfFile
from sdfwriter.database import Column, DatabaseBuilder

EM = _sdfkit.EncryptionMode
PASSWORD = "s3cret"


def _db():
    db = DatabaseBuilder()
    t = db.add_table("T", [Column("id", "int"), Column("doc", "image")])
    t.add_row([1, bytes(range(256)) * 40])       # a chained value: its pages must decrypt too
    t.add_row([2, None])
    return db


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """plain, and encrypted in modes 2, 3, 4 (password PASSWORD)."""
    d = tmp_path_factory.mktemp("open")
    out = {"plain": str(_db().write(d / "plain.sdf"))}
    for mode in (2, 3, 4):
        out[mode] = str(_db().write(d / f"mode{mode}.sdf", password=PASSWORD, mode=mode))
    return out


def _with_extra_byte(src, dst):
    dst.write_bytes(pathlib.Path(src).read_bytes() + b"x")
    return str(dst)


def _open(path, password=None):
    if password is None:
        return _sdfkit.SqlceDatabase(path)
    return _sdfkit.SqlceDatabase(path, password)


def _expected_rows():
    return [{"id": 1, "doc": bytes(range(256)) * 40}, {"id": 2, "doc": None}]


def _rows(db):
    return [{k: (v.read() if isinstance(v, _sdfkit.LazyLob) else v) for k, v in r.items()}
            for r in db.read_table("T")]


@pytest.mark.parametrize("mode, expected", [(2, EM.AES128_SHA1), (3, EM.AES128_SHA256), (4, EM.AES256_SHA512)])
def test_encrypted_file_opens_with_its_password(files, mode, expected):
    path = files[mode]
    assert _sdfkit.SqlceDatabase.get_encryption_mode_from_file(path) == expected
    with _sdfkit.SqlceDatabase(path, PASSWORD) as db:
        assert db.get_encryption_mode() == expected
        assert db.list_tables() == ["T"]
        assert _rows(db) == _expected_rows()
        assert [r["id"] for r in db.iterate_table("T")] == [1, 2]
    with _sdfkit.SqlceDatabase(path=path, password=PASSWORD) as db:
        assert db.count("T") == 2
    with pytest.raises(_sdfkit.InvalidPasswordError) as e:
        _sdfkit.SqlceDatabase(path, PASSWORD + "x")
    assert str(e.value) == "password verification failed"


def test_plain_file_opens_without_password(files):
    path = files["plain"]
    for db in (_sdfkit.SqlceDatabase(path), _sdfkit.SqlceDatabase(path=path), _sdfkit.SqlceDatabase(path, ""),
               _sdfkit.SqlceDatabase(pathlib.Path(path)), _sdfkit.SqlceDatabase(path.encode())):
        assert db.get_encryption_mode() == EM.NONE
        assert _rows(db) == _expected_rows()
        db.close()
    assert _sdfkit.SqlceDatabase.get_encryption_mode_from_file(pathlib.Path(path)) == EM.NONE


@pytest.mark.parametrize("password", ["пароль", "päss wörd", "密码"])
def test_password_stored_in_utf16_form(tmp_path, password):
    path = str(_db().write(tmp_path / "u16.sdf", password=password, mode=3, utf16_password=True))
    with _sdfkit.SqlceDatabase(path, password) as db:
        assert _rows(db) == _expected_rows()
    with pytest.raises(_sdfkit.InvalidPasswordError):
        _sdfkit.SqlceDatabase(path, password[:-1])


def test_failures_in_the_order_of_their_checks(tmp_path, files):
    missing = str(tmp_path / "missing.sdf")
    short = tmp_path / "short.sdf"
    short.write_bytes(pathlib.Path(files[3]).read_bytes()[:4095])
    odd_plain = _with_extra_byte(files["plain"], tmp_path / "odd_plain.sdf")
    odd_enc = _with_extra_byte(files[3], tmp_path / "odd_enc.sdf")
    mode1 = SdfFile(encryption_mode=1).write(tmp_path / "rc4.sdf")
    mode7 = SdfFile(encryption_mode=7).write(tmp_path / "seven.sdf")
    too_long = "x" * 41

    R = RuntimeError
    U, I = _sdfkit.UnsupportedEncryptionModeError, _sdfkit.InvalidPasswordError
    P = _sdfkit.PasswordRequiredError  # a RuntimeError
    cases = [
        # (path, password, exception, message)
        (missing, None, R, "cannot open file: " + missing + ": No such file or directory"),
        (missing, too_long, R, "cannot open file: " + missing + ": No such file or directory"),
        (str(short), PASSWORD, R, "file is smaller than one page, not a valid .sdf: " + str(short)),
        (str(short), None, R, "file is smaller than one page, not a valid .sdf: " + str(short)),
        # The password's length is checked before the mode and the file size.
        (odd_plain, too_long, I, "password exceeds maximum supported length"),
        (files[3], too_long, I, "password exceeds maximum supported length"),
        # A mode the reader cannot decrypt, also before the file size.
        (odd_plain, PASSWORD, U, "unsupported .sdf encryption mode: 0"),
        (files["plain"], PASSWORD, U, "unsupported .sdf encryption mode: 0"),
        (str(mode1), PASSWORD, U, "unsupported .sdf encryption mode: 1"),
        (str(mode7), PASSWORD, U, "unsupported .sdf encryption mode: 7"),
        # A file ending part-way through a page opens (its cut is damage);
        # its password is still checked.
        (odd_enc, "wrong", I, "password verification failed"),
        (files[3], "wrong", I, "password verification failed"),
        # No password for an encrypted file: refused before the size is looked at.
        (files[3], None, P, "file is password-protected, password required"),
        (files[3], "", P, "file is password-protected, password required"),
        (odd_enc, None, P, "file is password-protected, password required"),
        (str(mode1), None, P, "file is password-protected, password required"),
        (str(mode7), None, P, "file is password-protected, password required"),
    ]
    for path, password, exc, message in cases:
        with pytest.raises(exc) as e:
            _open(path, password)
        assert type(e.value) is exc, (path, password)
        assert str(e.value) == message, (path, password)


def test_a_file_ending_part_way_through_a_page_reads_its_whole_pages(tmp_path, files):
    for source, password in ((files["plain"], None), (files[3], PASSWORD)):
        odd = _with_extra_byte(source, tmp_path / "odd.sdf")
        with _open(source, password) as whole, _open(odd, password) as cut:
            assert _rows(cut) == _rows(whole)
            assert [(p["kind"], p["message"]) for p in cut.check()] == [
                ("truncated", "file is truncated: its last page holds 1 of 4096 bytes")]


def test_forty_character_password_is_accepted(tmp_path):
    password = "p" * 40
    path = str(_db().write(tmp_path / "long.sdf", password=password, mode=4))
    with _sdfkit.SqlceDatabase(path, password) as db:
        assert db.count("T") == 2


def test_bad_argument_types(files):
    for args in [(5,), (None,), (files["plain"], 5), (files["plain"], PASSWORD, 1)]:
        with pytest.raises(TypeError):
            _sdfkit.SqlceDatabase(*args)
    with _sdfkit.SqlceDatabase(files["plain"]) as db:
        for bad in (5, None, ["T"]):
            with pytest.raises(TypeError):
                db.read_table(bad)


def test_file_that_is_only_a_header(tmp_path):
    path = SdfFile().write(tmp_path / "one.sdf")
    with _sdfkit.SqlceDatabase(str(path)) as db:
        assert db.list_tables() == []
        assert db.get_encryption_mode() == EM.NONE
