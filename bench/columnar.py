"""Columnar benchmark cases for bench/run.py: the scan and everything built on
it, each side by side with a peer doing the same work on the same rows.

  scan / to_arrow    SqlceDatabase.scan of every column read into a
                     pyarrow.Table, and sdfkit.to_arrow, against
                     pyarrow.parquet.read_table (one thread) of the same rows
                     in a Parquet file
  export csv         `sdfkit export --format csv` against the sqlite3 shell's
                     `-csv` output of the same rows (both as processes,
                     writing a file)
  parquet memory     peak RSS of `sdfkit convert --format parquet` over the
                     interpreter's RSS after its imports, against the file size
  threads            two threads each scanning a table against one thread
                     scanning one: rows/s of two over rows/s of one
  jobs               `sdfkit convert --jobs 2` against `--jobs 1` on 200
                     small files, into Parquet and into SQLite
  query column       `sdfkit query` of one column against the scan of that
                     column
  host               the same scan in two processes at once against one, in
                     the rounds of each threads and jobs case: what the
                     machine itself gives two of this work at that moment.
                     On a shared virtual machine one core is at times much
                     slower than the other, and this bounds the threads and
                     jobs ratios.
  fresh process      two threads against one in a new process's first scans,
                     where every page of memory is new: what a program that
                     reads two tables once sees
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

SMALL_FILES = 200
SMALL_ROWS = 2000

MEMORY_SCRIPT = r"""
import json, os, sys
import pyarrow, pyarrow.parquet
from sdfkit import cli
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
base = rss()
code = cli.main(sys.argv[1:])
print(json.dumps({"code": code, "baseline_rss": base, "peak": hwm()}))
"""


# A process that scans the table once each time it is told to, and prints
# how long the scan took.
SCAN_SCRIPT = r"""
import sys, time
import pyarrow as pa
import sdfkit
db = sdfkit.open(sys.argv[1])
def scan():
    return pa.RecordBatchReader.from_stream(db.scan(sys.argv[2])).read_all()
scan()
print("ready", flush=True)
for _ in sys.stdin:
    start = time.perf_counter()
    scan()
    print(time.perf_counter() - start, flush=True)
"""

# A fresh process that opens the file once per thread and scans the table
# on each thread at once, printing how long the scans took: a program's
# first read, every page of its memory new to it.
FRESH_SCRIPT = r"""
import sys, threading, time
import pyarrow as pa
import sdfkit
dbs = [sdfkit.open(sys.argv[1]) for _ in range(int(sys.argv[3]))]
failed = []
def scan(db):
    try:
        pa.RecordBatchReader.from_stream(db.scan(sys.argv[2])).read_all()
    except BaseException as exc:
        failed.append(exc)
threads = [threading.Thread(target=scan, args=(db,)) for db in dbs]
start = time.perf_counter()
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.perf_counter() - start
if failed:
    raise failed[0]  # no time for a failed scan
print(elapsed, flush=True)
"""


def two_vs_one(samples: Dict[int, List[float]]) -> float:
    """Two workers' scans per second over one's, from the medians of the
    samples (the warm-up left out)."""
    one, two = (sorted(samples[n][1:] or samples[n]) for n in (1, 2))
    return 2 * one[len(one) // 2] / two[len(two) // 2]


class HostRuns:
    """The same scan in one process, and in two processes at once: what the
    machine gives two of this work at that moment, without threads. Two
    processes are started once and kept waiting, so that a round costs no
    more than its scans: the rounds of the case beside it stay as short as
    they would be without it. Each sample is the scan's own time (the slower
    process's, for two)."""

    def __init__(self, plain: str, table: str) -> None:
        self.command = [sys.executable, "-c", SCAN_SCRIPT, plain, table]
        self.samples: Dict[int, List[float]] = {1: [], 2: []}
        self.processes: List[subprocess.Popen] = []

    def __enter__(self) -> "HostRuns":
        try:
            for _ in range(2):
                self.processes.append(subprocess.Popen(self.command, stdin=subprocess.PIPE,
                                                       stdout=subprocess.PIPE, text=True))
            for p in self.processes:
                assert p.stdout is not None
                if p.stdout.readline().strip() != "ready":
                    raise RuntimeError("the scanning process failed")
        except BaseException:
            self._stop()
            raise
        return self

    def __exit__(self, kind: Any, *exc: Any) -> None:
        codes = self._stop()
        if kind is None and any(codes):
            raise RuntimeError("the scanning process failed")

    def _stop(self) -> List[int]:
        """Ends the processes (their input closed, killed if they do not
        stop) and returns their exit codes."""
        for p in self.processes:
            try:
                assert p.stdin is not None
                p.stdin.close()
            except OSError:  # a process that died: what was left unsent cannot go
                pass
        codes = []
        for p in self.processes:
            try:
                codes.append(p.wait(timeout=30))
            except subprocess.TimeoutExpired:
                p.kill()
                codes.append(p.wait())
        return codes

    def _run(self, count: int) -> None:
        running = self.processes[:count]
        for p in running:
            assert p.stdin is not None
            try:
                p.stdin.write("go\n")
                p.stdin.flush()
            except OSError:
                raise RuntimeError("the scanning process failed") from None
        times = []
        for p in running:
            assert p.stdout is not None
            line = p.stdout.readline().strip()
            if not line:
                raise RuntimeError("the scanning process failed")
            times.append(float(line))
        self.samples[count].append(max(times))

    def runs(self, prefix: str) -> Dict[str, Callable[[], Any]]:
        return {f"{prefix} host one (wall) s": lambda: self._run(1),
                f"{prefix} host two (wall) s": lambda: self._run(2)}

    def ratio(self) -> float:
        return two_vs_one(self.samples)


class FreshRuns:
    """A fresh process scanning the table on one thread, against one
    scanning it on two threads at once (start-up and imports left out)."""

    def __init__(self, plain: str, table: str) -> None:
        self.command = [sys.executable, "-c", FRESH_SCRIPT, plain, table]
        self.samples: Dict[int, List[float]] = {1: [], 2: []}

    def _run(self, threads: int) -> None:
        out = subprocess.run(self.command + [str(threads)], check=True, capture_output=True, text=True).stdout
        self.samples[threads].append(float(out.strip()))

    def runs(self) -> Dict[str, Callable[[], Any]]:
        return {"fresh process one thread (wall) s": lambda: self._run(1),
                "fresh process two threads (wall) s": lambda: self._run(2)}

    def ratio(self) -> float:
        return two_vs_one(self.samples)


def sdfkit_command() -> List[str]:
    return [sys.executable, "-m", "sdfkit"]


def timed(run: Callable[[], Any]) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def median_time(run: Callable[[], Any], repeat: int) -> float:
    run()  # warm-up
    samples = sorted(timed(run) for _ in range(repeat))
    return samples[len(samples) // 2]


def median_times(runs: Dict[str, Callable[[], Any]], repeat: int) -> Dict[str, float]:
    """The median time of each run, the runs taking turns (after one warm-up
    each), so that a change in machine load hits the cases a ratio compares
    alike."""
    for run in runs.values():
        run()
    samples: Dict[str, List[float]] = {name: [] for name in runs}
    for _ in range(repeat):
        for name, run in runs.items():
            samples[name].append(timed(run))
    return {name: sorted(times)[len(times) // 2] for name, times in samples.items()}


def prepare(data_dir: Path, plain: str, table: str, small: bytes) -> Dict[str, str]:
    """The Parquet file of the bulk table and the folder of small files (made once)."""
    import sdfkit
    from sdfkit.parquet import write_parquet

    parquet = data_dir / "bulk.parquet"
    if not parquet.is_file():
        with sdfkit.open(plain) as db:
            write_parquet(db, table, str(parquet))
    folder = data_dir / "small"
    if not folder.is_dir() or len(list(folder.glob("*.sdf"))) != SMALL_FILES:
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        for i in range(SMALL_FILES):
            (folder / f"part{i:03d}.sdf").write_bytes(small)
    return {"parquet": str(parquet), "small": str(folder)}


def run_columnar(plain: str, sqlite_path: str, table: str, rows: int, file_bytes: int, repeat: int,
                 data_dir: Path, small: bytes, log: Callable[[str], None]) -> Dict[str, Any]:
    import pyarrow as pa
    import pyarrow.parquet as pq

    import sdfkit
    from sdfkit import sqlite as S

    paths = prepare(data_dir, plain, table, small)
    out: Dict[str, Any] = {}
    work = data_dir / "work"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()

    log("columnar: scan, to_arrow, parquet ...")
    db = sdfkit.open(plain)

    def scan_all() -> Any:
        return pa.RecordBatchReader.from_stream(db.scan(table)).read_all()

    out["to_arrow s"] = median_time(lambda: sdfkit.to_arrow(db, table), repeat)
    out["parquet read_table s"] = median_time(lambda: pq.read_table(paths["parquet"], use_threads=False), repeat)
    pa_threads = pa.cpu_count()
    pa.set_cpu_count(1)
    try:
        out["parquet read_table 1 cpu s"] = median_time(
            lambda: pq.read_table(paths["parquet"], use_threads=False), repeat)
    finally:
        pa.set_cpu_count(pa_threads)

    log("columnar: threads ...")
    second = sdfkit.open(plain)

    def two_threads() -> None:
        threads = [threading.Thread(target=lambda d=d: pa.RecordBatchReader.from_stream(d.scan(table)).read_all())
                   for d in (db, second)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    with HostRuns(plain, table) as host:
        out.update(median_times({"scan s": scan_all, "two threads s": two_threads, **host.runs("threads")}, repeat))
    out["threads host two vs one"] = host.ratio()
    second.close()
    fresh = FreshRuns(plain, table)
    out.update(median_times(fresh.runs(), repeat))
    out["threads in a fresh process two vs one"] = fresh.ratio()

    log("columnar: query of one column ...")
    column = "big"

    def scan_column() -> Any:
        return pa.RecordBatchReader.from_stream(db.scan(table, [column])).read_all()

    def query_column() -> Any:
        _, result, _ = S.run_query(db, f'SELECT max("{column}") FROM "{table}"')
        return list(result)

    out.update(median_times({"scan one column s": scan_column, "query one column s": query_column}, repeat))
    db.close()

    log("columnar: CSV export against the sqlite3 shell ...")
    csv_out = work / "csv"

    def export_csv() -> None:
        subprocess.run(sdfkit_command() + ["export", plain, table, "-o", str(csv_out), "--force", "-q"],
                       check=True)

    def sqlite_csv() -> None:
        with open(work / "sqlite.csv", "wb") as f:
            subprocess.run(["sqlite3", "-csv", "-header", sqlite_path, f"SELECT * FROM {table}"], stdout=f,
                           check=True)

    csv_runs = {"export csv s": export_csv}
    if shutil.which("sqlite3"):
        csv_runs["sqlite3 shell csv s"] = sqlite_csv
    out.update(median_times(csv_runs, max(1, repeat // 2)))

    log("columnar: Parquet conversion memory ...")
    target = work / "parquet"
    command = [sys.executable, "-c", MEMORY_SCRIPT, "convert", plain, str(target), "-f", "parquet",
               "--force", "-q"]
    # Through a shell that forks the child, so it starts with a fresh peak.
    text = subprocess.run(["/bin/sh", "-c", '"$@"; :', "sh", *command], check=True, capture_output=True,
                          text=True).stdout
    memory = json.loads(text)
    out["parquet convert peak growth MB"] = (memory["peak"] - memory["baseline_rss"]) / 1e6
    out["file MB"] = file_bytes / 1e6

    log(f"columnar: --jobs on {SMALL_FILES} small files ...")
    for fmt in ("parquet", "sqlite"):
        runs: Dict[str, Callable[[], Any]] = {}
        for jobs in (1, 2):
            target = work / f"jobs{jobs}-{fmt}"

            def convert(jobs: int = jobs, target: Path = target, fmt: str = fmt) -> None:
                subprocess.run(sdfkit_command() + ["convert", paths["small"], str(target), "-f", fmt,
                                                   "--force", "-q", "--jobs", str(jobs)], check=True)

            runs[f"jobs {jobs} {fmt} s"] = convert
        with HostRuns(plain, table) as host:
            out.update(median_times({**runs, **host.runs(f"jobs {fmt}")}, repeat))
        out[f"jobs {fmt} host two vs one"] = host.ratio()
    shutil.rmtree(work, ignore_errors=True)

    out["scan rows/s"] = rows / out["scan s"]
    out["to_arrow rows/s"] = rows / out["to_arrow s"]
    out["parquet read_table rows/s"] = rows / out["parquet read_table 1 cpu s"]
    out["export csv rows/s"] = rows / out["export csv s"]
    if "sqlite3 shell csv s" in out:
        out["sqlite3 shell csv rows/s"] = rows / out["sqlite3 shell csv s"]
    return out


def ratios(c: Dict[str, Any]) -> Dict[str, float]:
    r = {
        "to_arrow_vs_parquet": c["parquet read_table 1 cpu s"] / c["to_arrow s"],
        "scan_vs_parquet": c["parquet read_table 1 cpu s"] / c["scan s"],
        "scan_m_rows_per_s": c["scan rows/s"] / 1e6,
        "two_threads_vs_one": 2 * c["scan s"] / c["two threads s"],
        "jobs2_vs_jobs1_parquet": c["jobs 1 parquet s"] / c["jobs 2 parquet s"],
        "jobs2_vs_jobs1_sqlite": c["jobs 1 sqlite s"] / c["jobs 2 sqlite s"],
        "query_column_vs_scan_column": c["query one column s"] / c["scan one column s"],
        "parquet_convert_peak_growth_mb": c["parquet convert peak growth MB"],
    }
    for case in ("threads", "jobs parquet", "jobs sqlite"):
        # Not a target: what the machine gave two processes beside the case.
        r[f"host_two_vs_one_{case.replace(' ', '_')}"] = c[f"{case} host two vs one"]
    # Not a target either: two threads against one in a program's first scans.
    r["two_threads_vs_one_fresh_process"] = c["threads in a fresh process two vs one"]
    if "sqlite3 shell csv s" in c:
        r["export_csv_vs_sqlite3_shell"] = c["sqlite3 shell csv s"] / c["export csv s"]
    return r


TARGETS = [
    ("to_arrow vs parquet read_table", "to_arrow_vs_parquet", ">=", 1.0),
    ("scan of every column (M rows/s)", "scan_m_rows_per_s", ">=", 3.0),
    ("export csv vs sqlite3 -csv", "export_csv_vs_sqlite3_shell", ">=", 1.0),
    ("parquet convert peak growth (MB)", "parquet_convert_peak_growth_mb", "<=", 100.0),
    ("two threads vs one", "two_threads_vs_one", ">=", 1.6),
    ("--jobs 2 vs --jobs 1, Parquet", "jobs2_vs_jobs1_parquet", ">=", 1.6),
    ("--jobs 2 vs --jobs 1, SQLite", "jobs2_vs_jobs1_sqlite", ">=", 1.6),
    ("query one column vs its scan", "query_column_vs_scan_column", "<=", 2.0),
]
