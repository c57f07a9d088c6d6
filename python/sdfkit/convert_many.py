"""Converting many .sdf files at once, in worker processes, into one folder.

SQLite: one database per input, ``OUT/<file>.sqlite``, each built as the
single-file convert builds it (the full schema).

Parquet: one dataset per table, ``OUT/<table>/<file>.parquet``. Each file
gets an extra string column, ``source_file``, holding the input's path as
given, so ``pyarrow.dataset.dataset("OUT/Orders")``, ``pandas.read_parquet``,
Spark or DuckDB's ``read_parquet('OUT/Orders/*.parquet')`` read every
file's Orders as one table. A table that has a column of that name already
gets ``source_file_2`` (the same in every file of its folder) and a warning.
Tables are written a record batch at a time, so memory stays flat whatever
their size.

Names: ``<file>`` is the input's name without ``.sdf`` and ``<table>`` the
table's name, both made safe as path components (see :mod:`sdfkit.names`):
two inputs named alike in different folders get ``data`` and ``data-2``.
Tables whose names differ only in case (``Orders`` in one file, ``ORDERS``
in another) share one folder: the engine compares table names without case.
Folders and file names are planned before anything is written, from every
input's tables, so a table lands in the same folder whichever file it comes
from.

Every input is converted by one worker; one that fails is reported and
leaves nothing behind (outputs are written under temporary names and
renamed when the whole input is done, see :mod:`sdfkit.outputs`), and the
others still convert.
"""

from __future__ import annotations

import concurrent.futures as cf
import gc
import importlib
import multiprocessing
import os
import re
import signal
import sqlite3
import stat
import sys
import threading
import unicodedata
import warnings
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass, field, replace
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import _sdfkit

from . import damage as C
from . import files
from . import outputs as O
from .forked import STOP_SIGNALS, ForkedCall, ForkedCallFailed
from .names import file_names

SOURCE_COLUMN = "source_file"
SDF_SUFFIX = ".sdf"
FORMATS = ("sqlite", "parquet")

# Exit codes for a failed input, as the command line uses them.
EXIT_FAILURE = 1
EXIT_BAD_FILE = 3
EXIT_PASSWORD = 4
EXIT_NO_TABLE = 5
EXIT_OUTPUT = 6


class InputError(Exception):
    """An input that cannot be converted, with the command line's exit code for it."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code


@dataclass(frozen=True)
class Task:
    """One input to convert; ``layout`` (Parquet) maps each of its tables to
    (folder under the output, name of the source column)."""

    path: str                     # the input as named (or as found in a named folder)
    stem: str                     # its output name, distinct among the inputs
    output: str                   # the output folder
    fmt: str                      # "sqlite" or "parquet"
    password: Optional[str] = field(default=None, repr=False)
    force: bool = False
    layout: Tuple[Tuple[str, str, str], ...] = ()


@dataclass
class Outcome:
    """What became of one input: ``code`` 0 when converted, else the exit code of its failure."""

    path: str
    tables: int = 0
    rows: int = 0
    code: int = 0
    message: str = ""
    notes: List[str] = field(default_factory=list)    # conversion warnings (renamed columns, ...)
    damage: List[str] = field(default_factory=list)   # what the reads had to skip
    listing: List[Tuple[str, List[str]]] = field(default_factory=list)  # tables and their columns

    @property
    def failed(self) -> bool:
        return self.code != 0


# -- inputs and names -------------------------------------------------------------------------

def expand_inputs(paths: Sequence[str]) -> List[str]:
    """The files to convert: each named file, and every ``*.sdf`` file
    directly in each named folder (sorted by name). A file named twice is
    converted once."""
    found: List[str] = []
    for path in paths:
        if os.path.isdir(path):
            names = sorted(n for n in os.listdir(path) if n.lower().endswith(SDF_SUFFIX))
            found.extend(os.path.join(path, n) for n in names if os.path.isfile(os.path.join(path, n)))
        else:
            found.append(path)
    seen = set()
    unique = []
    for path in found:
        key = os.path.realpath(path)
        if key not in seen:
            seen.add(key)
            unique.append(path)
    return unique


def output_stems(paths: Sequence[str]) -> List[str]:
    """A distinct, safe output name per input: its file name without ``.sdf``."""
    bases = []
    for path in paths:
        base = os.path.basename(os.path.normpath(path))
        bases.append(base[: -len(SDF_SUFFIX)] if base.lower().endswith(SDF_SUFFIX) else base)
    return file_names(bases, "")


def _fold(name: str) -> str:
    return unicodedata.normalize("NFC", name).casefold()


@dataclass
class DatasetPlan:
    """Where each input's tables go in a Parquet dataset."""

    layouts: List[Tuple[Tuple[str, str, str], ...]]   # per input: (table, folder, source column)
    folders: List[str]                                 # every table folder
    notes: List[str]                                   # renamed folders and source columns


def plan_dataset(listings: Sequence[Sequence[Tuple[str, Sequence[str]]]]) -> DatasetPlan:
    """The folder and source column of every table of every input.

    Tables named alike without regard to case share a folder; two such
    tables in one file (only a damaged or hostile file has them) go to two
    folders. The source column avoids every column name of its folder's
    tables, compared without case as DuckDB and Spark compare them.
    """
    spellings: List[str] = []          # per folder: the table name first seen
    columns: List[set] = []            # per folder: every column name, folded
    by_key: Dict[str, List[int]] = {}
    assigned: List[List[Tuple[str, int]]] = []
    for listing in listings:
        used: Dict[str, int] = {}
        mine = []
        for table, names in listing:
            key = _fold(table)
            k = used.get(key, 0)
            used[key] = k + 1
            groups = by_key.setdefault(key, [])
            if k == len(groups):
                groups.append(len(spellings))
                spellings.append(table)
                columns.append(set())
            group = groups[k]
            columns[group].update(_fold(n) for n in names)
            mine.append((table, group))
        assigned.append(mine)
    folders = file_names(spellings, "")
    sources = []
    notes = []
    for spelling, folder, taken in zip(spellings, folders, columns):
        column, n = SOURCE_COLUMN, 1
        while _fold(column) in taken:
            n += 1
            column = f"{SOURCE_COLUMN}_{n}"
        sources.append(column)
        if folder != spelling:
            notes.append(f"table {spelling!r} \u2192 folder {folder}")
        if column != SOURCE_COLUMN:
            notes.append(f"table {spelling!r} has a column named {SOURCE_COLUMN}: "
                         f"the source file is in column {column}")
    layouts = [tuple((table, folders[g], sources[g]) for table, g in mine) for mine in assigned]
    return DatasetPlan(layouts=layouts, folders=folders, notes=notes)


def output_paths(task: Task) -> List[str]:
    """The files converting ``task`` writes."""
    if task.fmt == "parquet":
        return [os.path.join(task.output, folder, task.stem + ".parquet") for _, folder, _ in task.layout]
    return [os.path.join(task.output, task.stem + ".sqlite")]


def make_folder(path: str) -> bool:
    """Creates the folder ``path``; True when it was created, False when a
    real folder was there. A link or a file there is refused: following a
    link would write outside the output folder."""
    try:
        os.mkdir(path)
        return True
    except FileExistsError:
        pass
    if not stat.S_ISDIR(os.lstat(path).st_mode):
        raise InputError(EXIT_OUTPUT, f"{path} exists and is not a folder")
    return False


# -- one input (in a worker) --------------------------------------------------------------------

def describe_failure(exc: BaseException, path: str) -> Tuple[int, str]:
    """The exit code and message for a failed input, decided by the kind of
    error as the command line decides it; never holds the password."""
    if isinstance(exc, InputError):
        return exc.code, str(exc)
    if isinstance(exc, (_sdfkit.InvalidPasswordError, _sdfkit.PasswordRequiredError)):
        return EXIT_PASSWORD, f"wrong password for {path}"
    if isinstance(exc, (_sdfkit.UnsupportedEncryptionModeError, files.NotADatabaseError)):
        return EXIT_BAD_FILE, f"{path}: {exc}"
    if isinstance(exc, _sdfkit.NoSuchTableError):
        return EXIT_NO_TABLE, f"{path}: {exc}"
    if isinstance(exc, O.OutputExists):
        return EXIT_OUTPUT, str(exc)
    if isinstance(exc, sqlite3.Error):
        return EXIT_OUTPUT, f"cannot write the output of {path}: {exc}"
    if isinstance(exc, OSError):
        where = f" {exc.filename}" if exc.filename is not None else f" the output of {path}"
        return EXIT_OUTPUT, f"cannot write{where}: {exc.strerror or exc}"
    if isinstance(exc, (RuntimeError, ValueError, IndexError)):
        message = str(exc)
        return EXIT_BAD_FILE, message if path in message else f"cannot read {path}: {message}"
    if isinstance(exc, ImportError):
        return EXIT_FAILURE, str(exc)
    return EXIT_FAILURE, f"{path}: {type(exc).__name__}: {exc}"


def _open(task: Task) -> Any:
    info = files.file_info(task.path)
    files.check_database(info)
    if info.encrypted and not task.password:
        raise InputError(EXIT_PASSWORD, f"{task.path} is encrypted: give its password with --password-file "
                                         f"FILE or the SDFKIT_PASSWORD environment variable")
    return files.open_described(info, task.password)


def list_one(task: Task) -> Outcome:
    """The input's tables with their column names, as the scan names them
    (a repeated name read as NAME_2), for planning a dataset."""
    try:
        # Warnings are given when the input is converted, not twice.
        with warnings.catch_warnings(), _open(task) as db:
            warnings.simplefilter("ignore")
            listing = [(t, list(db.columns(t))) for t in db.list_tables()]
        return Outcome(task.path, listing=listing)
    except Exception as exc:  # reported per input; the others go on
        code, message = describe_failure(exc, task.path)
        return Outcome(task.path, code=code, message=message)


def convert_one(task: Task) -> Outcome:
    """Converts one input; a failure comes back as an Outcome, not an exception."""
    outcome = Outcome(task.path)
    try:
        # The reader's warnings (a repeated column name, ...) become the input's notes.
        with warnings.catch_warnings(record=True) as caught, C.TrackedDatabase(_open(task)) as db:
            warnings.simplefilter("always")
            if task.fmt == "parquet":
                _to_parquet(db, task, outcome)
            else:
                _to_sqlite(db, task, outcome)
            outcome.damage = list(db.warnings())
        outcome.notes[:0] = list(dict.fromkeys(str(w.message) for w in caught))
        return outcome
    except Exception as exc:  # reported per input; the others go on
        code, message = describe_failure(exc, task.path)
        return Outcome(task.path, code=code, message=message)


def _to_sqlite(db: Any, task: Task, outcome: Outcome) -> None:
    from . import sqlite as S

    def on_table(plan: S.TablePlan) -> None:
        for old, new in plan.renamed:
            outcome.notes.append(f"table {plan.source!r}: {old!r} is named {new!r} in SQLite")

    tables = list(db.list_tables())
    done = S.convert(db, output_paths(task)[0], tables, on_table=on_table, warn=outcome.notes.append,
                     force=task.force)
    outcome.tables = len(done)  # a table with no columns is left out, with a warning
    outcome.rows = sum(count for _, count in done)


def _to_parquet(db: Any, task: Task, outcome: Outcome) -> None:
    from .parquet import write_parquet

    tables = list(db.list_tables())
    if [t for t, _, _ in task.layout] != tables:
        raise InputError(EXIT_BAD_FILE, f"{task.path} changed while it was being converted")
    # Every table is renamed into place only once all of them are written,
    # with the stop signals held meanwhile: an input's tables are all in
    # the dataset or none is.
    with _signals_held() as hold, ExitStack() as stack:
        for (table, _, column), path in zip(task.layout, output_paths(task)):
            temporary = stack.enter_context(O.output_path(path, force=task.force))
            outcome.rows += write_parquet(db, table, temporary, constant=(column, task.path))
        hold()
    outcome.tables = len(tables)


@contextmanager
def _signals_held() -> Iterator[Callable[[], None]]:
    """Gives a function after which, until the block is left, a stop signal
    is only noted; it is raised again once the block is left. (Blocking the
    signal would not do: in a process with threads, another thread takes
    it, and the main one runs its handler all the same.) Only the main
    thread sets handlers; no other runs one anyway."""
    taken: List[int] = []
    before: Dict[int, Any] = {}

    def note(signum: int, frame: object) -> None:
        taken.append(signum)

    def hold() -> None:
        if before or threading.current_thread() is not threading.main_thread():
            return
        for signum in STOP_SIGNALS:
            handler = signal.getsignal(signum)
            if handler not in (signal.SIG_IGN, None):
                before[signum] = signal.signal(signum, note)

    try:
        yield hold
    finally:
        for signum, handler in before.items():
            signal.signal(signum, handler)
        for signum in dict.fromkeys(taken):
            signal.raise_signal(signum)


# -- workers ----------------------------------------------------------------------------------

_busy = False


def _on_signal(signum: int, frame: object) -> None:
    if _busy:
        raise O.Terminated(signum)  # the task's outputs clean up on the way out
    os._exit(128 + signum)


def _start_worker(modules: Sequence[str] = ()) -> None:
    # Ctrl-C reaches the whole process group: the parent alone decides, and
    # stops the workers with SIGTERM, which removes the files they were writing.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _on_signal)
    signal.signal(signal.SIGHUP, _on_signal)
    # A worker forked from the parent starts with these signals blocked (see
    # Workers._start), so none reached the parent's handlers in it; one sent
    # meanwhile is taken now, by the handlers above.
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    # Already there in a fork server's children, or in a parent that
    # imported them before forking; else a worker imports them now, beside
    # the parent's own work.
    _import_all(modules)


def _import_all(modules: Sequence[str]) -> None:
    """Imports ``modules``; one that fails to import is left out here, and
    fails the tasks that need it with its own message."""
    for name in modules:
        try:
            importlib.import_module(name)
        except Exception:
            pass


def _ready() -> None:
    """The first task of a pool: it starts the workers."""


def _run_tasks(function: Callable[[Task], Outcome], tasks: Sequence[Task]) -> List[Outcome]:
    global _busy
    _busy = True
    try:
        return [function(task) for task in tasks]
    except O.Terminated as stop:
        os._exit(128 + stop.signum)
    finally:
        _busy = False


# Tasks go to the workers in groups of up to this many: a small file takes a
# few milliseconds, about what sending one task and its outcome costs.
_MAX_GROUP = 8
_GROUPS_PER_WORKER = 4


def _groups(indexes: Sequence[int], workers: int) -> List[List[int]]:
    """The tasks at ``indexes`` in groups of consecutive ones, as they go to
    the workers: one at a time for a single worker (whose death then names
    its task); else up to _MAX_GROUP, fewer as the tasks run out, so that
    the workers finish nearly together instead of one waiting out the
    other's last group."""
    if workers == 1:
        return [[i] for i in indexes]
    groups = []
    at = 0
    while at < len(indexes):
        size = max(1, min(_MAX_GROUP, (len(indexes) - at) // (workers * _GROUPS_PER_WORKER)))
        groups.append(list(indexes[at:at + size]))
        at += size
    return groups


def _lost(task: Task) -> Outcome:
    """The outcome of a task whose worker died."""
    return Outcome(task.path, code=EXIT_FAILURE, message=f"{task.path}: the worker converting it stopped unexpectedly")


def _remove_temporaries(task: Task) -> None:
    """Removes the temporary files a task's dead worker left (a killed
    process cleans up nothing): the hidden names beside its targets."""
    for path in output_paths(task):
        folder, base = os.path.split(path)
        sidecars = "|".join(re.escape(suffix) for suffix in O.SIDECARS)
        left = re.compile(re.escape(f".{base}.") + rf"\w+\.tmp({sidecars})?")
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if left.fullmatch(name):
                try:
                    os.unlink(os.path.join(folder, name))
                except OSError:
                    pass


def default_jobs() -> int:
    """The CPUs this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def worker_modules(fmt: str) -> List[str]:
    """What a worker converting to ``fmt`` imports."""
    return ["sdfkit.parquet", "pyarrow.parquet"] if fmt == "parquet" else ["sdfkit.sqlite"]


def may_fork() -> bool:
    """Whether workers may be forked from this process itself: where the
    platform forks, and only while this process runs a single thread (native
    ones counted too), so no other thread can hold a lock the child would
    inherit locked. A fork costs a millisecond, and the child has the reader
    imported already.

    Only from Python 3.11: there a pool forks all its workers at once, before
    it starts a thread of its own; some earlier releases fork them one by one
    as tasks come, beside the pool's threads."""
    if sys.version_info < (3, 11) or "fork" not in multiprocessing.get_all_start_methods():
        return False
    if threading.active_count() != 1:
        return False
    try:
        return len(os.listdir("/proc/self/task")) == 1
    except OSError:  # threads cannot be counted here
        return False


# Importing numpy starts OpenBLAS's threads, and importing pyarrow its
# allocator's background thread, unless these settings say otherwise.
_QUIET_THREADS = {"OPENBLAS_NUM_THREADS": "1", "JE_ARROW_MALLOC_CONF": "background_thread:false"}


def quiet_native_threads() -> None:
    """Asks numpy and pyarrow to start no threads of their own when this
    process imports them, so that workers can still be forked from it
    afterwards (see :func:`may_fork`), and inherit them instead of each
    importing them again. For a program of its own, such as the command
    line: the settings go into the environment, which the workers inherit
    too. Settings already there are kept, and nothing changes once either
    library is imported (they read them as they load)."""
    if "numpy" in sys.modules or "pyarrow" in sys.modules:
        return
    for key, value in _QUIET_THREADS.items():
        os.environ.setdefault(key, value)


def _import_before_forking(modules: Sequence[str]) -> bool:
    """Whether to import the workers' ``modules`` here before the workers
    are forked: when some are still to be imported, workers may be forked
    from here now, and the environment asks the libraries to start no
    thread (else importing them here would leave workers only the fork
    server, much slower to start)."""
    if all(m in sys.modules for m in modules) or not may_fork():
        return False
    return all(os.environ.get(key) == value for key, value in _QUIET_THREADS.items())


def _list_all(tasks: Sequence[Task]) -> List[Outcome]:
    return [list_one(task) for task in tasks]


def _list_while_importing(tasks: Sequence[Task], modules: Sequence[str]) -> List[Outcome]:
    """Lists the inputs in a child forked from here while this process
    imports the workers' ``modules``: on two CPUs both are done in the time
    of the longer, and the workers forked afterwards need no import of
    their own. Should the child fail, or not start, the inputs are listed
    here."""
    try:
        child = ForkedCall(_list_all, tasks)
    except OSError:  # no process to be had: one after the other, here
        _import_all(modules)
        return _list_all(tasks)
    with child:
        _import_all(modules)
        try:
            return child.result()  # type: ignore[no-any-return]
        except ForkedCallFailed:
            pass
    return _list_all(tasks)


def prepare_workers(fmt: str) -> None:
    """Readies what the workers converting to ``fmt`` start from, while this
    process goes on: nothing when they can be forked from it, else the fork
    server."""
    if not may_fork():
        start_fork_server(worker_modules(fmt))


def worker_context(preload: Sequence[str] = ()) -> Any:
    """The context workers start from: this process itself when it may fork
    (see :func:`may_fork`), else a fork server where the platform has one."""
    if may_fork():
        return multiprocessing.get_context("fork")
    return start_fork_server(preload)


def start_fork_server(preload: Sequence[str] = ()) -> Any:
    """The context workers start from: a fork server where the platform has
    one. Starting it returns at once; it imports this module and ``preload``
    while this process goes on, ready before the first worker is asked for."""
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")
    if context.get_start_method() == "forkserver":
        from multiprocessing import forkserver

        # Each worker runs the main script again (the `sdfkit` script, which
        # imports the command line): with that imported here, it costs nothing.
        context.set_forkserver_preload(["__main__", "sdfkit.cli", __name__, *preload])
        forkserver.ensure_running()
    return context


class Workers:
    """Runs tasks in ``jobs`` worker processes (with 1, in this process).

    Workers are forked from this process while it runs a single thread,
    else from a fork server, a small clean process that has imported the
    reader once: never from this process with its threads. They start at
    once and import what they need while this process goes on.
    Leaving the block with an exception (Ctrl-C, SIGTERM) stops the workers;
    each removes the files it was writing before it exits.

    A worker that dies (killed, out of memory, a crash) fails only the input
    it was converting: the tasks it took down with it run again, one at a
    time in a single worker until the one that kills it is found, then in
    parallel again.
    """

    def __init__(self, jobs: int, preload: Sequence[str] = ()) -> None:
        self.jobs = jobs
        self.preload = list(preload)
        self.pool: Optional[cf.ProcessPoolExecutor] = None
        self.pool_size = 0
        self.start_method: str = ""  # how the current pool's workers start: "fork", "forkserver", "spawn"
        self._tasks: Sequence[Task] = ()
        self._results: List[Optional[Outcome]] = []
        if jobs > 1:
            self._start(jobs)

    def _start(self, size: int) -> None:
        context = worker_context(self.preload)
        self.pool = cf.ProcessPoolExecutor(max_workers=size, mp_context=context, initializer=_start_worker,
                                           initargs=(tuple(self.preload),))
        self.pool_size = size
        self.start_method = context.get_start_method()
        if self.start_method == "fork":
            # Forked now, they import what they need while this process goes
            # on. (A fork server's child would wait for the server to be
            # ready, and this process with it.) The stop signals are blocked
            # across the fork: a child must not run this process's handlers
            # (which would stop it as if it were this process) before its own
            # are in place.
            blocked = signal.pthread_sigmask(signal.SIG_BLOCK, ())  # the mask as it is
            # Frozen across the fork, the objects the workers inherit are
            # left out of their garbage collections, which would otherwise
            # walk (and copy, page by page) everything this process imported.
            # This process takes its own back at once; a program that froze
            # its objects itself keeps them as they are.
            freeze = gc.get_freeze_count() == 0
            try:
                try:
                    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
                    if freeze:
                        gc.freeze()
                    self.pool.submit(_ready)
                except cf.process.BrokenProcessPool:  # found when the tasks are sent
                    pass
                finally:
                    if freeze:
                        gc.unfreeze()
                    signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
            except BaseException:
                # A stop signal that came meanwhile: the workers go with it,
                # as no block has them yet.
                self._stop()
                self.pool.shutdown(wait=True, cancel_futures=True)
                raise

    def __enter__(self) -> "Workers":
        return self

    def __exit__(self, kind: Any, exc: Any, tb: Any) -> None:
        if self.pool is None:
            return
        if exc is not None:
            self._stop()
        self.pool.shutdown(wait=True, cancel_futures=True)
        if exc is not None:
            # A worker stopped in its first steps may not have cleaned up.
            for task in self._unfinished():
                _remove_temporaries(task)

    def _unfinished(self) -> List[Task]:
        return [t for t, r in zip(self._tasks, self._results) if r is None]

    def _stop(self) -> None:
        stop = getattr(self.pool, "terminate_workers", None)
        if stop is not None:
            stop()
            return
        # A pool already shut down has no process table left (None).
        processes = list((getattr(self.pool, "_processes", None) or {}).values())
        for process in processes:
            if process.is_alive():
                process.terminate()
        for process in processes:
            process.join()

    def run(self, function: Callable[[Task], Outcome], tasks: Sequence[Task],
            report: Optional[Callable[[Outcome], None]] = None) -> List[Outcome]:
        """Each task's outcome, in task order; ``report`` sees each as it finishes."""
        results: List[Optional[Outcome]] = [None] * len(tasks)
        self._tasks, self._results = tasks, results

        def done(i: int, outcome: Outcome) -> None:
            results[i] = outcome
            if report is not None:
                report(outcome)

        if self.pool is None:
            for i, task in enumerate(tasks):
                done(i, function(task))
            return [r for r in results if r is not None]
        left = list(range(len(tasks)))
        while left:
            alone = self.pool_size == 1
            broken = self._run_some(function, tasks, left, done)
            left = [i for i in left if results[i] is None]
            if not broken:
                break
            assert self.pool is not None
            self.pool.shutdown(wait=True, cancel_futures=True)
            # The pool stops every worker when one dies; what they were
            # writing is removed before their inputs run again.
            for i in left:
                _remove_temporaries(tasks[i])
            if alone and left:
                # One worker takes one task at a time, in order: the first
                # task left is the one it was running when it died.
                done(left[0], _lost(tasks[left.pop(0)]))
            # A task may have finished its files before its outcome was lost
            # with the others of its group: what it wrote, it may replace
            # (without --force, the targets were checked absent at the start).
            tasks = [replace(t, force=True) if results[i] is None else t for i, t in enumerate(tasks)]
            self._tasks = tasks
            self._start(self.jobs if alone else 1)
        return [r for r in results if r is not None]

    def _run_some(self, function: Callable[[Task], Outcome], tasks: Sequence[Task], indexes: Sequence[int],
                  done: Callable[[int, Outcome], None]) -> bool:
        """Runs the tasks at ``indexes``; True when a worker died."""
        assert self.pool is not None
        groups = _groups(indexes, self.pool_size)
        futures: Dict[cf.Future, List[int]] = {}
        broken = False
        for group in groups:
            try:
                futures[self.pool.submit(_run_tasks, function, [tasks[i] for i in group])] = group
            except cf.process.BrokenProcessPool:  # a worker died already
                broken = True
                break
        for future in cf.as_completed(futures):
            try:
                outcomes = future.result()
            except cf.process.BrokenProcessPool:
                broken = True
                continue
            for i, outcome in zip(futures[future], outcomes):
                done(i, outcome)
        return broken


@dataclass
class Result:
    outcomes: List[Outcome]          # one per input, in input order
    notes: List[str]                 # about the output as a whole (renamed folders, ...)

    @property
    def rows(self) -> int:
        return sum(o.rows for o in self.outcomes)


def convert_many(paths: Sequence[str], output: str, fmt: str, *, jobs: int = 1,
                 password: Optional[str] = None, force: bool = False,
                 report: Optional[Callable[[Outcome], None]] = None,
                 note: Optional[Callable[[str], None]] = None) -> Result:
    """Converts every input into the folder ``output`` (created if missing).

    ``password`` serves the encrypted inputs. Without ``force`` an existing
    output file is an error before anything is written. ``report`` is called
    as each input finishes (or fails to be listed); ``note`` gets the
    warnings about the output as a whole (renamed folders and source
    columns) before anything is written.

    Called from a program that runs threads, with ``jobs`` above 1, the
    workers start from a fork server, which imports the program's main
    script as ``multiprocessing`` does: keep a script's work under
    ``if __name__ == "__main__":``.
    """
    if fmt not in FORMATS:
        raise ValueError(f"unknown format: {fmt}")
    tasks = [Task(p, s, output, fmt, password, force) for p, s in zip(paths, output_stems(paths))]
    outcomes: Dict[int, Outcome] = {}
    notes: List[str] = []
    made: List[str] = []      # folders this run created, removed again if left empty
    if not os.path.isdir(output):
        os.makedirs(output)
        made.append(output)
    for path in paths:
        O.protect(path)  # inherited by the workers forked from here

    def refuse_existing(indexes: Sequence[int]) -> None:
        targets = [p for i in indexes for p in output_paths(tasks[i])]
        for path in targets:
            O.refuse_input(path)  # even with force
        if not force:
            existing = [p for p in targets if O.exists(p)]
            if existing:
                raise O.OutputExists(existing[0])

    try:
        if fmt != "parquet":
            refuse_existing(range(len(tasks)))  # before any worker starts
        size = max(1, min(jobs, len(tasks)))
        modules = worker_modules(fmt)
        listed: Optional[List[Outcome]] = None
        if fmt == "parquet" and size > 1 and _import_before_forking(modules):
            listed = _list_while_importing(tasks, modules)
        # Else the workers start first and import what they need while the
        # inputs are listed here.
        with Workers(size, modules) as pool:
            todo = list(range(len(tasks)))
            if fmt == "parquet":
                # Listing reads the catalog only, a millisecond or two a file:
                # cheaper here than sent to a worker and back.
                if listed is None:
                    listed = _list_all(tasks)
                for i in todo:
                    if listed[i].failed:
                        outcomes[i] = listed[i]
                        if report is not None:
                            report(listed[i])
                todo = [i for i in todo if not listed[i].failed]
                plan = plan_dataset([listed[i].listing for i in todo])
                notes = plan.notes
                for line in notes:
                    if note is not None:
                        note(line)
                for i, layout in zip(todo, plan.layouts):
                    tasks[i] = Task(tasks[i].path, tasks[i].stem, output, fmt, password, force, layout)
                for folder in plan.folders:
                    if make_folder(os.path.join(output, folder)):
                        made.append(os.path.join(output, folder))
                refuse_existing(todo)  # the tables' folders are known now
            for i, outcome in zip(todo, pool.run(convert_one, [tasks[i] for i in todo], report)):
                outcomes[i] = outcome
    finally:
        # Table folders no input filled go; so does OUT itself when no input
        # converted (an interrupted or wholly failed run leaves nothing).
        converted = any(not o.failed for o in outcomes.values())
        for path in reversed(made):
            if path == output and converted:
                continue
            try:
                os.rmdir(path)  # only when empty
            except OSError:
                pass
    return Result(outcomes=[outcomes[i] for i in range(len(tasks))], notes=notes)


__all__ = ["SOURCE_COLUMN", "InputError", "Task", "Outcome", "DatasetPlan", "Result", "Workers",
           "expand_inputs", "output_stems", "plan_dataset", "output_paths", "describe_failure",
           "list_one", "convert_one", "convert_many", "default_jobs", "start_fork_server", "worker_modules",
           "may_fork", "prepare_workers", "worker_context", "quiet_native_threads"]
