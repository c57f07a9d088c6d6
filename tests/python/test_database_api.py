"""The Python database API: tables, schemas, whole reads against lazy
iteration, the iterator protocol, close and the context manager, count and
columns, and the classes' docstrings."""

import gc

import pytest

import _sdfkit
from sdfwriter.database import Column, DatabaseBuilder

CLOSED = "database is closed"


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    db = DatabaseBuilder()
    orders = db.add_table("Orders", [Column("id", "int"), Column("customer", "nvarchar", size=50),
                                     Column("total", "money"), Column("note", "ntext")])
    for i in range(1, 301):   # several data pages
        orders.add_row([i, f"customer {i % 7}", i * 1.25, "n" * (i % 300) if i % 3 else None])
    customers = db.add_table("customers", [Column("name", "nvarchar", size=50), Column("rate", "numeric",
                                                                                           precision=10, scale=2)])
    customers.add_row(["a", "1.50"])
    db.add_table("b", [Column("x", "int")])
    db.add_table("B", [Column("x", "int")])
    db.add_table("a", [])
    return str(db.write(tmp_path_factory.mktemp("api") / "api.sdf"))


@pytest.fixture
def db(path):
    with _sdfkit.SqlceDatabase(path) as d:
        yield d


def test_tables_in_byte_order(db):
    assert db.list_tables() == ["B", "Orders", "a", "b", "customers"]


def test_unknown_table(db):
    for call in (db.read_table, db.iterate_table, db.table_schema, db.count, db.columns):
        with pytest.raises(IndexError) as e:
            call("orders")
        assert str(e.value) == "no such table: orders"


def test_schema(db):
    schema = db.table_schema("Orders")
    assert [(c.ordinal, c.name, c.type_name) for c in schema] == [
        (1, "id", "int"), (2, "customer", "nvarchar/nchar"), (3, "total", "money"), (4, "note", "ntext")]
    assert schema[1].declared_size == 50
    assert (schema[2].precision, schema[2].scale) == (None, None)
    rate = db.table_schema("customers")[1]
    assert (rate.type_name, rate.declared_size, rate.precision, rate.scale) == ("numeric/decimal", 6, 10, 2)
    with pytest.raises(AttributeError):
        rate.precision = 3
    assert repr(rate) == ("ColumnSchema(ordinal=2, name='rate', type_name='numeric/decimal', declared_size=6, "
                          "precision=10, scale=2)")
    assert db.table_schema("a") == [] and db.columns("a") == [] and db.read_table("a") == []


def test_columns_and_count(db):
    assert db.columns("Orders") == ["id", "customer", "total", "note"]
    assert db.columns(b"customers") == ["name", "rate"]
    assert db.count("Orders") == 300
    assert db.count("customers") == 1 and db.count("b") == 0


def test_read_table_equals_collected_iteration(db):
    rows = db.read_table("Orders")
    assert len(rows) == 300
    assert [r["id"] for r in rows] == list(range(1, 301))
    assert list(db.iterate_table("Orders")) == rows
    assert rows[3] == {"id": 4, "customer": "customer 4", "total": 5.0, "note": "n" * 4}
    assert rows[2]["note"] is None
    assert db.read_table(b"Orders") == rows
    assert db.read_table(bytearray(b"Orders")) == rows


def test_iterator_protocol(db):
    it = db.iterate_table("customers")
    assert iter(it) is it
    assert next(it)["name"] == "a"
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    empty = db.iterate_table("b")
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(empty)


def test_iterators_interleave(db):
    a, b = db.iterate_table("Orders"), db.iterate_table("Orders")
    c = db.iterate_table("customers")
    got = []
    for _ in range(150):
        got.append(next(a)["id"])
        got.append(next(b)["id"])
    assert next(c)["name"] == "a"
    assert got[0::2] == list(range(1, 151)) and got[1::2] == list(range(1, 151))
    assert [r["id"] for r in a] == list(range(151, 301))


def test_classes_without_constructor():
    for cls in (_sdfkit.ColumnSchema, _sdfkit.TableRowIterator, _sdfkit.LazyLob):
        with pytest.raises(TypeError):
            cls()
        # An instance with no native object behind it would read garbage.
        with pytest.raises(TypeError):
            cls.__new__(cls)
        with pytest.raises(TypeError):
            object.__new__(cls)


def test_database_cannot_be_allocated_without_init():
    cls = _sdfkit.SqlceDatabase
    with pytest.raises(TypeError):
        cls.__new__(cls)
    with pytest.raises(TypeError):
        object.__new__(cls)


def test_close_and_context_manager(path):
    db = _sdfkit.SqlceDatabase(path)
    assert db.closed is False
    it = db.iterate_table("Orders")
    row = next(it)
    note = db.read_table("Orders")[3]["note"]
    with db as entered:
        assert entered is db
    assert db.closed is True
    db.close()  # twice is fine
    assert db.closed is True

    calls = [
        db.list_tables, lambda: db.table_schema("Orders"), lambda: db.read_table("Orders"),
        lambda: db.iterate_table("Orders"), db.get_encryption_mode, lambda: db.count("Orders"),
        lambda: db.columns("Orders"), lambda: db.table_schema("nope"), db.__enter__,
        lambda: next(it), note.read, note.read_chunks, lambda: note == "nnnn",
    ]
    for call in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == CLOSED
    # What was already converted stays usable; repr reads nothing.
    assert row["id"] == 1
    assert repr(note) == "<LazyLob text length=4>"
    assert _sdfkit.SqlceDatabase.get_encryption_mode_from_file(path) == _sdfkit.EncryptionMode.NONE


def test_with_block_closes_on_error(path):
    with pytest.raises(KeyError):
        with _sdfkit.SqlceDatabase(path) as db:
            raise KeyError("boom")
    assert db.closed
    assert db.__exit__(None, None, None) is False


def test_close_releases_the_file(path):
    import os
    fd_dir = "/proc/self/fd"
    if not os.path.isdir(fd_dir):
        pytest.skip("no /proc")

    def open_count():
        return sum(1 for fd in os.listdir(fd_dir) if os.path.realpath(os.path.join(fd_dir, fd)) == path)

    before = open_count()
    db = _sdfkit.SqlceDatabase(path)
    it = db.iterate_table("Orders")
    assert open_count() == before + 1
    db.close()
    assert open_count() == before   # at once, although the iterator still holds the object
    del it, db
    gc.collect()


@pytest.mark.parametrize("action", ["next", "read_chunks"])
def test_closing_while_converting_is_safe(path, action):
    # A finalizer that closes the database can run at any allocation inside a
    # call: while the row dict is built in __next__, or the chunk list in
    # read_chunks. The call must then stop before it reads on through the
    # closed file. The collection is moved allocation by allocation through
    # the call by raising the collector's threshold one step at a time.
    threshold = gc.get_threshold()
    outcomes = set()
    try:
        for step in range(60):
            db = _sdfkit.SqlceDatabase(path)
            it = db.iterate_table("Orders")
            note = db.read_table("Orders")[298]["note"]

            class Closer:
                def __del__(self, db=db):
                    db.close()

            gc.collect()
            gc.disable()
            cycle = Closer()
            cycle.self = cycle
            del cycle              # garbage, collected at the next collection
            gc.set_threshold(gc.get_count()[0] + step)
            gc.enable()
            try:
                result = next(it) if action == "next" else note.read_chunks()
            except ValueError as e:
                assert str(e) == CLOSED
                outcomes.add("refused")
            else:
                assert (result["id"] == 1) if action == "next" else (b"".join(result) == b"n" * 299)
                outcomes.add("read" if not db.closed else "read, then closed")
            gc.set_threshold(*threshold)
            gc.collect()
            assert db.closed
    finally:
        gc.set_threshold(*threshold)
        gc.enable()
    assert "refused" in outcomes and "read" in outcomes


def test_docstrings():
    D = _sdfkit.SqlceDatabase
    assert D.__doc__ == "Reads tables, schemas and rows from a .sdf database file."
    assert _sdfkit.ColumnSchema.__doc__ == "Describes a single column of a table."
    assert _sdfkit.TableRowIterator.__doc__ == (
        "Lazy row-by-row iterator over a table, produced by SqlceDatabase.iterate_table().")
    assert _sdfkit.LazyLob.__doc__ == "Ленивое LOB-значение (NText/Image), читаемое по требованию."
    init = D.__init__.__doc__
    assert "Open a .sdf file at the given path." in init
    assert "Open a password-protected .sdf file, auto-detecting its encryption mode." in init
    expected = {
        "list_tables": "Return the names of all tables in the database.",
        "table_schema": "Return the column schema of a table.",
        "read_table": "Return every row of a table as a list of column-name -> value mappings.",
        "iterate_table": "Lazily iterate over the rows of a table, decoding one row at a time without "
                         "materializing the whole table.",
        "get_encryption_mode": "Return the encryption mode the database file was opened with.",
        "get_encryption_mode_from_file": "Return the encryption mode of a .sdf file without opening it.",
    }
    for name, doc in expected.items():
        assert getattr(D, name).__doc__.rstrip().endswith(doc), name
    assert "_sdfkit.TableRowIterator" in D.iterate_table.__doc__
    # Registration order: the specified methods, the extras, the static methods, then check (added by the
    # damage bindings) and, in a build with the SQLite library, query_scans.
    assert [n for n in vars(D) if not n.startswith("_")] == [
        "list_tables", "table_schema", "read_table", "iterate_table", "get_encryption_mode",
        "count", "columns", "describe", "scan", "copy_to_sqlite", "close", "closed",
        "get_encryption_mode_from_file",
        "get_collation_from_file", "check", *(["query_scans"] if hasattr(D, "query_scans") else [])]
