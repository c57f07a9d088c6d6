"""A query says which columns it read hold values stored as text.

A money or numeric value with more digits than a double is stored as text,
as convert stores it, and then compares as text (text sorts after every
number, so min() misses it): the query warns of each such column it read,
as convert does, and of no other.
"""

from decimal import Decimal

import pytest

import sdfkit
from sdfkit import cli
from sdfkit import sqlite as S
from sdfwriter.database import Column, DatabaseBuilder


def _warning(column):
    return (f"table T: column {column} holds values with more digits than a double; they are kept as text "
            f"and the column has no numeric affinity")


@pytest.fixture
def wide(tmp_path):
    builder = DatabaseBuilder(engine=True)
    table = builder.add_table("T", [Column("id", "int"), Column("m", "money"),
                                    Column("d", "numeric", precision=20, scale=2), Column("small", "money")])
    table.add_row([1, Decimal("-922337203685477.5808"), Decimal("1.5"), Decimal("2.5")])
    table.add_row([2, Decimal("-274877906943.9999"), Decimal("123456789012345678.91"), Decimal("-1")])
    return str(builder.write(tmp_path / "wide.sdf"))


@pytest.mark.parametrize("sql, columns", [
    ("SELECT min(m) FROM T", ["m"]),
    ("SELECT id FROM T ORDER BY d", ["d"]),
    ("SELECT * FROM T", ["m", "d"]),
    ("SELECT min(small), max(id) FROM T", []),
])
def test_a_query_warns_of_the_columns_it_read_kept_as_text(wide, sql, columns):
    warnings = []
    with sdfkit.open(wide) as db:
        _, rows, _ = S.run_query(db, sql, warn=warnings.append)
        list(rows)
    assert sorted(warnings) == sorted(_warning(c) for c in columns)


def test_the_query_command_prints_the_warning(wide, capsys, no_password_sources):
    assert cli.main(["query", wide, "SELECT min(m) AS low FROM T"]) == 0
    out, err = capsys.readouterr()
    assert err.count(_warning("m")) == 1
