"""The text, JSON and SQLite forms of :mod:`sdfkit.values`, a whole Arrow column at a time.

The exports read tables as record batches from the columnar scan and turn
each column into its output form at once, mostly inside Arrow's compute
kernels, instead of one Python object per cell. The forms are exactly those
of :mod:`sdfkit.values` (``to_text``, ``to_json``, ``to_sqlite``); NULL stays
NULL (an Arrow null) in the text and JSON forms, so the caller chooses how
to write it.

What the scan gives, and how each becomes text:

====================  =================================================
Arrow type            text form
====================  =================================================
integers              decimal integer (Arrow's cast)
bool                  ``true`` / ``false``
float64               Python's ``repr`` (per value: Arrow's shortest form
                      chooses exponents differently)
float32               the shortest decimal naming the single, as a double,
                      then ``repr``
decimal128            plain positional digits; Arrow's cast switches to an
                      exponent past 6 fraction digits, so wider scales
                      go through Python's Decimal
timestamp             ISO 8601 with ``T``; the fraction only when non-zero,
                      3 digits when whole milliseconds
uuid (16 bytes)       ``8-4-4-4-12`` lower-case hex
binary                lower-case hex (text), base64 (JSON)
string                the text
====================  =================================================
"""

from __future__ import annotations

import base64
import json
from typing import Any, List, Optional

import numpy as np  # type: ignore[import]
import pyarrow as pa  # type: ignore[import]
import pyarrow.compute as pc  # type: ignore[import]

from .export import NUMBER_PATTERN

# Lower-case hex digits of every byte value, two per byte.
_HEX = np.frombuffer(b"".join(b"%02x" % i for i in range(256)), dtype=np.uint8).reshape(256, 2)
# Where the 32 hex digits of a UUID go in its 36-character text form.
_UUID_DIGITS = np.array([i for i in range(36) if i not in (8, 13, 18, 23)])
_CSV_SPECIAL = '[",\r\n]'
# The characters a JSON string writes escaped (RE2 syntax).
JSON_ESCAPED = '[\\x{00}-\\x{1f}"\\\\]'


def _storage(array: Any) -> Any:
    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks()
    if isinstance(array, pa.ExtensionArray):
        return array.storage
    return array


def _is_uuid(array: Any) -> bool:
    return pa.types.is_fixed_size_binary(array.type) and array.type.byte_width == 16


# Arrays and scalars are built from buffers here, not with pa.array or
# pa.scalar: those look at every Python argument for a pandas object, which
# imports pandas (a second or more) into a process that never asked for it.

def _strings(values: List[Optional[str]]) -> Any:
    """A string array of Python strings (None: NULL)."""
    n = len(values)
    texts = ["" if v is None else v for v in values]
    joined = "".join(texts)
    data = joined.encode("utf-8")
    if len(data) == len(joined):  # ASCII: one byte per character
        lengths = np.fromiter(map(len, texts), dtype=np.int64, count=n)
    else:
        encoded = [t.encode("utf-8") for t in texts]
        lengths = np.fromiter(map(len, encoded), dtype=np.int64, count=n)
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    large = len(data) >= 2 ** 31
    offsets_buffer = pa.py_buffer(offsets if large else offsets.astype(np.int32))
    nulls = np.fromiter((v is None for v in values), dtype=bool, count=n)
    null_count = int(nulls.sum())
    validity = pa.py_buffer(np.packbits(~nulls, bitorder="little")) if null_count else None
    return pa.Array.from_buffers(pa.large_string() if large else pa.string(), n,
                                 [validity, offsets_buffer, pa.py_buffer(data)], null_count=null_count)


def literal(text: str, string_type: Any = None) -> Any:
    """A string scalar of ``string_type`` (string by default)."""
    array = _strings([text])
    if string_type is not None and string_type != array.type:
        array = array.cast(string_type)
    return array[0]


def _float_literal(value: float) -> Any:
    return pa.Array.from_buffers(pa.float64(), 1, [None, pa.py_buffer(np.array([value]))])[0]


def _bitmap(mask: Any) -> Any:
    """A validity bitmap starting at bit 0 from a boolean array without NULLs."""
    bits = np.packbits(mask.to_numpy(zero_copy_only=False), bitorder="little")
    return pa.py_buffer(bits)


def _quote(array: Any) -> Any:
    quote = literal('"', array.type)
    return pc.binary_join_element_wise(quote, array, quote, literal("", array.type))


# -- text --------------------------------------------------------------------------------

def hex_text(array: Any) -> Any:
    """Binary values as lower-case hex strings (NULL stays NULL)."""
    array = _storage(array)
    if pa.types.is_fixed_size_binary(array.type):
        array = array.cast(pa.binary())
    large = pa.types.is_large_binary(array.type)
    offset_type = np.int64 if large else np.int32
    n = len(array)
    validity, offsets_buffer, data_buffer = array.buffers()
    offsets = np.frombuffer(offsets_buffer, dtype=offset_type)[array.offset: array.offset + n + 1]
    start, end = int(offsets[0]), int(offsets[-1])
    data = np.frombuffer(data_buffer, dtype=np.uint8)[start:end] if data_buffer is not None and end > start \
        else np.zeros(0, dtype=np.uint8)
    text = _HEX[data].reshape(-1)
    new_offsets = (offsets - start) * 2
    if not large and len(text) >= 2 ** 31:
        new_offsets = new_offsets.astype(np.int64)
        large = True
    string_type = pa.large_string() if large else pa.string()
    if validity is not None and array.offset:
        validity = _bitmap(array.is_valid())
    return pa.Array.from_buffers(string_type, n, [validity, pa.py_buffer(new_offsets), pa.py_buffer(text)],
                                 null_count=array.null_count)


def uuid_text(array: Any) -> Any:
    """16-byte UUIDs as ``8-4-4-4-12`` lower-case hex."""
    array = _storage(array)
    n = len(array)
    validity, data_buffer = array.buffers()
    raw = np.frombuffer(data_buffer, dtype=np.uint8)[array.offset * 16: (array.offset + n) * 16] \
        if n else np.zeros(0, dtype=np.uint8)
    text = np.full((n, 36), ord("-"), dtype=np.uint8)
    text[:, _UUID_DIGITS] = _HEX[raw].reshape(n, 32)
    offsets = np.arange(0, 36 * (n + 1), 36, dtype=np.int32)
    if validity is not None and array.offset:
        validity = _bitmap(array.is_valid())
    return pa.Array.from_buffers(pa.string(), n, [validity, pa.py_buffer(offsets), pa.py_buffer(text)],
                                 null_count=array.null_count)


def _float_repr(values: List[Optional[float]]) -> List[Optional[str]]:
    return [None if v is None else repr(v) for v in values]


def float_text(array: Any) -> Any:
    """Python's ``repr`` of every float64, mostly from Arrow's own text.

    Arrow and Python both write the shortest digits that read back as the
    same double, but choose between positional and exponent notation, and
    write integral values, differently. Where Python writes positional
    notation (1e-4 <= |x| < 1e16) Arrow's text is the same when it has a
    fraction, and needs ".0" when it is a bare integer; the rest (zero,
    exponents, NaN, infinities) is written by Python.
    """
    text = pc.cast(array, pa.string())
    magnitude = pc.abs(array)
    positional = pc.and_(pc.greater_equal(magnitude, _float_literal(1e-4)),
                         pc.less(magnitude, _float_literal(1e16)))
    fraction = pc.and_(positional, pc.match_substring_regex(text, r"^-?[0-9]+\.[0-9]+$"))
    integral = pc.and_(positional, pc.match_substring_regex(text, r"^-?[0-9]+$"))
    dot_zero = pc.binary_join_element_wise(text, literal(".0"), literal(""))
    done = pc.or_(fraction, integral)  # NULL stays NULL: neither written nor replaced
    result = pc.if_else(integral, dot_zero, text)
    rest = pc.invert(done)
    if pc.any(rest).as_py():
        others = _strings(_float_repr(pc.filter(array, rest).to_pylist()))
        result = pc.replace_with_mask(result, rest, others)
    return result


def _single_as_double(array: Any) -> Any:
    # Arrow writes a float32 as the shortest decimal that reads back as the same
    # single; read as a double, that is the value the stored number meant.
    return pc.cast(pc.cast(array, pa.string()), pa.float64())


def _floats(array: Any) -> Any:
    if pa.types.is_float32(array.type):
        return _single_as_double(array)
    return array


def decimal_text(array: Any) -> Any:
    if array.type.scale <= 6:
        return pc.cast(array, pa.string())
    return _strings([None if v is None else format(v, "f") for v in array.to_pylist()])


def timestamp_text(array: Any, sep: str = "T") -> Any:
    """ISO 8601: seconds, milliseconds or microseconds, as the value needs."""
    text = pc.cast(array, pa.string())  # "YYYY-MM-DD HH:MM:SS[.fff...]"
    unit = array.type.unit
    if unit in ("us", "ns"):
        digits = 6 if unit == "us" else 9
        text = pc.replace_substring_regex(text, r"\.0{%d}$" % digits, "")
        text = pc.replace_substring_regex(text, r"(\.\d{3})0{%d}$" % (digits - 3), r"\1")
        if unit == "ns":
            text = pc.replace_substring_regex(text, r"(\.\d{6})000$", r"\1")
    elif unit == "ms":
        text = pc.replace_substring_regex(text, r"\.000$", "")
    if sep != " ":
        text = pc.replace_substring(text, " ", sep, max_replacements=1)
    return text


def text_array(array: Any) -> Any:
    """The text form of every value (``values.to_text``); NULL stays NULL."""
    array = _storage(array)
    t = array.type
    if pa.types.is_string(t) or pa.types.is_large_string(t):
        return array
    if pa.types.is_integer(t) or pa.types.is_boolean(t):
        return pc.cast(array, pa.string())
    if pa.types.is_floating(t):
        return float_text(_floats(array))
    if pa.types.is_decimal(t):
        return decimal_text(array)
    if pa.types.is_timestamp(t):
        return timestamp_text(array)
    if _is_uuid(array):
        return uuid_text(array)
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t):
        return hex_text(array)
    if pa.types.is_null(t):
        return _strings([None] * len(array))
    return _strings([None if v is None else str(v) for v in array.to_pylist()])


# A cell a spreadsheet would take for a formula, and the numbers among them
# (as export.excel_safe decides it, cell by cell).
_FORMULA_START = "^[=+\\-@\t\r]"
_NUMBER = "^" + NUMBER_PATTERN + "$"


def excel_safe(text: Any) -> Any:
    """``'`` before each cell that starts like a formula, numbers such as ``-5`` excepted."""
    if len(text) == 0:
        return text
    risky = pc.match_substring_regex(text, _FORMULA_START)
    if not pc.any(risky).as_py():
        return text
    risky = pc.and_(risky, pc.invert(pc.match_substring_regex(text, _NUMBER)))
    marked = pc.binary_join_element_wise(literal("'", text.type), text, literal("", text.type))
    return pc.if_else(risky, marked, text)


def csv_fields(array: Any, null: str, excel: bool = False) -> Any:
    """CSV fields of a column: text quoted where it holds a comma, quote, CR or
    LF, or is empty or equal to the NULL marker; NULL stays NULL. With
    ``excel``, a cell that starts like a formula gets a ``'`` first."""
    is_text = pa.types.is_string(_storage(array).type) or pa.types.is_large_string(_storage(array).type)
    text = text_array(array)
    if len(text) == 0:
        return text
    if excel:
        text = excel_safe(text)
        is_text = True
    needs = pc.equal(text, literal("", text.type))
    if null != "":
        needs = pc.or_(needs, pc.equal(text, literal(null, text.type)))
    if is_text:
        needs = pc.or_(needs, pc.match_substring_regex(text, _CSV_SPECIAL))
    if not pc.any(needs).as_py():
        return text
    quoted = _quote(pc.replace_substring(text, '"', '""'))
    return pc.if_else(needs, quoted, text)


# -- JSON --------------------------------------------------------------------------------

def _json_text(array: Any) -> Any:
    plain = _quote(array)
    needs = pc.match_substring_regex(array, JSON_ESCAPED)
    if not pc.any(needs).as_py():
        return plain
    escaped = [None if v is None else json.dumps(v, ensure_ascii=False) for v in
               pc.filter(array, needs).to_pylist()]
    # Put the escaped strings back in their rows.
    out = plain.to_pylist()
    for index, text in zip(np.flatnonzero(needs.fill_null(False).to_numpy(zero_copy_only=False)), escaped):
        out[index] = text
    return _strings(out)


def json_array(array: Any) -> Any:
    """Every value as JSON text (``values.to_json`` then ``json.dumps``); NULL stays NULL."""
    array = _storage(array)
    t = array.type
    if pa.types.is_string(t) or pa.types.is_large_string(t):
        return _json_text(array)
    if pa.types.is_integer(t) or pa.types.is_boolean(t):
        return pc.cast(array, pa.string())
    if pa.types.is_floating(t):
        # JSON has no NaN or infinities: they are written as strings.
        text = float_text(_floats(array))
        for python, json_text in (("nan", '"NaN"'), ("inf", '"Infinity"'), ("-inf", '"-Infinity"')):
            text = pc.replace_substring_regex(text, f"^{python}$", json_text)
        return text
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or \
            (pa.types.is_fixed_size_binary(t) and not _is_uuid(array)):
        return _strings([None if v is None else '"' + base64.b64encode(v).decode("ascii") + '"'
                         for v in array.to_pylist()])
    if pa.types.is_null(t):
        return _strings([None] * len(array))
    # Decimals, datetimes and UUIDs: their text form, as a JSON string (it
    # holds nothing JSON escapes).
    return _quote(text_array(array))


# -- SQLite ------------------------------------------------------------------------------

def _nan_visible(values: List[Any]) -> List[Any]:
    # SQLite turns NaN into NULL; keep it visible as text.
    return [v if v == v or v is None else "NaN" for v in values]


def sqlite_values(array: Any) -> List[Any]:
    """The values to bind in SQLite (``values.to_sqlite``), NULL as None."""
    array = _storage(array)
    t = array.type
    if pa.types.is_boolean(t):
        return pc.cast(array, pa.int8()).to_pylist()
    if pa.types.is_integer(t):
        if pa.types.is_uint64(t):
            return [v if v is None or v < 2 ** 63 else str(v) for v in array.to_pylist()]
        return array.to_pylist()
    if pa.types.is_floating(t):
        floats = _floats(array)
        values = floats.to_pylist()
        return _nan_visible(values) if pc.any(pc.is_nan(floats)).as_py() else values
    if pa.types.is_timestamp(t):
        return timestamp_text(array, sep=" ").to_pylist()
    if pa.types.is_decimal(t) or _is_uuid(array):
        return text_array(array).to_pylist()
    if pa.types.is_fixed_size_binary(t):
        return array.cast(pa.binary()).to_pylist()
    return array.to_pylist()


__all__ = ["text_array", "csv_fields", "excel_safe", "json_array", "sqlite_values", "hex_text", "uuid_text",
           "timestamp_text", "decimal_text"]
