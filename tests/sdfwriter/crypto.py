"""Encryption of a written file's pages, as the engine stores encrypted files.

Stored layout of an encrypted file (offsets within a 4096-byte page):

    page 0     76..171   password check block: AES-CBC of the 16-bit password
                         form zero-filled (or cut) to 96 bytes, page-0 key
    page 0     184..187  encryption mode, in clear
    page 0     188..191  page-0 key salt, in clear
    page n>0   0..3      the page's key salt, in clear
    page n>0   16..4095  AES-CBC ciphertext of bytes 16..4095 when the page
                         type nibble (bits 20-23 of u32@4) is above 2

Every encryption uses a zero IV and no padding. Keys:

    mode 2  h = SHA-1(form + salt); key = SHA-1(h zero-filled to 64 bytes,
            XOR 0x36) + SHA-1(same, XOR 0x5C), first 16 bytes (AES-128)
    mode 3  SHA-256(form + salt)[:16]                          (AES-128)
    mode 4  SHA-512(form + salt)[:32]                          (AES-256)

The 16-bit password form widens each UTF-8 byte b to (b, 0); the engine
itself writes the true UTF-16LE form (``utf16_password=True``).

AES comes from the ``cryptography`` package, independent of the reader's own
code, so files written here check the reader against a second implementation.
"""

from __future__ import annotations

import hashlib
import struct
from typing import Iterable, List, Union

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from .pages import PAGE_SIZE, SdfFile

CHECK_BLOCK_OFFSET = 76
CHECK_BLOCK_SIZE = 96
MODE_OFFSET = 184
SALT_OFFSET = 188
PAGE_HEADER_SIZE = 16

AES128_SHA1 = 2
AES128_SHA256 = 3
AES256_SHA512 = 4
AES_MODES = (AES128_SHA1, AES128_SHA256, AES256_SHA512)

_ZERO_IV = bytes(16)


def password_form(password: str, utf16_password: bool = False) -> bytes:
    """The 16-bit password form: widened UTF-8 bytes, or UTF-16LE."""
    if utf16_password:
        return password.encode("utf-16-le")
    return bytes(b for byte in password.encode("utf-8") for b in (byte, 0))


def derive_key(form: bytes, salt: bytes, mode: int) -> bytes:
    """The AES key of a page with key salt ``salt``."""
    if mode == AES128_SHA1:
        h = hashlib.sha1(form + salt).digest().ljust(64, b"\0")
        b1 = bytes(x ^ 0x36 for x in h)
        b2 = bytes(x ^ 0x5C for x in h)
        return (hashlib.sha1(b1).digest() + hashlib.sha1(b2).digest())[:16]
    if mode == AES128_SHA256:
        return hashlib.sha256(form + salt).digest()[:16]
    if mode == AES256_SHA512:
        return hashlib.sha512(form + salt).digest()[:32]
    raise ValueError(f"no AES key derivation for encryption mode {mode}")


def check_plaintext(form: bytes) -> bytes:
    """The password check plaintext: the form zero-filled or cut to 96 bytes."""
    return form[:CHECK_BLOCK_SIZE].ljust(CHECK_BLOCK_SIZE, b"\0")


def aes_cbc_encrypt(key: bytes, data: bytes) -> bytes:
    enc = Cipher(algorithms.AES(key), modes.CBC(_ZERO_IV)).encryptor()
    return enc.update(data) + enc.finalize()


def aes_cbc_decrypt(key: bytes, data: bytes) -> bytes:
    dec = Cipher(algorithms.AES(key), modes.CBC(_ZERO_IV)).decryptor()
    return dec.update(data) + dec.finalize()


def type_nibble(page: bytes) -> int:
    """Bits 20-23 of u32@4: the high nibble of the page type byte."""
    return (struct.unpack_from("<I", page, 4)[0] >> 20) & 0xF


def is_enciphered(page: bytes) -> bool:
    return type_nibble(page) > 2


def page_salt(index: int) -> bytes:
    """A deterministic, non-zero key salt for page ``index``."""
    salt = hashlib.sha256(b"sdfwriter page salt %d" % index).digest()[:4]
    return salt if salt != b"\0\0\0\0" else b"\x01\0\0\0"


def _mode_of(page0: bytes) -> int:
    return struct.unpack_from("<I", page0, MODE_OFFSET)[0]


def encrypt_pages(pages: Iterable[bytes], password: str, mode: int, *,
                  utf16_password: bool = False) -> List[bytes]:
    """The stored form of a file's plain pages (page 0 first).

    Page 0's mode field must already hold ``mode``; its salt at 188 is used as
    it is. Every other page whose type nibble is above 2 gets bytes 16..4095
    enciphered under the key of its own bytes 0..3, which are filled with
    ``page_salt(index)`` when they are zero.
    """
    plain = [bytes(p) for p in pages]
    if not plain:
        raise ValueError("a file has at least page 0")
    for p in plain:
        if len(p) != PAGE_SIZE:
            raise ValueError(f"page of {len(p)} bytes, expected {PAGE_SIZE}")
    if mode not in AES_MODES:
        raise ValueError(f"cannot encrypt with encryption mode {mode}")
    if _mode_of(plain[0]) != mode:
        raise ValueError(f"page 0 says encryption mode {_mode_of(plain[0])}, not {mode}")

    form = password_form(password, utf16_password)
    page0 = bytearray(plain[0])
    key0 = derive_key(form, bytes(page0[SALT_OFFSET:SALT_OFFSET + 4]), mode)
    page0[CHECK_BLOCK_OFFSET:CHECK_BLOCK_OFFSET + CHECK_BLOCK_SIZE] = aes_cbc_encrypt(key0, check_plaintext(form))
    out = [bytes(page0)]

    for index, p in enumerate(plain[1:], start=1):
        if not is_enciphered(p):
            out.append(p)
            continue
        page = bytearray(p)
        if page[0:4] == b"\0\0\0\0":
            page[0:4] = page_salt(index)
        key = derive_key(form, bytes(page[0:4]), mode)
        page[PAGE_HEADER_SIZE:] = aes_cbc_encrypt(key, bytes(page[PAGE_HEADER_SIZE:]))
        out.append(bytes(page))
    return out


def split_pages(data: bytes) -> List[bytes]:
    if len(data) == 0 or len(data) % PAGE_SIZE != 0:
        raise ValueError(f"file of {len(data)} bytes is not a whole number of pages")
    return [data[i:i + PAGE_SIZE] for i in range(0, len(data), PAGE_SIZE)]


def encrypt_file(plain: Union[SdfFile, bytes, bytearray], password: str, mode: int, *,
                 utf16_password: bool = False) -> bytes:
    """The stored bytes of a whole file; writes ``mode`` into page 0 first."""
    pages = plain.page_bytes() if isinstance(plain, SdfFile) else split_pages(bytes(plain))
    page0 = bytearray(pages[0])
    struct.pack_into("<I", page0, MODE_OFFSET, mode & 0xFFFFFFFF)
    pages[0] = bytes(page0)
    return b"".join(encrypt_pages(pages, password, mode, utf16_password=utf16_password))


def decrypt_pages(pages: Iterable[bytes], password: str, *, utf16_password: bool = False) -> List[bytes]:
    """The inverse of ``encrypt_pages`` (mode read from page 0). Raises
    ValueError when the password check block does not match."""
    stored = [bytes(p) for p in pages]
    mode = _mode_of(stored[0])
    form = password_form(password, utf16_password)
    page0 = bytearray(stored[0])
    key0 = derive_key(form, bytes(page0[SALT_OFFSET:SALT_OFFSET + 4]), mode)
    check = aes_cbc_decrypt(key0, bytes(page0[CHECK_BLOCK_OFFSET:CHECK_BLOCK_OFFSET + CHECK_BLOCK_SIZE]))
    if check != check_plaintext(form):
        raise ValueError("password verification failed")
    page0[CHECK_BLOCK_OFFSET:CHECK_BLOCK_OFFSET + CHECK_BLOCK_SIZE] = check
    out = [bytes(page0)]
    for p in stored[1:]:
        if is_enciphered(p):
            key = derive_key(form, p[0:4], mode)
            p = p[:PAGE_HEADER_SIZE] + aes_cbc_decrypt(key, p[PAGE_HEADER_SIZE:])
        out.append(p)
    return out


def decrypt_file(data: bytes, password: str, *, utf16_password: bool = False) -> bytes:
    return b"".join(decrypt_pages(split_pages(data), password, utf16_password=utf16_password))
