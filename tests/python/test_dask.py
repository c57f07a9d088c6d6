"""sdfkit.dask.read_table on a local distributed cluster (loopback only):
one partition per file, the same rows and dtypes as to_dataframe, and a
password that never shows in the task graph."""

import pickle
import sys

import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")
pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import _sdfkit  # noqa: E402
import sdfkit  # noqa: E402
from sdfkit import dask as sdask  # noqa: E402
from sdfwriter.database import Column, DatabaseBuilder  # noqa: E402

from cli_fixtures import PASSWORD  # noqa: E402


def write_part(path, first, count, password=None, table="T", extra=()):
    db = DatabaseBuilder()
    t = db.add_table(table, [Column("id", "int"), Column("name", "nvarchar", size=20), Column("m", "money")]
                     + [Column(name, "int") for name in extra])
    for i in range(first, first + count):
        # Money past 2**53 ten-thousandths: exact only as a Decimal.
        t.add_row({"id": i, "name": None if i % 3 == 0 else f"n{i}", "m": i * 10_000_000_000})
    return db.write(path, password=password) if password else db.write(path)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def parts(tmp_path_factory):
    folder = tmp_path_factory.mktemp("parts")
    return [write_part(folder / "a.sdf", 0, 4), write_part(folder / "b.sdf", 4, 0),
            write_part(folder / "c.sdf", 4, 7, password=PASSWORD)]


def expected(parts, columns=None):
    frames = []
    for path in parts:
        with sdfkit.open(path, PASSWORD if path.name == "c.sdf" else None) as db:
            frames.append(sdfkit.to_dataframe(db, "T", columns=columns))
    return pd.concat(frames)


def test_one_partition_per_file_computed_on_the_cluster(client, parts):
    frame = sdask.read_table(parts, "T", password=PASSWORD)
    assert frame.npartitions == 3
    got = frame.compute()
    want = expected(parts)
    assert list(got.dtypes) == list(want.dtypes)
    pd.testing.assert_frame_equal(got, want)
    assert got["id"].tolist() == list(range(11))
    assert got["name"].isna().sum() == 4
    assert str(got["m"].iloc[10]) == "100000000000.0000"


def test_columns_and_a_lazy_aggregate(client, parts):
    frame = sdask.read_table([str(p) for p in parts], "T", columns=["name", "id"], password=PASSWORD)
    assert list(frame.columns) == ["name", "id"]
    pd.testing.assert_frame_equal(frame.compute(), expected(parts, ["name", "id"]))
    assert int(frame["id"].sum().compute()) == sum(range(11))


def _task_arguments(graph):
    """Every task's arguments as text, the way a log or a dashboard shows them."""
    texts = []
    for key, task in dict(graph).items():
        texts.append(repr(key))
        args = getattr(task, "args", task)
        texts.append(repr(args) + repr(getattr(task, "kwargs", "")))
    return texts


def _kept_by_scheduler(state):
    """Everything the scheduler keeps of a task, as text: each field, and the
    arguments of the task it runs."""
    names = sorted({n for cls in type(state).__mro__ for n in getattr(cls, "__slots__", ())})
    values = {n: getattr(state, n, None) for n in names}
    return [repr(v) for v in values.values()] + _task_arguments(
        {n: v for n, v in values.items() if hasattr(v, "args")})


def test_the_password_never_shows_in_the_graph(client, parts):
    frame = sdask.read_table(parts, "T", password=PASSWORD)
    shown = [repr(frame), str(frame.expr), repr(frame.expr)] + _task_arguments(frame.__dask_graph__())
    # The wrapper is there, masked, in the tasks that read the files.
    assert any("Password(***)" in text for text in shown)
    assert not [text for text in shown if PASSWORD in text]
    # Nor on the scheduler, once the tasks are sent.
    persisted = client.persist(frame)
    distributed.wait(persisted)
    kept = [text for state in client.cluster.scheduler.tasks.values() for text in _kept_by_scheduler(state)]
    assert any("Password(***)" in text for text in kept)
    assert not [text for text in kept if PASSWORD in text]
    assert persisted["id"].max().compute() == 10


def test_password_wrapper_hides_its_text_but_travels_whole():
    secret = sdask.Password(PASSWORD)
    for shown in (repr(secret), str(secret), f"{secret}", repr([secret])):
        assert PASSWORD not in shown
    copy = pickle.loads(pickle.dumps(secret))
    assert copy.reveal() == PASSWORD
    # Task names are hashes of the arguments: never of the password.
    from dask.base import tokenize

    assert tokenize(copy) == tokenize(secret) != tokenize(sdask.Password(PASSWORD))


@pytest.mark.parametrize("call, error", [
    (lambda parts: sdask.read_table([], "T"), ValueError),
    (lambda parts: sdask.read_table(parts[:1], "NoSuch"), _sdfkit.NoSuchTableError),
    (lambda parts: sdask.read_table(parts[:1], "T", columns=["nope"]), KeyError),
    (lambda parts: sdask.read_table(parts[2:], "T", password="not it"), _sdfkit.InvalidPasswordError),
])
def test_errors_name_the_problem(parts, call, error):
    with pytest.raises(error) as raised:
        call(parts)
    assert "not it" not in str(raised.value)


@pytest.fixture(scope="module")
def odd_parts(tmp_path_factory):
    """Files that differ from the parts: by their table's name, or its columns."""
    folder = tmp_path_factory.mktemp("odd")
    return {"lower": write_part(folder / "lower.sdf", 20, 3, table="t"),
            "other": write_part(folder / "other.sdf", 0, 2, table="U"),
            "extra": write_part(folder / "extra.sdf", 0, 2, extra=["more"]),
            "none": write_part(folder / "none.sdf", 0, 0)}


@pytest.mark.parametrize("odd, password, error", [
    ("other", PASSWORD, _sdfkit.NoSuchTableError),
    ("encrypted", None, _sdfkit.PasswordRequiredError),
    ("encrypted", "not it", _sdfkit.InvalidPasswordError),
    ("extra", PASSWORD, ValueError),
    ("empty", PASSWORD, sdfkit.NotADatabaseError),
], ids=["no such table", "no password", "wrong password", "other columns", "not a database"])
def test_an_error_in_a_later_file_names_that_file(client, parts, odd_parts, tmp_path, odd, password, error):
    if odd == "encrypted":
        bad = parts[2]
    elif odd == "empty":
        bad = tmp_path / "empty.sdf"
        bad.write_bytes(bytes(8192))
    else:
        bad = odd_parts[odd]
    # The first file tells the columns; the later one fails on a worker.
    frame = sdask.read_table([parts[0], odd_parts["none"], bad], "T", password=password)
    with pytest.raises(error) as raised:
        frame.compute()
    assert str(raised.value).startswith(f"{bad}: "), raised.value
    assert "not it" not in str(raised.value)


def test_each_file_finds_the_table_whatever_the_case_of_its_name(client, parts, odd_parts):
    # As the command line finds a table (and convert -f parquet puts such
    # tables into one dataset), "t" in one file is the "T" asked for.
    frame = sdask.read_table([parts[0], odd_parts["lower"]], "T")
    assert frame.compute()["id"].tolist() == [0, 1, 2, 3, 20, 21, 22]
    # Asked as "t", the first file's "T" is found too.
    assert sdask.read_table([parts[0], odd_parts["lower"]], "t").compute()["id"].tolist() == [0, 1, 2, 3, 20, 21, 22]


def test_without_dask_the_error_names_the_extra(parts, monkeypatch):
    monkeypatch.setitem(sys.modules, "dask.dataframe", None)
    with pytest.raises(ImportError, match=r"sdfkit\[dask\]"):
        sdask.read_table(parts, "T")
