"""sdfkit: read SQL Server Compact (.sdf) database files.

The reading itself is done by the native module ``_sdfkit``; this package
re-exports its public names and adds the command-line tool and helpers.
"""

from _sdfkit import (
    ColumnInfo,
    ColumnSchema,
    EncryptionMode,
    ForeignKey,
    Identity,
    Index,
    InvalidPasswordError,
    Key,
    LazyLob,
    NoSuchTableError,
    PasswordRequiredError,
    SqlceDatabase,
    TableInfo,
    TableRowIterator,
    UnsupportedEncryptionModeError,
)

from .damage import CheckReport, Problem, check
from .files import FileInfo, NotADatabaseError, file_info, open
from .frames import to_arrow, to_dataframe

__all__ = [
    "ColumnInfo",
    "ColumnSchema",
    "EncryptionMode",
    "ForeignKey",
    "Identity",
    "Index",
    "InvalidPasswordError",
    "Key",
    "LazyLob",
    "NoSuchTableError",
    "PasswordRequiredError",
    "SqlceDatabase",
    "TableInfo",
    "TableRowIterator",
    "UnsupportedEncryptionModeError",
    "CheckReport",
    "Problem",
    "check",
    "FileInfo",
    "NotADatabaseError",
    "file_info",
    "open",
    "to_arrow",
    "to_dataframe",
]

__version__ = "0.1.0"
