"""Money keeps every digit on the row-by-row ways out of a table.

The row walk gives money as a double (the stored count of ten-thousandths
divided by 10000), exact only below 2**38. An export written from row dicts
(JSON from a batch holding U+FFFD on, the rest of a table after a numeric
wider than its column, every ``--format sql`` script) and a SQLite copy
going on row by row take each amount from the columnar scan instead.
"""

import decimal
import io
import re
import sqlite3

import pytest

pytest.importorskip("pyarrow")

import sdfkit  # noqa: E402
from sdfkit import batches as B  # noqa: E402
from sdfkit import export as E  # noqa: E402
from sdfkit import sqlite as S  # noqa: E402
from sdfwriter.database import Column, DatabaseBuilder  # noqa: E402
from sdfwriter.rows import Raw  # noqa: E402

D = decimal.Decimal

# Amounts whose doubles are off by several ten-thousandths.
MONEY = ["-922337203685477.5808", "922337203685477.5807", "123456789012345.6789"]
AMOUNT = re.compile(r"-?[0-9]{12,}\.[0-9]{4}")

# What makes the rows go by way of row dicts from the second row on.
TRIGGERS = {
    "plain": ("nvarchar", ["a", "b", "c"]),
    "U+FFFD": ("nvarchar", ["a", "\ufffd", "c"]),
    "lone surrogate": ("nvarchar", ["a", Raw(b"x\x00\x00\xd8"), "c"]),
    "numeric wider than its column": ("numeric", [D("1.25"), D("123456.78"), D("2.5")]),
}


def _file(tmp_path, trigger):
    sql_type, values = TRIGGERS[trigger]
    options = {"precision": 5, "scale": 2} if sql_type == "numeric" else {"size": 20}
    builder = DatabaseBuilder(engine=True)
    table = builder.add_table("T", [Column("id", "int"), Column("m", "money"), Column("x", sql_type, **options)])
    for i, (amount, value) in enumerate(zip(MONEY, values)):
        table.add_row([i, D(amount), value])
    return builder.write(tmp_path / "t.sdf")


@pytest.mark.parametrize("fmt, trigger", [
    ("jsonl", "U+FFFD"), ("json", "U+FFFD"), ("jsonl", "lone surrogate"), ("json", "lone surrogate"),
    ("csv", "numeric wider than its column"), ("jsonl", "numeric wider than its column"),
    ("sql", "plain"), ("sql", "lone surrogate"),
])
@pytest.mark.parametrize("limit", [None, 2])
def test_exports_keep_every_money_digit(tmp_path, monkeypatch, fmt, trigger, limit):
    monkeypatch.setattr(B, "BATCH_ROWS", 1)  # the first row from a batch, the rest from row dicts
    with sdfkit.open(_file(tmp_path, trigger)) as db:
        out = io.StringIO()
        count = E.export_table(db, "T", list(db.table_schema("T")), fmt, out, limit=limit)
    want = MONEY[:limit]
    assert count == len(want)
    assert AMOUNT.findall(out.getvalue()) == want
    if fmt == "sql":
        conn = sqlite3.connect(":memory:")
        conn.executescript(out.getvalue())
        assert [r[0] for r in conn.execute("SELECT m FROM T ORDER BY id")] == want


def test_a_sqlite_copy_going_on_row_by_row_keeps_every_money_digit(tmp_path, monkeypatch):
    monkeypatch.setattr(B, "BATCH_ROWS", 1)
    path = _file(tmp_path, "numeric wider than its column")
    out = tmp_path / "t.sqlite"
    with sdfkit.open(path) as db:
        S.convert(db, str(out), ["T"])
    conn = sqlite3.connect(out)
    assert [r[0] for r in conn.execute("SELECT m FROM T ORDER BY id")] == MONEY
    conn.close()


def test_exact_rows_are_the_walks_rows_with_money_exact(tmp_path):
    # From any start row, up to any end: the walk's rows, in step with the scan.
    with sdfkit.open(_file(tmp_path, "plain")) as db:
        walked = list(db.iterate_table("T"))
        for start, limit in [(0, None), (1, None), (2, 3), (1, 2), (3, None)]:
            rows = list(B.exact_rows(db, "T", start, limit))
            assert [r["id"] for r in rows] == [r["id"] for r in walked[start:limit]]
            assert [r["x"] for r in rows] == [r["x"] for r in walked[start:limit]]
            assert [r["m"] for r in rows] == [D(m) for m in MONEY[start:limit]]


def test_damage_is_counted_once_with_money_from_the_scan(tmp_path, monkeypatch):
    # The table's page stores three rows more than its pages hold: a walk
    # that reaches the end counts them missing. The scan of the money
    # columns that goes beside the row walk is not counted again.
    import test_check as K
    from sdfkit.damage import TrackedDatabase

    columns = K.columns
    monkeypatch.setattr(K, "columns", lambda: columns() + [Column("price", "money")])
    path, _ = K.row_count(tmp_path)
    with TrackedDatabase(sdfkit.open(str(path))) as db:
        out = io.StringIO()
        E.export_table(db, "Orders", list(db.table_schema("Orders")), "sql", out)
        assert db.damage()["Orders"]["rows_missing"] == 3
