"""Opening databases and reading the facts of a file that need no password."""

from __future__ import annotations

import builtins
import os
import struct
from dataclasses import dataclass
from typing import Optional, Union

import _sdfkit

PAGE_SIZE = 4096

# Page 0 is never encrypted. Its u32 at offset 16 names the engine version that
# wrote the file.
_VERSION_OFFSET = 16
_VERSIONS = {
    0x00357B9D: "3.5",
    0x00357DD9: "3.5",
    0x003D0900: "4.0",
}

PathLike = Union[str, "os.PathLike[str]"]


def open(path: PathLike, password: Optional[str] = None) -> _sdfkit.SqlceDatabase:  # noqa: A001
    """Opens a .sdf file for reading; ``password`` is needed only for an encrypted file.

    The database is a context manager: ``with sdfkit.open(p) as db: ...`` closes
    it on leaving the block; after ``close()`` every call raises ``ValueError``.
    """
    path = os.fspath(path)
    if password:
        return _sdfkit.SqlceDatabase(path, password)
    return _sdfkit.SqlceDatabase(path)


@dataclass(frozen=True)
class FileInfo:
    """What a .sdf file says about itself without a password."""

    path: str
    version: str                        # "3.5", "4.0" or the raw number in hex
    version_number: int                 # the raw u32
    encryption: _sdfkit.EncryptionMode
    page_count: int
    size: int                           # bytes
    locale_id: int = 0                  # the database locale, a Windows LCID (1033 en-US, ...)
    case_sensitive: bool = False        # text comparisons respect case

    @property
    def encrypted(self) -> bool:
        return int(self.encryption) != 0


def format_version(number: int) -> str:
    return _VERSIONS.get(number, f"0x{number:08X}")


def file_info(path: PathLike) -> FileInfo:
    """Format version, encryption mode, page count and collation of a file; needs no password."""
    path = os.fspath(path)
    # Validates the file first (missing, unreadable, shorter than one page) with
    # the reader's own messages.
    mode = _sdfkit.SqlceDatabase.get_encryption_mode_from_file(path)
    with builtins.open(path, "rb") as f:
        header = f.read(PAGE_SIZE)
        size = os.fstat(f.fileno()).st_size
    if len(header) < _VERSION_OFFSET + 4:
        raise RuntimeError(f"file is too short to be a .sdf database: {path}")
    (number,) = struct.unpack_from("<I", header, _VERSION_OFFSET)
    locale_id, case_sensitive = _sdfkit.SqlceDatabase.get_collation_from_file(path)
    return FileInfo(path=path, version=format_version(number), version_number=number,
                    encryption=mode, page_count=size // PAGE_SIZE, size=size,
                    locale_id=locale_id, case_sensitive=case_sensitive)
