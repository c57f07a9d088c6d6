#!/usr/bin/env python3
"""sdfkit benchmark: the reader against a plain file read and against sqlite3.

    python bench/run.py [--rows N] [--repeat K] [--json OUT] [--data-dir DIR]

Generates its data with the test writer (tests/sdfwriter/, see
bench/fastwriter.py) into a temporary directory, or into --data-dir, where it
is kept and reused by later runs with the same parameters:

  plain.sdf   table Bulk (N rows: int, bigint, nvarchar of 0-40 characters,
              float, money, datetime, bit, uniqueidentifier, numeric(18,4),
              a few NULLs) and table Blobs (ntext and image values stored
              inline, chained, and chained through an index page)
  mode3.sdf   the same file encrypted with AES128_SHA256
  mode4.sdf   the same file encrypted with AES256_SHA512
  bench.sqlite the same rows in SQLite

and measures, K times each (interleaved, so drift hits every case alike),
reporting median and spread:

  open        SqlceDatabase(path) until it returns, against reading the whole
              file sequentially in 1 MiB chunks (f.read, a new bytes object per
              chunk; and f.readinto one reused buffer, the cheaper read)
  read/iter   read_table and a full iterate_table in rows/s, against sqlite3
              fetching the same rows as dicts (fetchall and a cursor loop)
  encrypted   the same reads on the encrypted files against the plain file
  lobs        reading every large value of Blobs (LazyLob.read)
  memory      peak RSS growth of iterate_table and read_table over the
              process's RSS after import and open, each in a fresh process
  aes         bench/aes_bench (built with cmake) against openssl speed
  columnar    the columnar scan and what is built on it, each against a peer
              on the same rows (see bench/columnar.py): scan/to_arrow vs
              pyarrow.parquet.read_table, CSV export vs the sqlite3 shell,
              Parquet conversion memory, two threads vs one, --jobs 2 vs 1 on
              200 small files, query of one column vs its scan

The results are printed as a table and, with --json, written as JSON.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

# numpy's OpenBLAS threads (numpy comes with pyarrow) spin on a core after
# start-up; nothing here uses them, and on two cores they would take a share
# of the threads and jobs measurements.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
sys.path.insert(0, str(BENCH_DIR))

import columnar  # noqa: E402
import fastwriter  # noqa: E402
from fastwriter import BULK_TABLE, LOB_TABLE  # noqa: E402

PASSWORD = "bench-password"
CHUNK = 1 << 20
FORMAT_VERSION = 1  # bump when the generated data changes

# (name, ratio key, comparison, bound)
TARGETS = [
    ("read_table vs sqlite3 fetchall", "read_table_vs_sqlite", ">=", 1.5),
    ("iterate_table vs sqlite3 cursor", "iterate_table_vs_sqlite", ">=", 1.5),
    ("read_table mode 3 vs plain", "read_table_mode3_vs_plain", ">=", 0.7),
    ("read_table mode 4 vs plain", "read_table_mode4_vs_plain", ">=", 0.7),
    ("iterate_table mode 3 vs plain", "iterate_table_mode3_vs_plain", ">=", 0.7),
    ("iterate_table mode 4 vs plain", "iterate_table_mode4_vs_plain", ">=", 0.7),
    ("open vs sequential read", "open_vs_read", "<=", 1.5),
    ("iterate_table RSS growth (MB)", "iterate_rss_growth_mb", "<", 50.0),
]


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def load() -> float:
    return os.getloadavg()[0]


# ---- data ----------------------------------------------------------------------------

def make_data(directory: Path, rows: int, lobs: int) -> Dict[str, Any]:
    directory.mkdir(parents=True, exist_ok=True)
    stamp = directory / "params.json"
    params = {"version": FORMAT_VERSION, "rows": rows, "lobs": lobs}
    if stamp.is_file():
        saved = json.loads(stamp.read_text())
        if saved.get("params") == params:
            log(f"reusing the data in {directory}")
            return saved["info"]
    from sdfwriter.crypto import encrypt_file

    log(f"writing {rows} rows and {lobs} large-value rows to {directory} ...")
    t0 = time.perf_counter()
    plain, info = fastwriter.build_database(rows, lobs, progress=log)
    (directory / "plain.sdf").write_bytes(plain)
    t1 = time.perf_counter()
    for mode in (3, 4):
        (directory / f"mode{mode}.sdf").write_bytes(encrypt_file(plain, PASSWORD, mode))
    t2 = time.perf_counter()
    fastwriter.write_sqlite(directory / "bench.sqlite", rows, lobs)
    t3 = time.perf_counter()
    info = dict(info, file_bytes=len(plain), write_seconds=round(t1 - t0, 2),
                encrypt_seconds=round(t2 - t1, 2), sqlite_seconds=round(t3 - t2, 2))
    log(f"  sdf {t1 - t0:.1f} s, encryption {t2 - t1:.1f} s, sqlite {t3 - t2:.1f} s")
    stamp.write_text(json.dumps({"params": params, "info": info}))
    return info


def check_data(directory: Path, rows: int) -> None:
    """The reader must read the generated files right, or nothing measured counts."""
    from _sdfkit import SqlceDatabase

    probes = sorted({0, 1, 2, 3, 7, 53, 97, 101, rows // 2, rows - 1} & set(range(rows)))
    for name, password in (("plain.sdf", None), ("mode3.sdf", PASSWORD), ("mode4.sdf", PASSWORD)):
        path = str(directory / name)
        db = SqlceDatabase(path, password) if password else SqlceDatabase(path)
        count = db.count(BULK_TABLE)
        if count != rows:
            raise SystemExit(f"{name}: {count} rows read, {rows} written")
        wanted = set(probes)
        for i, row in enumerate(db.iterate_table(BULK_TABLE)):
            if i in wanted and row != fastwriter.BulkRow(i).expected():
                raise SystemExit(f"{name}: row {i} reads {row!r}")
        db.close()


# ---- timing --------------------------------------------------------------------------

CLOCKS = {"wall": time.perf_counter, "cpu": time.process_time}
clock = time.perf_counter


class Case:
    def __init__(self, name: str, run: Callable[[], Any], units: Optional[float] = None, unit: str = "") -> None:
        self.name = name
        self.run = run
        self.units = units
        self.unit = unit
        self.samples: List[float] = []

    def once(self) -> None:
        gc.collect()
        start = clock()
        result = self.run()
        elapsed = clock() - start
        del result  # freed outside the timed part
        self.samples.append(elapsed)

    def stats(self) -> Dict[str, Any]:
        med = statistics.median(self.samples)
        out: Dict[str, Any] = {
            "median_s": med, "min_s": min(self.samples), "max_s": max(self.samples),
            "spread": (max(self.samples) - min(self.samples)) / med if med else 0.0,
            "samples_s": self.samples,
        }
        if self.units is not None:
            out["rate"] = self.units / med
            out["unit"] = self.unit
        return out


def sequential_read(path: str) -> int:
    total = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(CHUNK)
            if not chunk:
                return total
            total += len(chunk)


def sequential_readinto(path: str) -> int:
    """The same read into one reused buffer: no fresh memory per chunk."""
    buffer = bytearray(CHUNK)
    total = 0
    with open(path, "rb", buffering=0) as f:
        while True:
            n = f.readinto(buffer)
            if not n:
                return total
            total += n


def sdf_open(path: str, password: Optional[str]) -> Callable[[], Any]:
    from _sdfkit import SqlceDatabase

    def run() -> None:
        db = SqlceDatabase(path, password) if password else SqlceDatabase(path)
        db.close()
    return run


def dict_factory() -> Callable[[sqlite3.Cursor, tuple], Dict[str, Any]]:
    names: List[str] = []

    def factory(cursor: sqlite3.Cursor, row: tuple) -> Dict[str, Any]:
        if not names:
            names.extend(d[0] for d in cursor.description)
        return dict(zip(names, row))
    return factory


def sqlite_fetchall(path: str) -> Callable[[], Any]:
    def run() -> Any:
        conn = sqlite3.connect(path)
        conn.row_factory = dict_factory()
        rows = conn.execute(f"SELECT * FROM {BULK_TABLE}").fetchall()
        conn.close()
        return rows
    return run


def sqlite_iterate(path: str) -> Callable[[], Any]:
    def run() -> int:
        conn = sqlite3.connect(path)
        conn.row_factory = dict_factory()
        n = 0
        for _row in conn.execute(f"SELECT * FROM {BULK_TABLE}"):
            n += 1
        conn.close()
        return n
    return run


def sdf_reads(dbs: Dict[str, Any], key: str) -> Dict[str, Callable[[], Any]]:
    db = dbs[key]

    def read_table() -> Any:
        return db.read_table(BULK_TABLE)

    def iterate_table() -> int:
        n = 0
        for _row in db.iterate_table(BULK_TABLE):
            n += 1
        return n

    def read_lobs() -> int:
        total = 0
        for row in db.iterate_table(LOB_TABLE):
            total += len(row["note"].read()) + len(row["pic"].read())
        return total

    return {"read_table": read_table, "iterate_table": iterate_table, "read_lobs": read_lobs}


# ---- memory (fresh processes) ------------------------------------------------------------

MEMORY_SCRIPT = r"""
import json, os, resource, sys
from _sdfkit import SqlceDatabase
path, password, what, table = sys.argv[1:5]
db = SqlceDatabase(path, password) if password else SqlceDatabase(path)
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
def hwm():  # this process image's own peak RSS, for a cross-check
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0
base_rss, base_peak = rss(), peak()
if what == "iterate":
    n = 0
    for row in db.iterate_table(table):
        n += 1
else:
    rows = db.read_table(table)
    n = len(rows)
print(json.dumps({"rows": n, "baseline_rss": base_rss, "baseline_peak": base_peak, "peak": peak(),
                  "peak_hwm": hwm(), "end_rss": rss()}))
"""


def memory_run(path: str, password: Optional[str], what: str) -> Dict[str, Any]:
    # ru_maxrss survives exec: a child exec'd straight from this (large)
    # process would start with this process's peak. A shell that forks the
    # child (the trailing ":" keeps it from exec'ing it) hands it a clean count.
    command = [sys.executable, "-c", MEMORY_SCRIPT, path, password or "", what, BULK_TABLE]
    out = subprocess.run(["/bin/sh", "-c", '"$@"; :', "sh", *command],
                         check=True, capture_output=True, text=True).stdout
    result = json.loads(out)
    result["growth_mb"] = (result["peak"] - result["baseline_rss"]) / 1e6
    return result


# ---- AES ----------------------------------------------------------------------------

def aes_results(build_dir: Path) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    if (BENCH_DIR / "CMakeLists.txt").is_file() and shutil.which("cmake"):
        try:
            gen = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.run(["cmake", "-S", str(BENCH_DIR), "-B", str(build_dir), *gen,
                            "-DCMAKE_BUILD_TYPE=Release"], check=True, capture_output=True)
            subprocess.run(["cmake", "--build", str(build_dir), "--target", "aes_bench", "-j2"],
                           check=True, capture_output=True)
            text = subprocess.run([str(build_dir / "aes_bench"), "0.5"], check=True, capture_output=True,
                                  text=True).stdout
            out["aes_bench_output"] = text
            for line in text.splitlines():
                parts = line.split()
                # "aes-ni    AES-128   <key once> <key per page>"
                if len(parts) == 4 and parts[1].startswith("AES-"):
                    out[f"{parts[0]} {parts[1]} key once MB/s"] = float(parts[2])
                    out[f"{parts[0]} {parts[1]} key per page MB/s"] = float(parts[3])
                # "  mode 3:     1234 MB/s"
                if len(parts) == 4 and parts[0] == "mode" and parts[3] == "MB/s":
                    out[f"page cipher mode {parts[1].rstrip(':')} MB/s"] = float(parts[2])
        except (subprocess.CalledProcessError, OSError) as e:
            out["aes_bench_error"] = str(e)
    if shutil.which("openssl"):
        for cipher in ("aes-128-cbc", "aes-256-cbc"):
            try:
                text = subprocess.run(["openssl", "speed", "-evp", cipher, "-decrypt", "-seconds", "1",
                                       "-bytes", "4096"], check=True, capture_output=True, text=True).stdout
                for line in text.splitlines():
                    if line.upper().startswith(cipher.upper()):
                        out[f"openssl {cipher} MB/s"] = float(line.split()[-1].rstrip("k")) * 1000 / 1e6
            except (subprocess.CalledProcessError, OSError, ValueError) as e:
                out[f"openssl {cipher} error"] = str(e)
    return out


# ---- report --------------------------------------------------------------------------

def cpu_model() -> str:
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def git_commit() -> str:
    try:
        return subprocess.run(["git", "-C", str(REPO_DIR), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True).stdout.strip()
    except OSError:
        return "unknown"


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of the bulk table (default 1000000)")
    parser.add_argument("--repeat", type=int, default=5, help="repetitions of each measurement (default 5)")
    parser.add_argument("--json", type=Path, help="write the results to this JSON file")
    parser.add_argument("--lobs", type=int, default=120, help="rows of the large-value table (default 120)")
    parser.add_argument("--data-dir", type=Path, help="keep the generated data here and reuse it")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory measurements")
    parser.add_argument("--no-aes", action="store_true", help="skip the AES measurements")
    parser.add_argument("--no-columnar", action="store_true", help="skip the columnar measurements")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="wall",
                        help="wall time (default), or this process's CPU time, steadier on a busy machine")
    args = parser.parse_args(argv)
    global clock
    clock = CLOCKS[args.clock]

    tmp = None
    if args.data_dir is None:
        tmp = tempfile.TemporaryDirectory(prefix="sdfkit-bench-")
        data_dir = Path(tmp.name)
    else:
        data_dir = args.data_dir
    try:
        return run(args, data_dir)
    finally:
        if tmp is not None:
            tmp.cleanup()


def run(args: argparse.Namespace, data_dir: Path) -> int:
    from _sdfkit import SqlceDatabase

    load_start = load()
    info = make_data(data_dir, args.rows, args.lobs)
    check_data(data_dir, args.rows)
    n = args.rows
    lob_bytes = info["lob_stored_bytes"]
    file_mb = info["file_bytes"] / 1e6
    paths = {key: str(data_dir / f"{key}.sdf") for key in ("plain", "mode3", "mode4")}
    passwords = {"plain": None, "mode3": PASSWORD, "mode4": PASSWORD}
    sqlite_path = str(data_dir / "bench.sqlite")

    dbs = {key: SqlceDatabase(paths[key], passwords[key]) if passwords[key] else SqlceDatabase(paths[key])
           for key in paths}
    cases: List[Case] = [Case("sequential read", lambda: sequential_read(paths["plain"]), file_mb, "MB/s"),
                         Case("sequential readinto", lambda: sequential_readinto(paths["plain"]), file_mb, "MB/s")]
    for key in paths:
        cases.append(Case(f"open {key}", sdf_open(paths[key], passwords[key]), file_mb, "MB/s"))
    cases.append(Case("sqlite3 fetchall", sqlite_fetchall(sqlite_path), n, "rows/s"))
    cases.append(Case("sqlite3 cursor", sqlite_iterate(sqlite_path), n, "rows/s"))
    for key in paths:
        reads = sdf_reads(dbs, key)
        cases.append(Case(f"read_table {key}", reads["read_table"], n, "rows/s"))
        cases.append(Case(f"iterate_table {key}", reads["iterate_table"], n, "rows/s"))
        cases.append(Case(f"large values {key}", reads["read_lobs"], lob_bytes / 1e6, "MB/s"))

    for case in cases:  # warm-up: page cache, imports, first-use lookups
        case.run()
    for rep in range(args.repeat):
        log(f"repetition {rep + 1}/{args.repeat} (load {load():.2f})")
        for case in cases:
            case.once()
    for db in dbs.values():
        db.close()

    results: Dict[str, Any] = {c.name: c.stats() for c in cases}
    memory: Dict[str, Any] = {}
    if not args.no_memory:
        log("memory ...")
        memory["iterate_table plain"] = memory_run(paths["plain"], None, "iterate")
        memory["iterate_table mode3"] = memory_run(paths["mode3"], PASSWORD, "iterate")
        memory["read_table plain"] = memory_run(paths["plain"], None, "read")
    aes: Dict[str, Any] = {}
    if not args.no_aes:
        log("aes ...")
        aes = aes_results(REPO_DIR / "build" / "bench-aes")

    def rate(name: str) -> float:
        return results[name]["rate"]

    ratios = {
        "open_vs_read": results["open plain"]["median_s"] / results["sequential read"]["median_s"],
        "open_vs_readinto": results["open plain"]["median_s"] / results["sequential readinto"]["median_s"],
        "open_mode3_vs_read": results["open mode3"]["median_s"] / results["sequential read"]["median_s"],
        "open_mode4_vs_read": results["open mode4"]["median_s"] / results["sequential read"]["median_s"],
        "read_table_vs_sqlite": rate("read_table plain") / rate("sqlite3 fetchall"),
        "iterate_table_vs_sqlite": rate("iterate_table plain") / rate("sqlite3 cursor"),
        "large_values_mode3_vs_plain": rate("large values mode3") / rate("large values plain"),
        "large_values_mode4_vs_plain": rate("large values mode4") / rate("large values plain"),
    }
    for mode in ("mode3", "mode4"):
        for what in ("read_table", "iterate_table"):
            ratios[f"{what}_{mode}_vs_plain"] = rate(f"{what} {mode}") / rate(f"{what} plain")
    if "iterate_table plain" in memory:
        ratios["iterate_rss_growth_mb"] = memory["iterate_table plain"]["growth_mb"]
    for bits in ("128", "256"):
        ours = aes.get(f"aes-ni AES-{bits} key per page MB/s") or aes.get(f"portable AES-{bits} key per page MB/s")
        theirs = aes.get(f"openssl aes-{bits}-cbc MB/s")
        if ours and theirs:
            ratios[f"aes{bits}_per_page_vs_openssl"] = ours / theirs

    columnar_results: Dict[str, Any] = {}
    if not args.no_columnar:
        small, _ = fastwriter.build_database(columnar.SMALL_ROWS, 0)
        columnar_results = columnar.run_columnar(paths["plain"], sqlite_path, BULK_TABLE, n, info["file_bytes"],
                                                 args.repeat, data_dir, small, log)
        ratios.update(columnar.ratios(columnar_results))

    load_end = load()
    report: Dict[str, Any] = {
        "machine": {"cpu": cpu_model(), "cores": os.cpu_count(), "python": platform.python_version(),
                    "load_start": load_start, "load_end": load_end},
        "commit": git_commit(),
        "params": {"rows": n, "repeat": args.repeat, "lobs": args.lobs, "clock": args.clock},
        "data": info,
        "results": results,
        "memory": memory,
        "aes": {k: v for k, v in aes.items() if k != "aes_bench_output"},
        "columnar": columnar_results,
        "ratios": ratios,
    }

    print(f"\nsdfkit benchmark: {n} rows, {args.repeat} repetitions ({args.clock} clock), file {file_mb:.1f} MB, "
          f"large values {lob_bytes / 1e6:.1f} MB")
    print(f"CPU {report['machine']['cpu']}, load average {load_start:.2f} at start, {load_end:.2f} at end, "
          f"commit {report['commit']}\n")
    print(f"{'case':<26} {'median':>10} {'spread':>8} {'rate':>14}")
    for case in cases:
        s = results[case.name]
        shown = f"{s['rate'] / 1e6:.3f} M{case.unit}" if case.unit == "rows/s" else f"{s['rate']:.1f} {case.unit}"
        print(f"{case.name:<26} {s['median_s'] * 1000:>8.1f}ms {s['spread'] * 100:>7.1f}% {shown:>16}")
    if memory:
        print()
        for name, m in memory.items():
            print(f"memory {name:<20} baseline {m['baseline_rss'] / 1e6:7.1f} MB  peak {m['peak'] / 1e6:8.1f} MB"
                  f"  growth {m['growth_mb']:8.1f} MB")
    if aes:
        print()
        for k, v in aes.items():
            if k != "aes_bench_output":
                print(f"aes {k:<40} {v}")
    if columnar_results:
        print()
        for k, v in columnar_results.items():
            shown = f"{v / 1e6:.3f} M" if k.endswith("rows/s") else f"{v:.3f}"
            print(f"columnar {k:<34} {shown:>12}")
    print("\nratios")
    for k, v in ratios.items():
        print(f"  {k:<34} {v:8.3f}")
    print("\ntargets")
    met_all = True
    for label, key, op, bound in TARGETS + columnar.TARGETS:
        if key not in ratios:
            continue
        v = ratios[key]
        ok = v >= bound if op == ">=" else v <= bound if op == "<=" else v < bound
        met_all &= ok
        print(f"  {'met ' if ok else 'MISS'} {label:<34} {v:8.3f} (target {op} {bound})")
    report["targets_met"] = met_all
    if args.json:
        args.json.write_text(json.dumps(report, indent=2))
        print(f"\nJSON written to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
