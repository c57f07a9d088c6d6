"""sdfkit convert with several inputs: worker processes, one output folder,
a Parquet dataset per table with the source file as a column, failures
reported while the rest converts, names that stay inside the output folder."""

import os
import json
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import sdfkit
from sdfkit import cli
from sdfkit import convert_many as M
from sdfkit.names import file_names
from sdfwriter.database import Column, DatabaseBuilder

import dying_worker
from cli_fixtures import PASSWORD, orders_columns, run, write_odd_names, write_orders
from test_check import skipped_record

pa = pytest.importorskip("pyarrow")
import pyarrow.compute as pc  # noqa: E402
import pyarrow.dataset as ds  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402


def write_other(path):
    """Orders with other rows, and a table with a column named like the source column."""
    db = DatabaseBuilder()
    orders = db.add_table("Orders", orders_columns())
    for i in range(5):
        orders.add_row({"id": 100 + i, "name": f"n{i}"})
    db.add_table("Extra", [Column("source_file", "nvarchar", size=10)]).add_row({"source_file": "mine"})
    return db.write(path)


def write_extra(path, value):
    db = DatabaseBuilder()
    db.add_table("EXTRA", [Column("other", "nvarchar", size=10)]).add_row({"other": value})
    return db.write(path)


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    folder = tmp_path / "in"
    (folder / "more").mkdir(parents=True)
    a = write_orders(folder / "a.sdf")
    b = write_other(folder / "more" / "b.sdf")
    secret = write_orders(folder / "more" / "secret.sdf", password=PASSWORD)
    monkeypatch.setenv("SDFKIT_PASSWORD", PASSWORD)
    return a, b, secret


def arrow_of(path, table):
    with sdfkit.open(path, PASSWORD if "secret" in path.name else None) as db:
        return sdfkit.to_arrow(db, table)


def rows_from(dataset_table, source, column="source_file"):
    """The rows of one source file in a table read back from a dataset, without the source column."""
    picked = dataset_table.filter(pc.equal(dataset_table.column(column), str(source)))
    return picked.drop_columns([column])


def tree(folder):
    """Every file under ``folder`` (relative paths) with its contents read back."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if name.endswith(".parquet"):
                found[os.path.relpath(path, folder)] = pq.read_table(path)
            else:
                with sqlite3.connect(path) as conn:
                    found[os.path.relpath(path, folder)] = list(conn.iterdump())
    return found


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_parquet_dataset_per_table_reads_back_as_the_files_plus_their_source(capsys, tmp_path, inputs, jobs):
    a, b, secret = inputs
    out = tmp_path / "out"
    code, _, err = run(capsys, "convert", a.parent / "more", a, out, "-f", "parquet", "--jobs", jobs)
    assert code == 0, err
    assert sorted(os.listdir(out)) == ["Customers", "Extra", "Orders"]
    assert sorted(os.listdir(out / "Orders")) == ["a.parquet", "b.parquet", "secret.parquet"]
    orders = ds.dataset(out / "Orders").to_table()
    assert orders.num_rows == 3 + 5 + 3
    for source in (a, b, secret):
        assert rows_from(orders, source).equals(arrow_of(source, "Orders"))
    assert orders.schema.field("price").type == pa.decimal128(19, 4)
    # A table with its own column of that name keeps it; the file name goes to another.
    extra = ds.dataset(out / "Extra").to_table()
    assert extra.to_pylist() == [{"source_file": "mine", "source_file_2": str(b)}]
    assert "warning: table 'Extra' has a column named source_file: the source file is in column source_file_2" \
        in err
    assert "converted 3 of 3 files, 16 rows" in err


@pytest.mark.parametrize("fmt", ["sqlite", "parquet"])
def test_one_job_and_two_give_the_same_output(capsys, tmp_path, inputs, fmt):
    a, b, secret = inputs
    got = []
    for jobs in ("1", "2"):
        out = tmp_path / f"out{jobs}"
        assert run(capsys, "convert", a, b, secret, out, "-f", fmt, "-j", jobs, "-q") == (0, "", "")
        got.append(tree(out))
    assert sorted(got[0]) == sorted(got[1]) and len(got[0]) >= 3
    for name, content in got[0].items():
        assert content == got[1][name] if fmt == "sqlite" else content.equals(got[1][name]), name


@pytest.mark.parametrize("make_bad, code, message", [
    (lambda p: p.write_bytes(b"\x01" * 9000), cli.EXIT_BAD_FILE, "broken.sdf: not a SQL Server Compact database"),
    (lambda p: write_orders(p, password="another one"), cli.EXIT_PASSWORD, "wrong password for"),
    (lambda p: None, cli.EXIT_BAD_FILE, "broken.sdf"),   # missing
])
@pytest.mark.parametrize("fmt", ["sqlite", "parquet"])
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_failed_input_is_reported_and_leaves_nothing(capsys, tmp_path, inputs, make_bad, code, message,
                                                       fmt, jobs):
    a, b, _ = inputs
    bad = tmp_path / "in" / "broken.sdf"
    make_bad(bad)
    out = tmp_path / "out"
    got, _, err = run(capsys, "convert", a, bad, b, out, "-f", fmt, "-j", jobs)
    assert got == code
    assert [line for line in err.splitlines() if "error:" in line and message in line], err
    assert "converted 2 of 3 files" in err and "1 failed" in err
    assert PASSWORD not in err and "another one" not in err
    written = sorted(os.path.relpath(os.path.join(r, n), out) for r, _, names in os.walk(out) for n in names)
    if fmt == "sqlite":
        assert written == ["a.sqlite", "b.sqlite"]
    else:
        assert written == ["Customers/a.parquet", "Extra/b.parquet", "Orders/a.parquet", "Orders/b.parquet"]


def test_an_encrypted_input_without_a_password_fails_alone(capsys, tmp_path, inputs, monkeypatch):
    monkeypatch.delenv("SDFKIT_PASSWORD")
    a, _, secret = inputs
    code, _, err = run(capsys, "convert", a, secret, tmp_path / "out", "-j", "1")
    assert code == cli.EXIT_PASSWORD
    assert f"error: {secret} is encrypted: give its password" in err
    assert sorted(os.listdir(tmp_path / "out")) == ["a.sqlite"]


def test_hostile_and_clashing_names_stay_inside_and_apart(capsys, tmp_path):
    (tmp_path / "x").mkdir()
    (tmp_path / "y").mkdir()
    odd = write_odd_names(tmp_path / "x" / "Odd.sdf")            # ../escape, a/b, we"ird name, Data, data
    again = write_odd_names(tmp_path / "y" / "odd.sdf")          # the same names, a base name equal but for case
    extra = write_extra(tmp_path / "x" / "e.sdf", "upper")       # EXTRA: one folder with Extra from the next
    other = write_other(tmp_path / "y" / "e.sdf")
    out = tmp_path / "sub" / "out"
    code, _, err = run(capsys, "convert", odd, again, extra, other, out, "-f", "parquet", "-j", "2")
    assert code == 0, err
    real_out = os.path.realpath(out)
    written = []
    for root, _, names in os.walk(tmp_path):
        for name in names:
            path = os.path.join(root, name)
            if name.endswith(".parquet"):
                assert os.path.realpath(path).startswith(real_out + os.sep)
                written.append(os.path.relpath(path, out))
    assert sorted(written) == sorted([
        "Data/Odd.parquet", "Data/odd-2.parquet", "EXTRA/e.parquet",
        "EXTRA/e-2.parquet", "Orders/e-2.parquet", "_escape/Odd.parquet", "_escape/odd-2.parquet",
        "a_b/Odd.parquet", "a_b/odd-2.parquet", "data-2/Odd.parquet", "data-2/odd-2.parquet",
        "we_ird_name/Odd.parquet", "we_ird_name/odd-2.parquet"])
    # Each folder holds one table: the same name from every file, never its case-twin.
    for folder, table in [("Data", "Data"), ("data-2", "data"), ("a_b", "a/b"), ("_escape", "../escape")]:
        assert set(ds.dataset(out / folder).to_table().column("q\"t").to_pylist()) == {table}
    assert "warning: table 'data' \u2192 folder data-2" in err


def test_source_column_plan_is_the_same_for_every_file_of_a_folder():
    plan = M.plan_dataset([
        [("T", ["id"]), ("t", ["x"])],                  # two tables equal but for case: two folders
        [("T", ["Source_File"])],                       # joins the first T, whose column moves
    ])
    assert plan.layouts == [(("T", "T", "source_file_2"), ("t", "t-2", "source_file")),
                            (("T", "T", "source_file_2"),)]


@pytest.mark.parametrize("fmt", ["sqlite", "parquet"])
def test_strict_fails_the_run_when_one_input_is_damaged(capsys, tmp_path, inputs, fmt):
    a, b, _ = inputs
    damaged, _ = skipped_record(tmp_path)
    argv = [a, damaged, b, tmp_path / "out", "-f", fmt, "-j", "2", "--force"]
    code, _, err = run(capsys, "convert", *argv)
    assert code == 0
    assert f"warning: {damaged}: Orders: 1 row could not be read; run `sdfkit check`" in err
    assert err.count("could not be read") == 1
    assert run(capsys, "convert", *argv, "--strict")[0] == cli.EXIT_DAMAGED
    # A failed input outranks the damage.
    (tmp_path / "junk.sdf").write_bytes(b"\x01" * 9000)
    assert run(capsys, "convert", tmp_path / "junk.sdf", *argv, "--strict")[0] == cli.EXIT_BAD_FILE


def test_existing_outputs_need_force_and_other_files_stay(capsys, tmp_path, inputs):
    a, b, _ = inputs
    out = tmp_path / "out"
    out.mkdir()
    (out / "keep.txt").write_text("x")
    (out / "b.sqlite").write_text("old")
    code, _, err = run(capsys, "convert", a, b, out, "-j", "2")
    assert code == cli.EXIT_OUTPUT and f"{out / 'b.sqlite'} exists" in err
    assert sorted(os.listdir(out)) == ["b.sqlite", "keep.txt"]      # nothing written
    assert run(capsys, "convert", a, b, out, "-j", "2", "--force")[0] == 0
    assert sorted(os.listdir(out)) == ["a.sqlite", "b.sqlite", "keep.txt"]
    with sqlite3.connect(out / "b.sqlite") as conn:
        assert conn.execute("SELECT count(*) FROM Orders").fetchone() == (5,)


def test_a_planted_link_for_a_table_folder_is_refused(capsys, tmp_path, inputs):
    a, b, _ = inputs
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    (out / "Orders").symlink_to(elsewhere)
    code, _, err = run(capsys, "convert", a, b, out, "-f", "parquet", "--force")
    assert code == cli.EXIT_OUTPUT and "is not a folder" in err
    assert list(elsewhere.iterdir()) == []


@pytest.mark.parametrize("argv, code, message", [
    (["--jobs", "0"], cli.EXIT_USAGE, "must be 1 or more: 0"),
    (["--jobs", "-1"], cli.EXIT_USAGE, "must be 1 or more: -1"),
    (["--jobs", "x"], cli.EXIT_USAGE, "not a whole number"),
])
def test_bad_jobs_is_a_usage_error(capsys, tmp_path, inputs, argv, code, message):
    a, b, _ = inputs
    got, _, err = run(capsys, "convert", a, b, tmp_path / "out", *argv)
    assert got == code and message in err


def test_odd_targets_are_refused(capsys, tmp_path, inputs):
    a, b, _ = inputs
    (tmp_path / "empty").mkdir()
    code, _, err = run(capsys, "convert", tmp_path / "empty", tmp_path / "out")
    assert code == cli.EXIT_USAGE and "no .sdf files" in err
    code, _, err = run(capsys, "convert", a, b, "postgresql://u@127.0.0.1/db")
    assert code == cli.EXIT_USAGE and "takes one input file" in err
    (tmp_path / "file").write_text("x")
    code, _, err = run(capsys, "convert", a, b, tmp_path / "file")
    assert code == cli.EXIT_OUTPUT and "is not a folder" in err


@pytest.mark.parametrize("signum, stop", [(signal.SIGINT, KeyboardInterrupt), (signal.SIGTERM, M.O.Terminated)])
def test_a_stop_signal_while_an_input_is_put_in_place_waits_for_all_its_tables(tmp_path, monkeypatch, signum, stop):
    db = DatabaseBuilder()
    for name in ("A", "B", "C"):
        db.add_table(name, [Column("id", "int")]).add_row([1])
    path = db.write(tmp_path / "three.sdf")
    publish = M.O._publish

    def signalled_after_the_first(temporary, target, force):
        publish(temporary, target, force)
        if not signalled:
            signalled.append(target)
            os.kill(os.getpid(), signum)

    signalled = []
    monkeypatch.setattr(M.O, "_publish", signalled_after_the_first)
    with M.O.cleanup_on_signals(), pytest.raises(stop):
        M.convert_many([str(path)], str(tmp_path / "out"), "parquet", jobs=1)
    assert signalled
    assert sorted(str(p.relative_to(tmp_path / "out")) for p in (tmp_path / "out").rglob("*.parquet")) == \
        ["A/three.parquet", "B/three.parquet", "C/three.parquet"]


def test_out_stays_when_an_input_converted_and_goes_when_none_did(capsys, tmp_path):
    empty = DatabaseBuilder().write(tmp_path / "empty.sdf")       # a database without tables
    junk = [tmp_path / "junk1.sdf", tmp_path / "junk2.sdf"]
    for path in junk:
        path.write_bytes(b"\x01" * 9000)
    out = tmp_path / "out"
    assert run(capsys, "convert", *junk, out, "-f", "parquet")[0] == cli.EXIT_BAD_FILE
    assert not out.exists()
    assert run(capsys, "convert", empty, junk[0], out, "-f", "parquet")[0] == cli.EXIT_BAD_FILE
    assert out.is_dir() and list(out.iterdir()) == []


def test_default_jobs_are_the_cpus_this_process_may_use():
    assert M.default_jobs() == len(os.sched_getaffinity(0))


def _in_fresh_process(code, first_on_path=None, env=None):
    """Runs ``code`` in a new interpreter, with one thread as the command line
    has (``first_on_path`` before the test modules on its path, ``env`` the
    environment's changes, None removing a name): what it prints last, read
    as JSON, and what it wrote to stderr."""
    here = os.path.dirname(os.path.abspath(__file__))
    path = [here, os.path.dirname(here), os.environ.get("PYTHONPATH", "")]
    if first_on_path is not None:
        path.insert(0, str(first_on_path))
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    for name, value in (env or {}).items():
        if value is None:
            environ.pop(name, None)
        else:
            environ[name] = value
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=environ)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1]), done.stderr


# Workers fork from a single-threaded process from Python 3.11 on.
FORKS = sys.version_info >= (3, 11)


@pytest.mark.parametrize("where, start", [("with threads", "forkserver"),
                                          ("single-threaded", "fork" if FORKS else "forkserver")])
def test_a_worker_that_dies_fails_only_the_input_it_was_converting(tmp_path, where, start):
    if where == "single-threaded":
        got, _ = _in_fresh_process(
            f"import json, dying_worker; print(json.dumps(dying_worker.run_all({str(tmp_path)!r})))")
    else:
        stop = threading.Event()
        other = threading.Thread(target=stop.wait)
        other.start()
        try:
            got = dying_worker.run_all(str(tmp_path))
        finally:
            stop.set()
            other.join()
    assert got["start"] == start
    inputs = [f"in{i}.sdf" for i in range(24)]
    assert got["paths"] == inputs
    assert got["seen"] == sorted(inputs)     # each reported once
    assert got["failed"] == {"in3.sdf": cli.EXIT_FAILURE, "in17.sdf": cli.EXIT_FAILURE}
    assert got["rows"] == [1] * 22
    # What the killed workers were writing is gone too.
    assert got["files"] == sorted(f"s{i}.sqlite" for i in range(24) if i not in (3, 17))


@pytest.mark.parametrize("count,workers", [(200, 2), (37, 3), (5, 2), (1, 2), (9, 1)])
def test_tasks_go_out_in_groups_that_shrink_as_they_run_out(count, workers):
    indexes = list(range(100, 100 + count))
    groups = M._groups(indexes, workers)
    assert [i for g in groups for i in g] == indexes  # each task once, in order
    sizes = [len(g) for g in groups]
    if workers == 1:
        assert sizes == [1] * count  # a dead worker's task is then known
        return
    assert max(sizes) <= M._MAX_GROUP
    assert sizes == sorted(sizes, reverse=True)
    # The last tasks go one at a time: no worker waits out another's group.
    last = min(count, workers * M._GROUPS_PER_WORKER - 1)
    assert sizes[-last:] == [1] * last
    if count >= 2 * workers * M._GROUPS_PER_WORKER * M._MAX_GROUP:
        assert sizes[0] == M._MAX_GROUP


@pytest.mark.skipif(not FORKS, reason="workers fork from this process from Python 3.11 on")
def test_workers_are_forked_from_this_process_only_while_it_runs_one_thread():
    got, _ = _in_fresh_process("""
import faulthandler, json, threading, time
from sdfkit import convert_many as M

def settled():
    # A joined thread may linger a moment in the system's list.
    deadline = time.monotonic() + 10
    while not M.may_fork() and time.monotonic() < deadline:
        time.sleep(0.01)
    return M.may_fork()

seen = [M.may_fork()]
stop = threading.Event()
other = threading.Thread(target=stop.wait)
other.start()
seen.append(M.may_fork())
stop.set()
other.join()
seen.append(settled())
faulthandler.dump_traceback_later(600)   # a native thread that the threading module does not know
seen.append(M.may_fork())
print(json.dumps(seen))""")
    assert got == [True, False, True, False]


# What the command line sets before it imports pyarrow: numpy and pyarrow
# then start no threads, and workers can still be forked once they are imported.
QUIET = {"OPENBLAS_NUM_THREADS": "1", "JE_ARROW_MALLOC_CONF": "background_thread:false"}
NOT_QUIET = dict.fromkeys(QUIET)


@pytest.mark.skipif(not FORKS, reason="workers fork from this process from Python 3.11 on")
@pytest.mark.parametrize("env, lister, listed_here, imported_first", [
    (QUIET, "works", False, True),         # a child lists while pyarrow is imported here; workers inherit it
    (QUIET, "dies", True, True),           # that child died: the inputs are listed here instead
    (QUIET, "cannot start", True, True),   # no process for it: listed here too
    (NOT_QUIET, "works", True, False),     # importing pyarrow here would start threads: the workers import it
])
def test_parquet_workers_inherit_pyarrow_when_importing_it_starts_no_thread(tmp_path, env, lister,
                                                                            listed_here, imported_first):
    inputs = [str(write_orders(tmp_path / f"o{i}.sdf")) for i in range(3)]
    broken = tmp_path / "broken.sdf"
    broken.write_bytes(b"\x01" * 9000)  # its failed listing comes back from the child too
    out = tmp_path / "out"
    log = tmp_path / "listed"
    code = f"""
import json, os, sys
from sdfkit import convert_many as M

parent = os.getpid()
real_list_one, real_start, real_call = M.list_one, M.Workers._start, M.ForkedCall

def list_one(task):
    if {lister!r} == "dies" and os.getpid() != parent:
        os._exit(3)
    with open({str(log)!r}, "a") as f:
        f.write(f"{{os.getpid()}}\\n")
    return real_list_one(task)

def call(*args):
    if {lister!r} == "cannot start":
        raise BlockingIOError(11, "Resource temporarily unavailable")
    return real_call(*args)

seen = {{}}
def start(self, size):
    seen["imported first"] = "pyarrow.parquet" in sys.modules
    real_start(self, size)
    seen["start"] = self.start_method

M.list_one, M.Workers._start, M.ForkedCall = list_one, start, call
result = M.convert_many({[*inputs, str(broken)]!r}, {str(out)!r}, "parquet", jobs=2)
seen["failed"] = [o.message for o in result.outcomes if o.failed]
seen["parent"] = parent
print(json.dumps(seen))"""
    got, err = _in_fresh_process(code, env=env)
    assert got["failed"] == [f"{broken}: not a SQL Server Compact database"] and "Traceback" not in err
    assert got["start"] == "fork" and got["imported first"] == imported_first
    pids = [int(line) for line in log.read_text().split()]
    assert len(pids) == 4
    assert set(pids) == {got["parent"]} if listed_here else got["parent"] not in pids
    orders = ds.dataset(out / "Orders").to_table()
    for source in inputs:
        assert rows_from(orders, source).equals(arrow_of(Path(source), "Orders"))


@pytest.mark.skipif(not FORKS, reason="workers fork from this process from Python 3.11 on")
@pytest.mark.parametrize("frozen_here", [False, True])
def test_forked_workers_leave_what_they_inherit_out_of_their_collections(frozen_here):
    got, _ = _in_fresh_process(f"""
import gc, json
from sdfkit import convert_many as M

def frozen(task):
    return M.Outcome(task.path, rows=gc.get_freeze_count())

if {frozen_here!r}:
    gc.freeze()  # the program's own, as a server that forks does
tasks = [M.Task(f"in{{i}}.sdf", f"s{{i}}", "out", "sqlite") for i in range(4)]
with M.Workers(2) as workers:
    outcomes = workers.run(frozen, tasks)
print(json.dumps({{"start": workers.start_method, "workers": [o.rows for o in outcomes],
                  "here": gc.get_freeze_count()}}))""")
    assert got["start"] == "fork"
    assert min(got["workers"]) > 10_000  # the modules this process had imported
    if frozen_here:
        assert got["here"] > 10_000      # the program's own freeze is left as it was
    else:
        assert got["here"] == 0          # frozen only across the fork: this process collects as before


@pytest.mark.skipif(not FORKS, reason="workers fork from this process from Python 3.11 on")
@pytest.mark.parametrize("pool", ["first", "restarted after a worker died"])
def test_a_stop_signal_while_the_workers_are_forked_ends_them(pool):
    # The stop signals are blocked across the fork, and one that came
    # meanwhile runs its handler as they are unblocked: the workers must go
    # with the exception, as no block holds them yet, and the exception must
    # reach the caller as it is. (Raised here by the unblocking itself: a
    # real signal's handler may run inside whatever the interpreter does
    # next, even a finalizer that swallows it.)
    got, _ = _in_fresh_process(f"""
import json, multiprocessing, os, signal
from sdfkit import convert_many as M

def dies(task):
    os._exit(9)

real_submit, real_mask = M.cf.ProcessPoolExecutor.submit, signal.pthread_sigmask
forks = []
def submit(self, function, *args):
    future = real_submit(self, function, *args)
    if function is M._ready:
        forks.append(True)
    return future

def mask(how, signals):
    previous = real_mask(how, signals)
    if how == signal.SIG_SETMASK and len(forks) == {1 if pool == "first" else 2}:
        forks.append(True)  # once
        raise KeyboardInterrupt
    return previous

M.cf.ProcessPoolExecutor.submit, signal.pthread_sigmask = submit, mask
try:
    with M.Workers(2) as workers:
        workers.run(dies, [M.Task(f"in{{i}}.sdf", f"s{{i}}", "out", "sqlite") for i in range(4)])
    raised = None
except BaseException as exc:
    raised = type(exc).__name__
print(json.dumps({{"raised": raised, "left": [p.pid for p in multiprocessing.active_children()]}}))""")
    assert got == {"raised": "KeyboardInterrupt", "left": []}


@pytest.mark.parametrize("argv, quiet", [
    (["-f", "parquet", "-j", "2"], True),
    (["-f", "parquet", "-j", "1"], False),
    (["-f", "sqlite", "-j", "2"], False),
])
def test_the_command_quiets_native_threads_only_to_fork_parquet_workers(capsys, tmp_path, monkeypatch, argv,
                                                                       quiet):
    inputs = [write_orders(tmp_path / f"o{i}.sdf") for i in range(2)]
    calls = []
    monkeypatch.setattr(M, "quiet_native_threads", lambda: calls.append(True))
    assert run(capsys, "convert", *inputs, tmp_path / "out", "-q", *argv) == (0, "", "")
    assert calls == ([True] if quiet else [])


def test_quiet_native_threads_keeps_what_the_environment_says(monkeypatch):
    # In a process that has numpy already (this one), it changes nothing.
    for name in QUIET:
        monkeypatch.delenv(name, raising=False)
    M.quiet_native_threads()
    assert all(name not in os.environ for name in QUIET)
    got, _ = _in_fresh_process("""
import json, os
from sdfkit import convert_many as M
M.quiet_native_threads()
print(json.dumps({n: os.environ.get(n) for n in ("OPENBLAS_NUM_THREADS", "JE_ARROW_MALLOC_CONF")}))""",
                               env={**NOT_QUIET, "OPENBLAS_NUM_THREADS": "4"})
    assert got == {"OPENBLAS_NUM_THREADS": "4", "JE_ARROW_MALLOC_CONF": "background_thread:false"}


@pytest.mark.parametrize("where", ["with threads", "single-threaded", "single-threaded, quiet"])
def test_a_module_the_workers_cannot_import_fails_the_inputs_with_its_own_message(tmp_path, where):
    # A pyarrow that cannot be imported: the workers still start, and each
    # input fails with the message of the task that needs it, instead of
    # every worker dying at its start.
    broken = tmp_path / "broken" / "pyarrow"
    broken.mkdir(parents=True)
    (broken / "__init__.py").write_text("raise ImportError('this pyarrow is broken')\n")
    inputs = [str(write_orders(tmp_path / f"o{i}.sdf")) for i in range(3)]
    thread = "import threading; threading.Thread(target=threading.Event().wait, daemon=True).start()\n"
    code = (thread if where == "with threads" else "") + f"""
import json
from sdfkit import convert_many as M
result = M.convert_many({inputs!r}, {str(tmp_path / "out")!r}, "parquet", jobs=2)
print(json.dumps([[o.failed, o.message] for o in result.outcomes]))"""
    outcomes, err = _in_fresh_process(code, first_on_path=broken.parent,
                                      env=QUIET if where.endswith("quiet") else NOT_QUIET)
    assert [failed for failed, _ in outcomes] == [True] * 3
    assert all("pyarrow is not installed" in message for _, message in outcomes), outcomes
    assert "Traceback" not in err


def test_an_existing_output_stops_the_run_without_a_word_from_its_workers(tmp_path):
    # The workers are forked (before the inputs are listed, or just after
    # pyarrow is imported), and stopped at once when an output is found to
    # exist: none of them may run the command's own signal handlers (a few
    # tries, as it is a race).
    inputs = [write_orders(tmp_path / f"o{i}.sdf") for i in range(3)]
    out = tmp_path / "out"
    command = [sys.executable, "-m", "sdfkit", "convert", *map(str, inputs), str(out), "-f", "parquet", "-j", "2", "-q"]
    assert subprocess.run(command, capture_output=True, timeout=120).returncode == 0
    for _ in range(10):
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        assert done.returncode == cli.EXIT_OUTPUT
        assert done.stderr.splitlines() == [f"sdfkit: error: {out / 'Customers' / 'o0.parquet'} exists; "
                                           f"use --force to overwrite"]


# -- real files -------------------------------------------------------------------------------

REAL = ["library_vcssdfdb.sdf", "avpresenter.sdf", "mikiskg_release_de35.sdf", "northwindoledb_moraschi.sdf"]


def test_real_files_convert_into_one_dataset(capsys, tmp_path, realdata_dir):
    folder = tmp_path / "real"
    folder.mkdir()
    for name in REAL:
        (folder / name).symlink_to(realdata_dir / name)
    out = tmp_path / "out"
    code, _, err = run(capsys, "convert", folder, out, "-f", "parquet", "-j", "2", "-q")
    assert code == 0, err
    checked = 0
    for name in REAL:
        path = folder / name
        with sdfkit.open(path) as db:
            for table in db.list_tables():
                stored = pq.read_table(out / file_names([table], "")[0] / (name[:-4] + ".parquet"))
                assert rows_from(stored, path).equals(sdfkit.to_arrow(db, table)), (name, table)
                checked += 1
    assert checked > len(REAL)


# -- stopping -----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def big(tmp_path_factory):
    folder = tmp_path_factory.mktemp("big")
    db = DatabaseBuilder()
    table = db.add_table("Big", [Column("id", "int"), Column("text", "nvarchar", size=200)])
    for i in range(60_000):
        table.add_row([i, f"row {i} " + "x" * 100])
    db.write(folder / "b1.sdf")
    for i in (2, 3):
        os.link(folder / "b1.sdf", folder / f"b{i}.sdf")
    return folder


def _temporaries(out):
    return [n for _, _, names in os.walk(out) for n in names if n.startswith(".")]


@pytest.mark.parametrize("signum, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
@pytest.mark.parametrize("fmt", ["sqlite", "parquet"])
def test_stopped_midway_stops_the_workers_and_leaves_no_temporary(tmp_path, big, signum, code, fmt):
    out = tmp_path / "out"
    proc = subprocess.Popen([sys.executable, "-m", "sdfkit", "convert", big, out, "-f", fmt, "-j", "2", "-q"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    deadline = time.monotonic() + 60
    while not (out.is_dir() and _temporaries(out)) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.005)
    assert proc.poll() is None, "finished before the signal"
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == code and "Traceback" not in err.decode()
    # No input was finished: nothing published, no temporary left, and the
    # folders the run made are gone with them.
    assert not out.exists()
    # No worker goes on converting once the run has stopped (the fork server
    # notices its parent is gone at once; give it a moment on a busy machine).
    deadline = time.monotonic() + 10
    while True:
        left = subprocess.run(["pgrep", "-s", str(proc.pid), "-f", "sdfkit"], capture_output=True, text=True).stdout
        if left == "" or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert left == ""
