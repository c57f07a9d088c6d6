"""One table of many .sdf files as a Dask DataFrame (optional extra ``dask``).

``read_table(paths, table)`` makes one partition per file: each is read by
a worker with ``sdfkit.to_dataframe`` (through the native columnar scan),
so the rows never pass through the process that builds the graph. The
partitions have the dtypes ``to_dataframe`` gives (see :mod:`sdfkit.frames`;
money and numeric columns hold exact ``Decimal`` objects); every file must
have the table with the same columns. Each file's table is found as the
command line finds one: by its name as given, else by the one name equal to
it but for case. An error reading a file names that file (``PATH: ...``),
and is of the type the reader raised.

The password travels to the workers inside the task graph, wrapped in an
object that never shows it: a graph printed, logged or shown on a dashboard
says ``Password(***)``, and the names of the tasks are not derived from it.
"""

from __future__ import annotations

import os
import uuid
from typing import Any, Optional, Sequence, Union

PathLike = Union[str, "os.PathLike[str]"]


class Password:
    """A password that ``repr`` and ``str`` never show; ``reveal()`` gives it."""

    __slots__ = ("_text", "_token")

    def __init__(self, text: str) -> None:
        self._text = text
        # Dask names tasks after a hash of their arguments; this one is a random
        # token, so no name is a hash of the password.
        self._token = uuid.uuid4().hex

    def reveal(self) -> str:
        return self._text

    def __repr__(self) -> str:
        return "Password(***)"

    __str__ = __repr__

    def __dask_tokenize__(self) -> str:
        return self._token

    def __reduce__(self) -> Any:
        return (_password, (self._text, self._token))


def _password(text: str, token: str) -> Password:
    secret = Password(text)
    secret._token = token
    return secret


def _dask_dataframe() -> Any:
    try:
        import dask.dataframe as dd  # type: ignore[import]
    except ImportError:
        raise ImportError("dask is not installed; install it with: pip install 'sdfkit[dask]'") from None
    return dd


def _read_partition(path: str, table: str, names: Optional[Sequence[str]], password: Optional[Password],
                    limit: Optional[int] = None, expected: Optional[Sequence[str]] = None) -> Any:
    # (Not "columns": Dask hands a parameter of that name its own column projection.)
    from . import files

    try:
        frame = _read_file(path, table, names, password, limit)
        if expected is not None and list(frame.columns) != list(expected):
            raise ValueError(f"table {table} has the columns {list(frame.columns)},"
                             f" not those of the first file, {list(expected)}")
        return frame
    except files.NotADatabaseError:
        raise files.NotADatabaseError(path) from None
    except Exception as exc:
        # Of many files, the error says which one failed, as the same type
        # (a caller's ``except`` still catches it).
        named = _naming(path, exc)
        if named is exc:
            raise
        raise named from None


def _read_file(path: str, table: str, names: Optional[Sequence[str]], password: Optional[Password],
               limit: Optional[int]) -> Any:
    import _sdfkit

    from . import files
    from .frames import to_dataframe
    from .names import stored_table

    # files.open gives the password to an encrypted file only.
    text = password.reveal() if password is not None else None
    with files.open(path, text) as db:
        # The table is found in each file as the command line finds it: its
        # name as given, else the one name equal to it but for case.
        stored = stored_table(list(db.list_tables()), table)
        if stored is None:
            raise _sdfkit.NoSuchTableError(f"no such table: {table}")
        return to_dataframe(db, stored, columns=None if names is None else list(names), limit=limit)


def _naming(path: str, exc: Exception) -> Exception:
    """``exc`` with a message that names ``path``: itself when it does
    already; a note naming it, shown under its traceback, when its type
    cannot be made again from a message alone. The reader's messages never
    hold the password, nor does the path."""
    text = str(exc)
    if path in text:
        return exc
    named_text = f"{path}: {text}"
    try:
        named = type(exc)(named_text)
    except Exception:
        named = None
    if named is not None and str(named) == named_text:
        return named
    add_note = getattr(exc, "add_note", None)  # Python 3.11 and later
    if add_note is not None:
        add_note(f"reading {path}")
    return exc


def read_table(paths: Union[PathLike, Sequence[PathLike]], table: str,
               columns: Optional[Sequence[str]] = None, *, password: Optional[str] = None) -> Any:
    """A Dask DataFrame of ``table`` over the files, one partition per file, in order.

    ``columns`` picks columns (in that order); ``password`` is used for the
    encrypted files among them. The first file is opened here to learn the
    columns and dtypes; the rows are read only when the frame is computed.
    """
    dd = _dask_dataframe()
    import dask  # type: ignore[import]

    from .frames import column_names

    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    names = [os.fspath(p) for p in paths]
    if not names:
        raise ValueError("read_table needs at least one file")
    picked = column_names(columns)
    secret = Password(password) if password else None
    meta = _read_partition(names[0], table, picked, secret, limit=0)
    # Dask would turn object columns into strings; money and numeric columns
    # hold exact Decimals there and keep them.
    with dask.config.set({"dataframe.convert-string": False}):
        return dd.from_map(_read_partition, names, args=[table, picked, secret, None, list(meta.columns)], meta=meta,
                           enforce_metadata=True, label="sdfkit-read-table")


__all__ = ["read_table", "Password"]
