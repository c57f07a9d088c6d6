"""Column DEFAULT expressions: read the stored text, write it in another SQL dialect.

The catalog keeps a default exactly as its DDL spelled it, parentheses
included: ``(getdate())``, ``('0')``, ``((1))``, ``(newid())``. That text
comes from the file, so it is never pasted into generated SQL: it is parsed
into one of the few forms a column default takes in this engine (a number, a
string, a binary constant, NULL, or a call of a function without arguments)
and written back from that form. Anything else is reported as unsupported and
left out, so a damaged or hostile expression cannot reach the output.
"""

from __future__ import annotations

import decimal
import re
import uuid
from dataclasses import dataclass
from typing import Optional

# Token patterns, tried in order at each position.
_TOKEN = re.compile(
    r"""\s*(?:
        (?P<string>N?'(?:[^']|'')*')
      | (?P<binary>0[xX][0-9A-Fa-f]*)
      | (?P<number>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)
      | (?P<word>[A-Za-z_][A-Za-z_0-9]*)
      | (?P<punct>[()+-])
    )""",
    re.X,
)

# Functions the engine accepts in a default, by what they give.
NOW_LOCAL = "now_local"      # getdate(), CURRENT_TIMESTAMP: the server's local time
NOW_UTC = "now_utc"          # getutcdate()
NEW_GUID = "new_guid"        # newid()
_FUNCTIONS = {"getdate": NOW_LOCAL, "getutcdate": NOW_UTC, "newid": NEW_GUID}
_KEYWORDS = {"current_timestamp": NOW_LOCAL}


@dataclass(frozen=True)
class Default:
    """A parsed default: ``kind`` is number, string, binary, null or call.

    ``value`` holds the number's text (sign included), the string's content
    (quotes removed), the binary's hex digits, or the call's meaning
    (:data:`NOW_LOCAL`, :data:`NOW_UTC`, :data:`NEW_GUID`).
    """

    kind: str
    value: str = ""


# Engine defaults nest two or three deep: ((0)), (-(1.5)).
_MAX_DEPTH = 64


class _Parser:
    def __init__(self, text: str) -> None:
        self.tokens = []
        pos = 0
        text = text.rstrip()
        while pos < len(text):
            match = _TOKEN.match(text, pos)
            if match is None or match.end() == pos:
                raise ValueError("unexpected character")
            kind = match.lastgroup
            assert kind is not None
            self.tokens.append((kind, match.group(kind)))
            pos = match.end()
        self.pos = 0

    def peek(self) -> tuple:
        return self.tokens[self.pos] if self.pos < len(self.tokens) else ("end", "")

    def take(self) -> tuple:
        token = self.peek()
        self.pos += 1
        return token

    def expect(self, text: str) -> None:
        if self.take() != ("punct", text):
            raise ValueError(f"expected {text}")

    def expression(self, depth: int = 0) -> Default:
        # Bounded here, not by the interpreter's recursion limit, which a
        # host program may have raised: a default nested deeper is no known form.
        if depth > _MAX_DEPTH:
            raise ValueError("nested too deeply")
        kind, text = self.take()
        if (kind, text) == ("punct", "("):
            inner = self.expression(depth + 1)
            self.expect(")")
            return inner
        if kind == "punct" and text in "+-":
            operand = self.expression(depth + 1)
            if operand.kind != "number":
                raise ValueError("sign before a non-number")
            if text == "+":
                return operand
            negated = operand.value[1:] if operand.value.startswith("-") else "-" + operand.value
            return Default("number", negated)
        if kind == "number":
            return Default("number", text)
        if kind == "string":
            body = text[2:-1] if text[0] in "Nn" else text[1:-1]
            return Default("string", body.replace("''", "'"))
        if kind == "binary":
            digits = text[2:]
            if len(digits) % 2:
                digits = "0" + digits
            return Default("binary", digits.lower())
        if kind == "word":
            word = text.lower()
            if word == "null":
                return Default("null")
            if word in _KEYWORDS:
                return Default("call", _KEYWORDS[word])
            if word in _FUNCTIONS:
                self.expect("(")
                self.expect(")")
                return Default("call", _FUNCTIONS[word])
        raise ValueError("unsupported expression")


def parse_default(text: str) -> Optional[Default]:
    """The parsed form of a stored default, or None when it is not one this module knows."""
    try:
        parser = _Parser(text)
        result = parser.expression()
        if parser.peek()[0] != "end":
            return None
        return result
    except (ValueError, RecursionError):
        return None


# -- checks of a constant against the column type -------------------------------------------

_DATETIME_TEXT = re.compile(
    r"\d{4}-\d{2}-\d{2}(?:[ T]\d{2}:\d{2}(?::\d{2}(?:\.\d{1,7})?)?)?|\d{8}(?: \d{2}:\d{2}(?::\d{2}(?:\.\d{1,3})?)?)?")
_TRUE_TEXT = {"1", "true"}
_FALSE_TEXT = {"0", "false"}


def as_decimal(default: Default) -> Optional[decimal.Decimal]:
    """The constant as a number: a number, or a string that holds one (``('0')``)."""
    if default.kind not in ("number", "string"):
        return None
    try:
        value = decimal.Decimal(default.value.strip())
    except decimal.InvalidOperation:
        return None
    return value if value.is_finite() else None


def as_bool(default: Default) -> Optional[bool]:
    """The constant as a bit: a number (non-zero is true) or the strings 0, 1, true, false."""
    if default.kind == "number":
        number = as_decimal(default)
        return None if number is None else number != 0
    if default.kind == "string":
        text = default.value.strip().lower()
        if text in _TRUE_TEXT:
            return True
        if text in _FALSE_TEXT:
            return False
    return None


def as_uuid(default: Default) -> Optional[uuid.UUID]:
    if default.kind != "string":
        return None
    try:
        return uuid.UUID(default.value.strip())
    except ValueError:
        return None


def is_datetime_text(default: Default) -> bool:
    """A string in one of the unambiguous date forms (ISO 8601, or yyyymmdd)."""
    return default.kind == "string" and _DATETIME_TEXT.fullmatch(default.value.strip()) is not None
