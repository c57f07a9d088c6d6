"""The rows SQLite takes for a table, built a record batch at a time from the columnar scan.

Each column of a batch is turned into the values to bind at once (the forms
of ``values.to_sqlite``: see ``arrow_text.sqlite_values``); with a plan that
stores numbers, money and numeric values become integers or doubles where
that keeps every digit (``sqlite.exact_number``), and text otherwise, the
column then being noted in ``plan.kept_as_text``.

A table the scan cannot type (a numeric value wider than its column's
declared precision) goes on row by row from where the batches stopped;
so does every table when pyarrow is not installed.
"""

from __future__ import annotations

import decimal
import itertools
from typing import Any, Callable, Iterator, List, Optional, Sequence

from . import batches as B
from . import values as V

# Rows per executemany call on the row-by-row path.
_ROWS = 500


def row_batches(db: Any, plan: Any, indices: Optional[Sequence[int]] = None,
                number: Optional[Callable[[decimal.Decimal], Any]] = None) -> Iterator[List[tuple]]:
    """Lists of rows (tuples of the values to bind) for the columns of
    ``plan.columns`` at ``indices`` (all when None). ``number``: how a
    money or numeric value is stored when the plan stores numbers."""
    picked = list(range(len(plan.columns))) if indices is None else list(indices)
    columns = [plan.columns[i] for i in picked]
    done = 0
    if B.columnar_available(db):
        batches = B.TableBatches(db, plan.source, columns)
        try:
            for batch in batches:
                values = [_column_values(plan, column, batch.column(k), number) for k, column in enumerate(columns)]
                rows = list(zip(*values)) if values else [()] * batch.num_rows
                done += len(rows)
                yield rows
            return
        except Exception as exc:
            if not B.not_typeable(exc):
                raise
            # The rows walked again below count their own damage.
            forget = getattr(db, "forget", None)
            if forget is not None:
                forget(batches.stream)
    yield from _rows_from(db, plan, columns, done, number)


def _column_values(plan: Any, column: Any, array: Any, number: Optional[Callable[[decimal.Decimal], Any]]) -> List[Any]:
    from . import arrow_text as T

    kind = V.column_kind(column)
    if plan.numbers and number is not None and kind in (V.MONEY, V.DECIMAL):
        import pyarrow as pa

        storage = array.storage if isinstance(array, pa.ExtensionArray) else array
        if pa.types.is_decimal(storage.type):
            out = [None if v is None else number(v) for v in storage.to_pylist()]
        else:  # a numeric kept as text by the scan
            out = [None if v is None else number(decimal.Decimal(v)) for v in storage.to_pylist()]
        if any(isinstance(v, str) for v in out):
            plan.kept_as_text.add(column.name)
        return out
    return T.sqlite_values(array)


def _rows_from(db: Any, plan: Any, columns: Sequence[Any], skip: int,
               number: Optional[Callable[[decimal.Decimal], Any]]) -> Iterator[List[tuple]]:
    """The same rows from ``iterate_table``, after the first ``skip``."""
    cells = [_row_cell(plan, column, number) for column in columns]
    names = [c.name for c in columns]
    rows: List[tuple] = []
    for row in itertools.islice(db.iterate_table(plan.source), skip, None):
        rows.append(tuple(_clean(convert(row.get(name))) for name, convert in zip(names, cells)))
        if len(rows) >= _ROWS:
            yield rows
            rows = []
    if rows:
        yield rows


def _row_cell(plan: Any, column: Any, number: Optional[Callable[[decimal.Decimal], Any]]) -> Callable[[Any], Any]:
    kind = V.column_kind(column)
    if not (plan.numbers and number is not None and kind in (V.MONEY, V.DECIMAL)):
        return V.sqlite_cell(column)

    def convert(value: Any) -> Any:
        if value is None:
            return None
        value = V.materialize(value, kind)
        if not isinstance(value, decimal.Decimal):
            return V.to_sqlite(value)
        stored = number(value)  # type: ignore[misc]
        if isinstance(stored, str):
            plan.kept_as_text.add(column.name)
        return stored
    return convert


def _clean(value: Any) -> Any:
    # Text holding a lone surrogate cannot be bound.
    return V.replace_surrogates(value) if isinstance(value, str) else value


__all__ = ["row_batches"]
