"""Names made from names in the file: output file names and column names.

Both must stay one-to-one with what they name. Two tables never share a file
(``a/b`` and ``a_b`` would both become ``a_b.csv`` after sanitising), a table
whose name is already a good file name keeps it (so ``a_b`` gets ``a_b.csv``
whatever other table sorts first), and two columns of one table with the same
name (only a damaged or hostile file has them) both keep their values.
"""

from __future__ import annotations

import re
import unicodedata
from typing import Dict, List, Optional, Sequence, Set, Tuple

_UNSAFE = re.compile(r"[^\w.-]", flags=re.UNICODE)
_MAX_STEM_BYTES = 200


def stored_table(tables: Sequence[str], name: str) -> Optional[str]:
    """The stored table name that ``name`` asks for: an exact match, else the
    one name equal to it but for case; None when there is neither."""
    if name in tables:
        return name
    folded = [t for t in tables if t.casefold() == name.casefold()]
    return folded[0] if len(folded) == 1 else None


def sanitize(table: str) -> str:
    """A file name stem for a table that stays inside its directory.

    Keeps letters, digits, ``.``, ``_`` and ``-``; every other character
    (path separators and NUL included) becomes ``_``, and leading dots are
    dropped so the name can be neither ``..`` nor hidden.
    """
    name = _UNSAFE.sub("_", unicodedata.normalize("NFC", table)).lstrip(".")
    return name.encode("utf-8", "ignore")[:_MAX_STEM_BYTES].decode("utf-8", "ignore") or "table"


def _key(file_name: str) -> str:
    # File systems may ignore case or normalise Unicode: names equal under
    # either count as the same file.
    return unicodedata.normalize("NFC", file_name).casefold()


def file_names(tables: Sequence[str], extension: str) -> List[str]:
    """One distinct file name per table, in the order given.

    A table whose sanitised name is its own name gets it first; the others
    get their sanitised name, or ``NAME-2``, ``NAME-3``... when that is taken.
    """
    stems = [sanitize(t) for t in tables]
    names: List[str] = [""] * len(tables)
    taken: Set[str] = set()
    for i, (table, stem) in enumerate(zip(tables, stems)):
        if stem == table and _key(stem + extension) not in taken:
            names[i] = stem + extension
            taken.add(_key(names[i]))
    for i, stem in enumerate(stems):
        if names[i]:
            continue
        candidate, n = stem + extension, 1
        while _key(candidate) in taken:
            n += 1
            candidate = f"{stem}-{n}{extension}"
        names[i] = candidate
        taken.add(_key(candidate))
    return names


def unique_columns(names: Sequence[str]) -> Tuple[List[str], List[Tuple[str, str]]]:
    """Column names with repeats made distinct: the second ``x`` becomes ``x_2``.

    Returns the names and the (old, new) pairs that changed. Comparison is
    exact: columns differing only in case are distinct columns.
    """
    seen: Set[str] = set(names)
    counts: Dict[str, int] = {}
    out: List[str] = []
    renamed: List[Tuple[str, str]] = []
    used: Set[str] = set()
    for name in names:
        if name not in used:
            used.add(name)
            out.append(name)
            continue
        n = counts.get(name, 1)
        candidate = name
        while candidate in used or candidate in seen:
            n += 1
            candidate = f"{name}_{n}"
        counts[name] = n
        used.add(candidate)
        out.append(candidate)
        renamed.append((name, candidate))
    return out, renamed


__all__ = ["sanitize", "file_names", "unique_columns"]
