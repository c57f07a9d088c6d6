"""Column kinds and the exact text, JSON and SQLite forms of cell values.

Every export path goes through this module so that a value looks the same in
CSV, JSON, SQL and SQLite output:

========================  ==========================================  ==============
column type               text form (CSV, SQL, query output)          SQLite storage
========================  ==========================================  ==============
tinyint .. bigint         decimal integer                             INTEGER
bit                       ``true`` / ``false`` (JSON: true / false)   INTEGER 1 / 0
float                     shortest round-trip form (``repr``)         REAL
real                      shortest form of the 4-byte value (0.45)    REAL
money                     exact decimal with 4 places (``12.3400``)   TEXT
numeric / decimal         exact decimal, stored scale kept            TEXT
datetime                  ISO 8601 (``2024-05-01T13:45:00.250``)      TEXT
uniqueidentifier          ``8-4-4-4-12`` lower-case hex               TEXT
nchar / nvarchar / ntext  the text                                    TEXT
binary .. image           hex in CSV, base64 in JSON                  BLOB
========================  ==========================================  ==============

SQLite stores datetimes with a space instead of the ``T``
(``2024-05-01 13:45:00.250``), the form its own date functions produce, so
comparisons with ``datetime('now')`` work.
"""

from __future__ import annotations

import base64
import codecs
import datetime as _dt
import decimal
import math
import re
import struct
import uuid
from typing import Any, Callable, List, Optional, Sequence

import _sdfkit

# Column kinds, one per family of column types.
INTEGER = "integer"
BOOL = "bool"
FLOAT = "float"
REAL = "real"          # a float/real column 4 bytes wide: a single-precision value
MONEY = "money"
DECIMAL = "decimal"
DATETIME = "datetime"
GUID = "guid"
TEXT = "text"
BINARY = "binary"

_KIND_BY_TYPE_NAME = {
    "tinyint": INTEGER,
    "smallint": INTEGER,
    "int": INTEGER,
    "bigint": INTEGER,
    "bit": BOOL,
    "float/real": FLOAT,
    "money": MONEY,
    "numeric/decimal": DECIMAL,
    "datetime": DATETIME,
    "uniqueidentifier": GUID,
    "nvarchar/nchar": TEXT,
    "ntext": TEXT,
    "binary": BINARY,
    "varbinary": BINARY,
    "image": BINARY,
}

_SQLITE_TYPE_BY_KIND = {
    INTEGER: "INTEGER",
    BOOL: "INTEGER",
    FLOAT: "REAL",
    REAL: "REAL",
    MONEY: "TEXT",
    DECIMAL: "TEXT",
    DATETIME: "TEXT",
    GUID: "TEXT",
    TEXT: "TEXT",
    BINARY: "BLOB",
}

_INT64_MIN = -(1 << 63)
_INT64_MAX = (1 << 63) - 1
_MONEY_QUANTUM = decimal.Decimal("0.0001")
_SURROGATES = re.compile("[\ud800-\udfff]")

# Error handler for text outputs: a character UTF-8 cannot encode (only a lone
# surrogate can occur) is written as U+FFFD instead of failing the export.
TEXT_ERRORS = "sdfkit.replace"


def _replace_unencodable(error: UnicodeError) -> tuple:
    if isinstance(error, UnicodeEncodeError):
        # Given as bytes of the target encoding: CPython's UTF-8 encoder takes
        # a text replacement only when it is ASCII, and raises the original
        # error for U+FFFD given as text.
        count = error.end - error.start
        try:
            return (("\ufffd" * count).encode(error.encoding), error.end)
        except (LookupError, UnicodeError):  # an encoding without U+FFFD
            return ("?" * count, error.end)
    raise error


codecs.register_error(TEXT_ERRORS, _replace_unencodable)


def column_kind(column: Any) -> str:
    """The kind of a column schema entry; unknown types are treated as binary."""
    kind = _KIND_BY_TYPE_NAME.get(column.type_name, BINARY)
    if kind == FLOAT and column.declared_size == 4:
        return REAL
    return kind


def sqlite_type(column: Any) -> str:
    """The SQLite column type that stores this column's values exactly."""
    return _SQLITE_TYPE_BY_KIND[column_kind(column)]


def declared_type(column: Any) -> str:
    """The column's type as the file declares it, e.g. ``numeric(18,4)`` or ``nvarchar/nchar``."""
    if column.type_name == "numeric/decimal" and column.precision is not None:
        return f"numeric({column.precision},{column.scale})"
    return str(column.type_name)


def type_comment(column: Any) -> str:
    """The declared type, with the declared size (in bytes) where the type has one."""
    if column_kind(column) in (TEXT, BINARY) and column.type_name not in ("ntext", "image"):
        return f"{declared_type(column)}, size {column.declared_size}"
    return declared_type(column)


# -- values ------------------------------------------------------------------------------

def money_to_decimal(value: float) -> decimal.Decimal:
    """The exact money amount behind a float that the reader made by dividing by 10000.

    A money cell is stored as a 64-bit count of ten-thousandths. While the
    amount is below 2**38 (about 275 billion) in size, a double is spaced
    finer than half a ten-thousandth, so rounding back recovers the stored
    count exactly. Larger amounts keep the rounding of the double the reader
    produced.
    """
    if not math.isfinite(value):
        raise ValueError(f"money value is not finite: {value!r}")
    if 0 < abs(value) < 2 ** 37:
        # Here the float product value * 10000 lies within 0.31 of the stored
        # count (the division that made value and this product each err by at
        # most 0.153), so rounding it gives the count exactly, without
        # decimal arithmetic.
        return decimal.Decimal(round(value * 10000)).scaleb(-4)
    count = (decimal.Decimal(value) * 10000).to_integral_value(decimal.ROUND_HALF_EVEN)
    return (count / 10000).quantize(_MONEY_QUANTUM)


def single_to_float(value: float) -> float:
    """The shortest decimal that reads back as the same single-precision value.

    A real cell holds a 4-byte float that the reader widens to a double, so
    0.45 arrives as 0.44999998807907104. The shortest decimal naming the same
    4-byte value (0.45) is what was stored. A double that is not exactly a
    single-precision value is returned unchanged.
    """
    if not math.isfinite(value):
        return value
    try:
        packed = struct.pack("<f", value)
    except OverflowError:
        return value
    if struct.unpack("<f", packed)[0] != value:
        return value
    # At a power of two the singles are twice as far apart above it as
    # below, so a decimal one unit above or below the nearest of a length
    # may name it where the nearest does not; of those, the nearer wins.
    power_of_two = struct.unpack("<I", packed)[0] & 0x7FFFFF == 0
    for digits in range(1, 10):  # 9 significant digits always identify a single
        text = f"{value:.{digits - 1}e}"
        if _names_single(text, packed):
            return float(text)
        if power_of_two:
            nearest = decimal.Decimal(text)
            unit = decimal.Decimal(1).scaleb(nearest.adjusted() - digits + 1)
            named = [c for c in (nearest - unit, nearest + unit) if _names_single(str(c), packed)]
            if named:
                exact = decimal.Decimal(value)
                return float(min(named, key=lambda c: abs(c - exact)))
    return value


def _names_single(text: str, packed: bytes) -> bool:
    try:
        return struct.pack("<f", float(text)) == packed
    except OverflowError:  # rounded up past the largest single
        return False


def materialize(value: Any, kind: str) -> Any:
    """Reads large values in full, turns money into exact decimals and reals into their shortest form."""
    if isinstance(value, _sdfkit.LazyLob):
        # A value whose pages cannot be found would read as its pointer's
        # own bytes: none of the value's data, so it is given as NULL.
        return value.read() if value.resolved else None
    if isinstance(value, float):
        if kind == MONEY and math.isfinite(value):
            return money_to_decimal(value)
        if kind == REAL:
            return single_to_float(value)
    return value


def row_reader(columns: Sequence[Any]) -> Callable[[dict], List[Any]]:
    """A function turning a row dict into the materialized values of ``columns``, in order."""
    plan = [(c.name, column_kind(c)) for c in columns]

    def read(row: dict) -> List[Any]:
        return [materialize(row.get(name), kind) for name, kind in plan]

    return read


def text_reader(columns: Sequence[Any]) -> Callable[[dict], List[Any]]:
    """A function turning a row dict into the text forms of ``columns``, in order:
    :func:`to_text` of each value :func:`row_reader` gives, sooner."""
    return _cell_reader(columns, _TEXT_DIRECT, to_text)


def json_reader(columns: Sequence[Any]) -> Callable[[dict], List[Any]]:
    """The same for :func:`to_json`."""
    return _cell_reader(columns, _JSON_DIRECT, to_json)


def sqlite_reader(columns: Sequence[Any]) -> Callable[[dict], List[Any]]:
    """The same for :func:`to_sqlite`."""
    return _cell_reader(columns, _SQLITE_DIRECT, to_sqlite)


def sqlite_cell(column: Any) -> Callable[[Any], Any]:
    """The conversion :func:`sqlite_reader` applies to one cell of ``column``."""
    return _cell(column_kind(column), _SQLITE_DIRECT, to_sqlite)


def _cell_reader(columns: Sequence[Any], direct: dict, finish: Callable[[Any], Any]) -> Callable[[dict], List[Any]]:
    # The conversion is chosen once per column: a cell of the type its
    # column's kind gives (an int in an integer column, a str in a text
    # column, ...) takes that type's conversion straight away; anything
    # else, NULL and large values included, goes the general way
    # (materialize, then finish).
    plan = [(c.name, _cell(column_kind(c), direct, finish)) for c in columns]

    def read(row: dict) -> List[Any]:
        return [convert(row.get(name)) for name, convert in plan]

    return read


def _cell(kind: str, direct: dict, finish: Callable[[Any], Any]) -> Callable[[Any], Any]:
    def general(value: Any) -> Any:
        return finish(materialize(value, kind))

    entry = direct.get(kind)
    if entry is None:
        return general
    exact_type, convert = entry
    if convert is None:  # the value is its own form
        return lambda value: value if type(value) is exact_type else general(value)
    return lambda value: convert(value) if type(value) is exact_type else general(value)


def decimal_text(value: decimal.Decimal) -> str:
    """Plain positional notation, never an exponent: 0E-10 becomes 0.0000000000."""
    return format(value, "f")


def datetime_text(value: _dt.datetime, sep: str = "T") -> str:
    if value.microsecond == 0:
        unit = "seconds"
    elif value.microsecond % 1000 == 0:
        unit = "milliseconds"
    else:
        unit = "microseconds"
    return value.isoformat(sep=sep, timespec=unit)


def holds_surrogates(text: str) -> bool:
    """Whether ``text`` holds a lone UTF-16 surrogate, the one thing UTF-8
    cannot encode (Python gives bytes that are not UTF-8 in a name or an
    argument as such surrogates)."""
    return _SURROGATES.search(text) is not None


def replace_surrogates(text: str) -> str:
    """Text without lone UTF-16 surrogates (each becomes U+FFFD), so it encodes as UTF-8."""
    return _SURROGATES.sub("\ufffd", text)


def to_text(value: Any) -> Optional[str]:
    """The text form of a materialized value; None stays None."""
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).hex()
    if isinstance(value, _dt.datetime):
        return datetime_text(value)
    if isinstance(value, decimal.Decimal):
        return decimal_text(value)
    if isinstance(value, uuid.UUID):
        return str(value)
    return str(value)


def to_json(value: Any) -> Any:
    """A JSON-serializable form of a materialized value.

    Numbers that JSON cannot hold exactly (decimals, money) become strings, as do
    the non-finite floats ("NaN", "Infinity", "-Infinity"); binary becomes base64.
    """
    if value is None or isinstance(value, (str, bool, int)):
        return value
    if isinstance(value, float):
        if math.isfinite(value):
            return value
        if math.isnan(value):
            return "NaN"
        return "Infinity" if value > 0 else "-Infinity"
    if isinstance(value, (bytes, bytearray, memoryview)):
        return base64.b64encode(bytes(value)).decode("ascii")
    return to_text(value)


def to_sqlite(value: Any) -> Any:
    """The value to bind in SQLite for a materialized value."""
    if value is None or isinstance(value, (str, bytes)):
        return value
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        # SQLite integers are 64-bit; a wider value is kept exactly as text.
        return value if _INT64_MIN <= value <= _INT64_MAX else str(value)
    if isinstance(value, float):
        # SQLite turns NaN into NULL; keep it visible.
        return "NaN" if math.isnan(value) else value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, _dt.datetime):
        return datetime_text(value, sep=" ")
    return to_text(value)


def sql_literal(value: Any) -> str:
    """A SQLite literal for a value already passed through :func:`to_sqlite`."""
    if value is None:
        return "NULL"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isinf(value):
            return "9e999" if value > 0 else "-9e999"
        return repr(value)
    if isinstance(value, bytes):
        return "X'" + value.hex().upper() + "'"
    text = replace_surrogates(str(value))
    quoted = "'" + text.replace("'", "''") + "'"
    if "\0" in text or "\r" in text:
        # A NUL cannot appear inside an SQL statement, and the sqlite3 shell
        # drops a CR that ends a line it reads (so CRLF text would come back
        # as LF): splice both in with char().
        quoted = "(" + quoted.replace("\0", "' || char(0) || '").replace("\r", "' || char(13) || '") + ")"
    return quoted


def quote_identifier(name: str) -> str:
    """An SQL identifier in double quotes, embedded quotes doubled."""
    return '"' + name.replace('"', '""') + '"'


# For each column kind, the type of its ordinary cells and their form (None:
# the value as it is), for the readers above; each must agree with the
# general path for that type.
_TEXT_DIRECT = {
    INTEGER: (int, str),
    BOOL: (bool, lambda value: "true" if value else "false"),
    FLOAT: (float, repr),
    DECIMAL: (decimal.Decimal, decimal_text),
    DATETIME: (_dt.datetime, datetime_text),
    GUID: (uuid.UUID, str),
    TEXT: (str, None),
    BINARY: (bytes, bytes.hex),
}

_JSON_DIRECT = {
    INTEGER: (int, None),
    BOOL: (bool, None),
    FLOAT: (float, to_json),
    DECIMAL: (decimal.Decimal, decimal_text),
    DATETIME: (_dt.datetime, datetime_text),
    GUID: (uuid.UUID, str),
    TEXT: (str, None),
}

_SQLITE_DIRECT = {
    INTEGER: (int, to_sqlite),
    BOOL: (bool, int),
    FLOAT: (float, to_sqlite),
    DECIMAL: (decimal.Decimal, decimal_text),
    DATETIME: (_dt.datetime, lambda value: datetime_text(value, sep=" ")),
    GUID: (uuid.UUID, str),
    TEXT: (str, None),
    BINARY: (bytes, None),
}
