"""The human-readable table definition that ``sdfkit schema`` prints."""

from __future__ import annotations

from typing import Any, List, Sequence

from .terminal import display_width as _width
from .terminal import escape
from .terminal import pad as _pad


def shown(text: str) -> str:
    """A name as printed: control characters appear as visible escapes."""
    return escape(text)


def _names(names: Sequence[str]) -> str:
    return "(" + ", ".join(shown(n) for n in names) + ")"


def describe_text(info: Any) -> str:
    """Columns (type, NULL/NOT NULL, identity, default), then keys, foreign keys and indexes."""
    columns = list(info.columns)
    head = f"{shown(info.name)} ({len(columns)} column{'' if len(columns) == 1 else 's'})"
    cells: List[List[str]] = [["#", "column", "type", "null", "identity", "default"]]
    for c in columns:
        identity = "" if c.identity is None else f"({c.identity.seed}, {c.identity.increment})"
        cells.append([str(c.ordinal), shown(c.name), shown(c.sql_type), "NULL" if c.nullable else "NOT NULL",
                      identity, "" if c.default is None else shown(c.default.strip())])
    widths = [max(_width(row[i]) for row in cells) for i in range(len(cells[0]))]
    lines = [head]
    for row in cells:
        parts = [row[0].rjust(max(widths[0], 3))] + [_pad(t, w) for t, w in zip(row[1:], widths[1:])]
        lines.append(("  " + "  ".join(parts)).rstrip())

    details = []
    if info.primary_key is not None:
        details.append(("primary key", f"{shown(info.primary_key.name)} {_names(info.primary_key.columns)}"))
    for key in info.unique:
        details.append(("unique", f"{shown(key.name)} {_names(key.columns)}"))
    for fk in info.foreign_keys:
        actions = "".join(f", on {word} {action}" for word, action in
                          (("delete", fk.on_delete), ("update", fk.on_update)) if action != "NO ACTION")
        details.append(("foreign key", f"{shown(fk.name)} {_names(fk.columns)} references "
                                       f"{shown(fk.ref_table)} {_names(fk.ref_columns)}{actions}"))
    for index in info.indexes:
        details.append(("index", f"{shown(index.name)} {_names(index.columns)}"
                                 + (", unique" if index.unique else "")))
    if details:
        label_width = max(len(label) for label, _ in details) + 1
        lines.append("")
        lines.extend(f"  {(label + ':').ljust(label_width)}  {text}" for label, text in details)
    return "\n".join(lines)
