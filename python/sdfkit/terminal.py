"""Text from a file, made safe to show on a terminal.

Table names, column names and values come from the file, which may be damaged
or written by someone hostile. Shown as they are, control characters in them
would drive the terminal (ESC starts an escape sequence that can move the
cursor, retitle the window or hide text; BEL rings; CR overwrites the line).
``escape`` writes every control character as a visible escape instead:
``\\n``, ``\\r``, ``\\t`` and ``\\xHH`` (``\\uHHHH`` above U+00FF, a lone
surrogate too). A backslash is left as it is, so ordinary text such as a
Windows path reads unchanged.
"""

from __future__ import annotations

import re
import unicodedata
from typing import Any

_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}

# C0 controls, DEL, C1 controls, the format characters that reorder or
# hide text (bidirectional overrides and isolates, the line and paragraph
# separators), and lone UTF-16 surrogates (a damaged file's name, or a path's
# bytes that are not UTF-8), which no terminal encoding can write.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069\ud800-\udfff]")


def _visible(match: "re.Match[str]") -> str:
    ch = match.group()
    named = _NAMED.get(ch)
    if named is not None:
        return named
    code = ord(ch)
    return f"\\x{code:02x}" if code <= 0xFF else f"\\u{code:04x}"


def escape(text: str) -> str:
    """``text`` with every control character written as a visible escape."""
    return _CONTROL.sub(_visible, text)


def size_text(size: int) -> str:
    """A byte count for people: ``512 bytes``, ``3.4 KB``, ``2.2 MB``."""
    if size < 1000:
        return f"{size} byte{'' if size == 1 else 's'}"
    value = float(size)
    for unit in ("KB", "MB", "GB", "TB"):
        value /= 1000
        if value < 1000 or unit == "TB":
            return f"{value:.1f} {unit}"
    raise AssertionError("unreachable")


# Longest text a table cell shows; longer text is cut and ends with an ellipsis.
CELL_CHARS = 60
# Longest binary value a table cell shows in full (as base64).
CELL_BYTES = 24


def cell(value: Any, text: str) -> str:
    """What a table view shows for ``value`` whose text form is ``text``:
    escaped, a long text cut with ``…``, a long binary value by its size."""
    if isinstance(value, (bytes, bytearray, memoryview)) and len(value) > CELL_BYTES:
        return f"<binary {size_text(len(value))}>"
    if len(text) > CELL_CHARS:
        text = text[: CELL_CHARS - 1] + "\u2026"
    return escape(text)


def display_width(text: str) -> int:
    """Terminal columns the text takes: East Asian wide characters take two, combining marks none."""
    width = 0
    for ch in text:
        if unicodedata.combining(ch):
            continue
        width += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return width


def pad(text: str, width: int, right: bool = False) -> str:
    fill = " " * max(0, width - display_width(text))
    return fill + text if right else text + fill


__all__ = ["escape", "size_text", "cell", "display_width", "pad", "CELL_CHARS", "CELL_BYTES"]
