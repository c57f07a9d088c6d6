"""Opening databases and reading the facts of a file that need no password."""

from __future__ import annotations

import builtins
import os
import struct
from dataclasses import dataclass
from typing import Any, Optional, Union

import _sdfkit

from . import outputs

PAGE_SIZE = 4096

# Page 0 is never encrypted. Its u32 at offset 16 is the format signature,
# naming the engine version that wrote the file. Files of 3.0/3.1 read like 3.5.
_VERSION_OFFSET = 16
SIGNATURES = {
    0x002DD714: "3.0/3.1",
    0x00357B9D: "3.5",
    0x00357DD9: "3.5",
    0x003D0900: "4.0",
}
_VERSIONS = SIGNATURES


class NotADatabaseError(RuntimeError):
    """The file is not a SQL Server Compact database at all."""

    def __init__(self, path: Optional[str] = None) -> None:
        # The path is the caller's own: named where several files are read
        # at once, so that the message says which one it was.
        text = "not a SQL Server Compact database"
        super().__init__(text if path is None else f"{path}: {text}")
        self.path = path

    def __reduce__(self) -> Any:
        # Made again from the path, not the message (a worker's error reaches
        # its parent pickled).
        return (type(self), (self.path,))


PathLike = Union[str, "os.PathLike[str]"]


def open(path: PathLike, password: Optional[str] = None) -> _sdfkit.SqlceDatabase:  # noqa: A001
    """Opens a .sdf file for reading; ``password`` is needed only for an encrypted file.

    A file that is no engine's database raises ``NotADatabaseError``, as the
    command line refuses it. A password given for a plain file is not needed
    and is ignored; one that is not a ``str`` raises ``TypeError``.

    The database is a context manager: ``with sdfkit.open(p) as db: ...`` closes
    it on leaving the block; after ``close()`` every call raises ``ValueError``.
    """
    if password is not None and not isinstance(password, str):
        # Checked here: the reader itself also takes bytes.
        raise TypeError(f"password must be str or None, not {type(password).__name__}")
    info = file_info(path)
    check_database(info)
    return open_described(info, password)


def open_described(info: "FileInfo", password: Optional[str] = None) -> _sdfkit.SqlceDatabase:
    """Opens the file ``info`` describes, once ``check_database(info)`` has
    accepted its header: for a caller that read the header already (to ask
    for a password, say). ``password`` goes to an encrypted file only. The
    database is closed again, and NotADatabaseError raised, when its catalog
    shows it is none."""
    outputs.protect(info.path)  # no output this process writes replaces it
    if password and info.encrypted:
        db = _sdfkit.SqlceDatabase(info.path, password)
    else:
        db = _sdfkit.SqlceDatabase(info.path)
    return checked_database(info, db)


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

    @property
    def known_signature(self) -> bool:
        return self.version_number in SIGNATURES

    @property
    def known_encryption(self) -> bool:
        return int(self.encryption) in {int(m) for m in _sdfkit.EncryptionMode.__members__.values()}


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


def check_database(info: FileInfo, db: Optional[_sdfkit.SqlceDatabase] = None) -> None:
    """Raises NotADatabaseError for a file that is no engine's database.

    A file with a known format signature is a database, even with no table
    (empty databases exist). A file with an unknown one is a database only
    when its encryption field holds a known mode and, once opened (``db``),
    it holds a catalog with at least one table: an all-zero file and random
    bytes are refused instead of listing as empty or asking for a password.
    """
    if info.known_signature:
        return
    if not info.known_encryption:
        raise NotADatabaseError()
    if db is not None and not db.list_tables():
        raise NotADatabaseError()


def checked_database(info: FileInfo, db: _sdfkit.SqlceDatabase) -> _sdfkit.SqlceDatabase:
    """``db`` once ``check_database`` accepts it; closed when it does not."""
    try:
        check_database(info, db)
    except BaseException:
        db.close()
        raise
    return db
