"""The test writer's encryption: keys, page selection, round trips, and the
byte-for-byte reproduction of files the engine encrypted."""

import csv
import struct

import pytest

from sdfwriter import Page, SdfFile
from sdfwriter import crypto
from sdfwriter.pages import PAGE_SIZE


def _small_file() -> SdfFile:
    f = SdfFile()
    data = Page(page_type=0x40, owner=7, lid=1030)
    data.add_record(b"row one")
    f.add_page(data)                                   # page 1: enciphered, salt filled in
    f.add_page(Page(page_type=0x2F, lid=1031, salt=b"\x05\x06\x07\x08"))  # page 2: nibble 2, clear
    f.add_page(Page(page_type=0x30, lid=1032, salt=b"\xaa\xbb\xcc\xdd"))  # page 3: enciphered, own salt
    return f


def test_key_derivation_matches_the_engine_key_of_a_35_file():
    # Page-0 key of an engine-written mode-2 file: salt 1d72e622, password arcanecode.
    form = crypto.password_form("arcanecode")
    assert crypto.derive_key(form, bytes.fromhex("1d72e622"), 2).hex() == "d2c2e2e9a069415273eda1cf18a14062"


@pytest.mark.parametrize("password, utf16, form", [
    ("ab", False, b"a\0b\0"),
    ("é", False, b"\xc3\0\xa9\0"),           # each UTF-8 byte widened by itself
    ("é", True, b"\xe9\0"),
    ("\U0001F600", True, b"\x3d\xd8\x00\xde"),  # surrogate pair
])
def test_password_forms(password, utf16, form):
    assert crypto.password_form(password, utf16) == form


@pytest.mark.parametrize("mode, key_size", [(2, 16), (3, 16), (4, 32)])
def test_encrypt_then_decrypt_round_trips_and_touches_only_enciphered_bytes(mode, key_size):
    f = _small_file()
    plain = f.page_bytes()
    stored = crypto.split_pages(crypto.encrypt_file(f, "secret", mode))
    assert len(crypto.derive_key(b"", b"salt", mode)) == key_size

    # Page 0: the mode is written, only the check block is enciphered.
    assert struct.unpack_from("<I", stored[0], 184)[0] == mode
    head = bytearray(plain[0])
    struct.pack_into("<I", head, 184, mode)
    assert stored[0][:76] == head[:76] and stored[0][172:] == head[172:]
    key0 = crypto.derive_key(crypto.password_form("secret"), plain[0][188:192], mode)
    assert crypto.aes_cbc_decrypt(key0, stored[0][76:172]) == b"s\0e\0c\0r\0e\0t\0".ljust(96, b"\0")

    # Page 1 had no salt: one is filled in, bytes 4..15 stay, the rest is enciphered.
    assert stored[1][:4] == crypto.page_salt(1) != b"\0\0\0\0"
    assert stored[1][4:16] == plain[1][4:16] and stored[1][16:] != plain[1][16:]
    assert stored[2] == plain[2]
    assert stored[3][:16] == plain[3][:16] and stored[3][16:] != plain[3][16:]

    back = crypto.decrypt_pages(stored, "secret")
    assert back[1][16:] == plain[1][16:]
    assert back[2:] == plain[2:]
    assert back[0][:76] == stored[0][:76] and back[0][172:] == stored[0][172:]

    with pytest.raises(ValueError, match="password verification failed"):
        crypto.decrypt_pages(stored, "Secret")


def test_utf16_password_form_is_a_different_file():
    f = _small_file()
    plain = f.page_bytes()
    stored = crypto.encrypt_file(f, "пароль", 3, utf16_password=True)
    back = crypto.decrypt_pages(crypto.split_pages(stored), "пароль", utf16_password=True)
    assert back[0][76:172] == "пароль".encode("utf-16-le").ljust(96, b"\0")
    assert back[1][4:] == plain[1][4:] and back[2:] == plain[2:]
    with pytest.raises(ValueError, match="password verification failed"):
        crypto.decrypt_file(stored, "пароль")


@pytest.mark.parametrize("mode", [0, 1, 5])
def test_modes_without_aes_are_refused(mode):
    with pytest.raises(ValueError):
        crypto.encrypt_file(_small_file(), "pw", mode)


def test_page0_must_already_name_the_mode():
    pages = _small_file().page_bytes()  # mode field 0
    with pytest.raises(ValueError, match="says encryption mode 0"):
        crypto.encrypt_pages(pages, "pw", 3)


def _encrypted_samples(realdata_dir):
    with open(realdata_dir / "MANIFEST.tsv", newline="") as fh:
        rows = list(csv.DictReader(fh, delimiter="\t"))
    return [(realdata_dir / r["file"], r["password"], int(r["encryption_mode"]))
            for r in rows if r["encryption_mode"] != "0"]


def test_engine_encrypted_files_are_reproduced_byte_for_byte(realdata_dir):
    samples = _encrypted_samples(realdata_dir)
    assert {mode for _, _, mode in samples} >= {2, 3}
    for path, password, mode in samples:
        stored = path.read_bytes()
        plain = crypto.decrypt_file(stored, password)
        assert crypto.encrypt_file(plain, password, mode) == stored, path.name
        with pytest.raises(ValueError):
            crypto.decrypt_file(stored, password + "x")


def test_decrypted_engine_page_is_a_catalog_data_page(realdata_dir):
    stored = (realdata_dir / "naplatabus_obj_enc35.sdf").read_bytes()
    page3 = crypto.decrypt_pages(crypto.split_pages(stored)[:4], "arcanecode")[3]
    assert page3[6] == 0x40 and page3[16] == 3   # data page owned by the catalog
    count = struct.unpack_from("<I", page3, 20)[0] & 0xFFF
    assert count > 0
    for j in range(count):
        entry = struct.unpack_from("<I", page3, PAGE_SIZE - 4 - 4 * j)[0]
        assert 24 + (entry & 0xFFF) + ((entry >> 12) & 0xFFF) <= PAGE_SIZE - 4 * count
