"""The Python API on arguments it cannot use and on files that are no
database: the exception types the command line's exit codes rest on, and
messages that never repeat an argument's value."""

import pytest

import sdfkit
from sdfkit import frames
from sdfwriter.database import Column, DatabaseBuilder

from cli_fixtures import PASSWORD, write_orders

SECRET = "SECRET-ARG"  # an argument's value that no message may show


def _table_file(path, version=None):
    db = DatabaseBuilder() if version is None else DatabaseBuilder(version=version)
    t = db.add_table("T", [Column("id", "int"), Column("name", "nvarchar", size=20)])
    t.add_row({"id": 1, "name": "one"})
    t.add_row({"id": 2, "name": None})
    return str(db.write(path))


UNKNOWN_SIGNATURE = 0x00ABCDEF


# -- files that are no database --------------------------------------------------------------

def _zeros(path):
    path.write_bytes(bytes(4096 * 4))


def _noise(path):
    # An unknown signature and an encryption field that names no mode.
    path.write_bytes(bytes.fromhex("d5095108") * 2500)


def _no_catalog(path):
    # A known encryption field (none) beside an unknown signature, and no table.
    DatabaseBuilder(version=UNKNOWN_SIGNATURE).write(path)


@pytest.mark.parametrize("make", [_zeros, _noise, _no_catalog])
@pytest.mark.parametrize("call", [
    lambda p: sdfkit.open(p).list_tables(),
    lambda p: sdfkit.open(p, PASSWORD).list_tables(),
    lambda p: sdfkit.check(p),
])
def test_a_file_of_no_engine_is_refused_as_the_command_line_refuses_it(tmp_path, make, call):
    path = tmp_path / "x.sdf"
    make(path)
    with pytest.raises(sdfkit.NotADatabaseError) as e:
        call(path)
    assert str(e.value) == "not a SQL Server Compact database"
    # What still is a database: a known signature without tables, and an
    # unknown signature whose catalog lists tables.
    with sdfkit.open(DatabaseBuilder().write(tmp_path / "empty.sdf")) as db:
        assert db.list_tables() == []
    with sdfkit.open(_table_file(tmp_path / "odd.sdf", UNKNOWN_SIGNATURE)) as db:
        assert db.list_tables() == ["T"]


def test_dask_names_the_file_that_is_no_database(tmp_path):
    pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    pytest.importorskip("dask.dataframe")
    from sdfkit import dask as sdask

    good = _table_file(tmp_path / "good.sdf")
    bad = tmp_path / "bad.sdf"
    _zeros(bad)
    frame = sdask.read_table([good, bad], "T")
    with pytest.raises(sdfkit.NotADatabaseError) as e:
        frame.compute(scheduler="synchronous")
    assert str(e.value) == f"{bad}: not a SQL Server Compact database"
    # A worker's error reaches the client pickled: made again from what it
    # reduces to, it is the same. (Asked of the error itself: with dask
    # loaded, pickle may reduce exceptions in a way of its own.)
    make, args = e.value.__reduce__()[:2]
    again = make(*args)
    assert type(again) is sdfkit.NotADatabaseError and str(again) == str(e.value)
    with pytest.raises(sdfkit.NotADatabaseError, match="bad.sdf"):
        sdask.read_table([bad, good], "T")     # the first file is opened at once


# -- passwords -------------------------------------------------------------------------------

@pytest.mark.parametrize("call", [sdfkit.open, sdfkit.check])
def test_a_password_that_is_not_str_is_a_type_error_without_its_value(tmp_path, call):
    # The right password, as bytes: refused for its type, not tried.
    encrypted = write_orders(tmp_path / "s.sdf", password=SECRET)
    with pytest.raises(TypeError) as e:
        call(encrypted, SECRET.encode())
    assert str(e.value) == "password must be str or None, not bytes"


def _rows(db):
    with db:
        return db.read_table("T")


@pytest.mark.parametrize("call, expected", [
    (lambda p: _rows(sdfkit.open(p, PASSWORD)), [{"id": 1, "name": "one"}, {"id": 2, "name": None}]),
    (lambda p: _rows(sdfkit.open(p, password="x" * 41)), [{"id": 1, "name": "one"}, {"id": 2, "name": None}]),
    (lambda p: sdfkit.check(p, PASSWORD).ok, True),
])
def test_a_password_given_for_a_plain_file_is_not_needed_and_ignored(tmp_path, call, expected):
    assert call(_table_file(tmp_path / "plain.sdf")) == expected


# -- to_arrow and to_dataframe ---------------------------------------------------------------

def _to_arrow(db, table, **kwargs):
    pytest.importorskip("pyarrow")
    return sdfkit.to_arrow(db, table, **kwargs)


def _to_dataframe(db, table, **kwargs):
    pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    return sdfkit.to_dataframe(db, table, **kwargs)


def _to_dataframe_by_rows(db, table, **kwargs):
    # As without pyarrow: the rows are read one by one.
    pytest.importorskip("pandas")
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(frames, "_has_pyarrow", lambda: False)
        return sdfkit.to_dataframe(db, table, **kwargs)


HELPERS = [_to_arrow, _to_dataframe, _to_dataframe_by_rows]
BAD_ARGUMENTS = [(helper,) + case for helper in HELPERS for case in [
    # A str is one argument, not a sequence of one-letter names.
    ("open", "id", TypeError, "columns must be a sequence of str or None, not str"),
    ("open", 7, TypeError, "columns must be a sequence of str or None, not int"),
    (None, None, TypeError, "db must be an open database (from sdfkit.open), not NoneType"),
    ("path", None, TypeError, "db must be an open database (from sdfkit.open), not str"),
    # As the scan says it: the position, not the name the caller gave; and a
    # KeyError still, for callers that caught what an unknown column raised.
    ("open", ["id", SECRET], (ValueError, KeyError), "columns[1] is not a column of table T"),
]] + [
    # The scan refuses a repeated column; so does the row by row reading.
    (_to_dataframe_by_rows, "open", ["id", "name", "id"], ValueError, "columns[2] names a column already requested"),
]


@pytest.mark.parametrize("helper, db, columns, error, message", BAD_ARGUMENTS)
def test_helpers_refuse_bad_arguments_as_scan_does(tmp_path, helper, db, columns, error, message):
    path = _table_file(tmp_path / "t.sdf")
    with sdfkit.open(path) as database:
        target = {"open": database, "path": path, None: None}[db]
        with pytest.raises(Exception) as e:
            helper(target, "T", columns=columns)
    assert all(isinstance(e.value, kind) for kind in (error if isinstance(error, tuple) else (error,)))
    assert str(e.value) == message


def test_to_dataframe_reads_an_iterator_of_columns_once(tmp_path):
    pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    with sdfkit.open(_table_file(tmp_path / "t.sdf")) as db:
        frame = sdfkit.to_dataframe(db, "T", columns=iter(["name", "id"]))
    assert list(frame.columns) == ["name", "id"] and frame["id"].tolist() == [1, 2]


def test_dask_refuses_a_str_for_columns(tmp_path):
    pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    pytest.importorskip("dask.dataframe")
    from sdfkit import dask as sdask

    with pytest.raises(TypeError, match="^columns must be a sequence of str or None, not str$"):
        sdask.read_table([_table_file(tmp_path / "t.sdf")], "T", columns="id")


def test_a_conversion_never_replaces_a_file_this_process_opened(tmp_path):
    from pathlib import Path

    from sdfkit import outputs, sqlite

    path = write_orders(tmp_path / "orders.sdf")
    original = Path(path).read_bytes()
    with sdfkit.open(path) as db:
        with pytest.raises(outputs.OutputIsInput):
            sqlite.convert(db, str(path), list(db.list_tables()), force=True)
    assert Path(path).read_bytes() == original
