"""One table of many .sdf files as a Dask DataFrame (optional extra ``dask``).

``read_table(paths, table)`` makes one partition per file: each is read by
a worker with ``sdfkit.to_dataframe`` (through the native columnar scan),
so the rows never pass through the process that builds the graph. The
partitions have the dtypes ``to_dataframe`` gives (see :mod:`sdfkit.frames`;
money and numeric columns hold exact ``Decimal`` objects); every file must
have the table with the same columns.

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
                    limit: Optional[int] = None) -> Any:
    # (Not "columns": Dask hands a parameter of that name its own column projection.)
    from . import files
    from .frames import to_dataframe

    # files.open gives the password to an encrypted file only.
    text = password.reveal() if password is not None else None
    try:
        db = files.open(path, text)
    except files.NotADatabaseError:
        # Of many files, the message says which one is none.
        raise files.NotADatabaseError(path) from None
    with db:
        return to_dataframe(db, table, columns=None if names is None else list(names), limit=limit)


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
        return dd.from_map(_read_partition, names, args=[table, picked, secret], meta=meta,
                           enforce_metadata=True, label="sdfkit-read-table")


__all__ = ["read_table", "Password"]
