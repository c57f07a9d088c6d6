"""CSV and JSON exports written from record batches give exactly the output of
the row-by-row writer (the forms of sdfkit.values), on writer-made tables of
every type, across batch boundaries, and on every table of the sample files."""

import csv
import decimal
import io
import itertools
import json

import pytest

pytest.importorskip("pyarrow")

import sdfkit  # noqa: E402
from sdfkit import batches as B  # noqa: E402
from sdfkit import export as E  # noqa: E402
from sdfkit import values as V  # noqa: E402
from sdfwriter.database import Column, DatabaseBuilder  # noqa: E402

from cli_fixtures import write_orders  # noqa: E402


def reference_export(db, table, columns, fmt, limit=None, header=True, null=""):
    """The row-by-row export: each row dict through the per-value forms."""
    out = io.StringIO()
    names = [c.name for c in columns]
    rows = itertools.islice(db.iterate_table(table), limit)
    if fmt == "csv":
        writer = E.CsvWriter(out, null)
        if header:
            writer.write_row(names)
        read = V.text_reader(columns)
        for row in rows:
            writer.write_row(read(row))
        return out.getvalue()
    read = V.json_reader(columns)
    lines = [E.json_line(dict(zip(names, read(row)))) for row in rows]
    if fmt == "jsonl":
        return "".join(line + "\n" for line in lines)
    return "[" + "".join(("\n" if i == 0 else ",\n") + line for i, line in enumerate(lines)) + \
        ("\n]\n" if lines else "]\n")


def batch_export(db, table, columns, fmt, **options):
    out = io.StringIO()
    count = E.export_table(db, table, columns, fmt, out, **options)
    return out.getvalue(), count


@pytest.fixture(scope="module")
def orders(tmp_path_factory):
    return str(write_orders(tmp_path_factory.mktemp("orders") / "orders.sdf"))


_OPTIONS = [("all", {}), ("limit2", {"limit": 2}), ("limit0", {"limit": 0})]


@pytest.mark.parametrize("batch_rows", [1, 2, None])
@pytest.mark.parametrize("fmt, options", [
    pytest.param(fmt, options, id=f"{fmt}-{name}") for fmt in ("csv", "jsonl", "json") for name, options in _OPTIONS
] + [pytest.param("csv", {"null": "NULL", "header": False}, id="csv-marker")])
def test_every_type_exports_as_row_by_row(orders, monkeypatch, batch_rows, fmt, options):
    if batch_rows is not None:
        monkeypatch.setattr(B, "BATCH_ROWS", batch_rows)
    with sdfkit.open(orders) as db:
        columns = list(db.table_schema("Orders"))
        got, count = batch_export(db, "Orders", columns, fmt, **options)
        assert got == reference_export(db, "Orders", columns, fmt, **options)
        assert count == min(3, options.get("limit", 3))


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "json"])
def test_chosen_columns_repeated_and_reordered(orders, fmt):
    with sdfkit.open(orders) as db:
        by_name = {c.name: c for c in db.table_schema("Orders")}
        columns = [by_name[n] for n in ("notes", "id", "price", "id", "photo")]
        assert batch_export(db, "Orders", columns, fmt)[0] == reference_export(db, "Orders", columns, fmt)


def test_money_is_exact_beyond_double_precision(tmp_path):
    builder = DatabaseBuilder()
    table = builder.add_table("M", [Column("m", "money")])
    for text in ("922337203685477.5807", "-922337203685477.5808", "274877906943.9999"):
        table.add_row({"m": decimal.Decimal(text)})
    path = builder.write(tmp_path / "m.sdf")
    with sdfkit.open(path) as db:
        columns = list(db.table_schema("M"))
        text, _ = batch_export(db, "M", columns, "csv")
        assert text == "m\r\n922337203685477.5807\r\n-922337203685477.5808\r\n274877906943.9999\r\n"
        lines, _ = batch_export(db, "M", columns, "jsonl")
        assert [json.loads(line)["m"] for line in lines.splitlines()] == [
            "922337203685477.5807", "-922337203685477.5808", "274877906943.9999"]


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "json"])
def test_a_numeric_wider_than_declared_goes_on_row_by_row(tmp_path, monkeypatch, fmt):
    # The value in the fourth row has more digits than numeric(5,2) allows:
    # Arrow's decimal128(5,2) cannot hold it, so the batches stop there and
    # the rest of the table is written row by row, nothing lost or repeated.
    builder = DatabaseBuilder()
    table = builder.add_table("N", [Column("id", "int"), Column("d", "numeric", precision=5, scale=2)])
    for i, value in enumerate(["1.25", "-999.99", None, "123456.78", "0.01"]):
        table.add_row({"id": i, "d": None if value is None else decimal.Decimal(value)})
    path = builder.write(tmp_path / "n.sdf")
    monkeypatch.setattr(B, "BATCH_ROWS", 2)
    with sdfkit.open(path) as db:
        columns = list(db.table_schema("N"))
        got, count = batch_export(db, "N", columns, fmt)
        assert got == reference_export(db, "N", columns, fmt)
        assert count == 5
        assert "123456.78" in got


@pytest.mark.parametrize("limit", [None, 4])
@pytest.mark.parametrize("fmt", ["jsonl", "json"])
def test_a_lone_surrogate_goes_on_row_by_row_in_json(tmp_path, monkeypatch, fmt, limit):
    # The fourth row's text holds a lone high surrogate (a damaged file's).
    # The scan's UTF-8 text has U+FFFD there; JSON keeps the code point (a
    # \ud800 escape), so the batch holding it and the rows after it are
    # written row by row, nothing lost or repeated. A real U+FFFD in the
    # second row takes that way as well, with the same output.
    from sdfwriter.rows import Raw

    builder = DatabaseBuilder()
    table = builder.add_table("S", [Column("id", "int"), Column("s", "nvarchar", size=100)])
    for i, value in enumerate(["a", "\ufffd", None, Raw(b"x\x00\x00\xd8"), "e"]):
        table.add_row([i, value])
    path = builder.write(tmp_path / "s.sdf")
    monkeypatch.setattr(B, "BATCH_ROWS", 2)
    with sdfkit.open(path) as db:
        columns = list(db.table_schema("S"))
        got, count = batch_export(db, "S", columns, fmt, limit=limit)
        assert got == reference_export(db, "S", columns, fmt, limit=limit)
        assert count == (limit or 5)
        assert '"x\\ud800"' in got


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "json"])
def test_a_table_without_columns_exports_as_row_by_row(tmp_path, fmt):
    # Only a damaged catalog leaves a table with rows and no columns: each
    # row is an empty line or an empty object.
    builder = DatabaseBuilder()
    table = builder.add_table("Empty", [])
    table.add_row([])
    table.add_row([])
    path = builder.write(tmp_path / "e.sdf")
    with sdfkit.open(path) as db:
        got, count = batch_export(db, "Empty", [], fmt)
        assert got == reference_export(db, "Empty", [], fmt)
        assert count == 2


def test_export_to_a_utf8_file_writes_the_same_bytes(orders, tmp_path):
    with sdfkit.open(orders) as db:
        columns = list(db.table_schema("Orders"))
        path = tmp_path / "o.csv"
        with open(path, "w", encoding="utf-8", newline="", errors=V.TEXT_ERRORS) as out:
            E.export_table(db, "Orders", columns, "csv", out)
        assert path.read_bytes() == reference_export(db, "Orders", columns, "csv").encode("utf-8")


def _manifest(realdata_dir):
    with open(realdata_dir / "MANIFEST.tsv", encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def test_every_sample_table_exports_as_row_by_row(realdata_dir):
    for entry in _manifest(realdata_dir):
        password = None if entry["password"] == "-" else entry["password"]
        with sdfkit.open(realdata_dir / entry["file"], password) as db:
            for table in db.list_tables():
                columns = list(db.table_schema(table))
                for fmt in ("csv", "jsonl", "json"):
                    got, _ = batch_export(db, table, columns, fmt)
                    want = reference_export(db, table, columns, fmt)
                    assert got == want, (entry["file"], table, fmt)


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "json"])
def test_without_pyarrow_the_rows_give_the_same_output(orders, monkeypatch, fmt):
    monkeypatch.setattr(B, "columnar_available", lambda db=None: False)
    with sdfkit.open(orders) as db:
        columns = list(db.table_schema("Orders"))
        got, count = batch_export(db, "Orders", columns, fmt, limit=2)
        assert (got, count) == (reference_export(db, "Orders", columns, fmt, limit=2), 2)


def test_excel_safe_cells_are_marked_as_row_by_row(tmp_path, monkeypatch):
    builder = DatabaseBuilder()
    table = builder.add_table("F", [Column("t", "nvarchar", size=40), Column("x", "float")])
    texts = ["=1+1", "-5", "+1e5", "-x", "@SUM(A1)", "\tpad", "\rcr", "plain", "", "-", "-٣", "=\"q\",1", None]
    for i, text in enumerate(texts):
        table.add_row({"t": text, "x": -1.5 if i % 2 else float("-inf")})
    path = builder.write(tmp_path / "f.sdf")
    with sdfkit.open(path) as db:
        columns = list(db.table_schema("F"))
        got, _ = batch_export(db, "F", columns, "csv", excel_safe=True)
        monkeypatch.setattr(B, "columnar_available", lambda db=None: False)
        want, _ = batch_export(db, "F", columns, "csv", excel_safe=True)
    assert got == want
    cells = [row[0] for row in csv.reader(io.StringIO(got))][1:]
    assert cells[:6] == ["'=1+1", "-5", "+1e5", "'-x", "'@SUM(A1)", "'\tpad"]
    assert cells[10] == "'-٣"   # only ASCII digits make a number
