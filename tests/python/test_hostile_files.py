"""Damaged and hostile files: whatever the bytes, reading never crashes,
hangs or fails with anything but the documented errors.

A few files made by the test writer are corrupted in many deterministic ways
(truncated to whole pages, header fields, slot entries, catalog rows, row
bodies, large-value pointers and continuation links rewritten, links made to
loop) and every variant is read completely in a child process: list_tables,
table_schema, read_table, iterate_table and count, every large value read
whole and chunk by chunk. Damaged content is skipped quietly; only opening may
fail, with RuntimeError, ValueError (InvalidPasswordError and
UnsupportedEncryptionModeError among its subclasses) or IndexError. A signal,
a timeout, MemoryError or any other exception fails the test, and so does a
walk whose rows disagree with read_table or count().
"""

from __future__ import annotations

import datetime as dt
import decimal
import json
import random
import struct
import subprocess
import sys
import uuid
from pathlib import Path
from typing import Dict, Iterator, List, Tuple

from sdfwriter import crypto, rows
from sdfwriter.database import Column, DatabaseBuilder
from sdfwriter.pages import PAGE_SIZE

PASSWORD = "hostile"
ALLOWED = {"RuntimeError", "ValueError", "InvalidPasswordError", "UnsupportedEncryptionModeError", "IndexError",
           "UnicodeDecodeError"}

# Reads each file named on stdin completely; prints one JSON line per file.
# "begin" is printed before each file so a crash names the file that caused it.
CHILD = r"""
import json, sys, _sdfkit

def read_all(path, password):
    db = _sdfkit.SqlceDatabase(path, password) if password else _sdfkit.SqlceDatabase(path)
    db.get_encryption_mode()
    seen = 0
    for name in db.list_tables():
        [(c.name, c.ordinal, c.type_name, c.declared_size, c.precision, c.scale) for c in db.table_schema(name)]
        table = db.read_table(name)
        walked = list(db.iterate_table(name))
        if len(walked) != len(table) or db.count(name) != len(table):
            return "rows disagree in " + repr(name)
        for a, b in zip(table, walked):
            if list(a) != list(b):
                return "columns disagree in " + repr(name)
            for value in a.values():
                if isinstance(value, _sdfkit.LazyLob):
                    whole = value.read()
                    chunks = value.read_chunks()
                    joined = b"".join(chunks)
                    if isinstance(whole, bytes) and whole != joined:
                        return "large value chunks disagree in " + repr(name)
        seen += len(table)
    try:
        db.read_table("\u0000 no such table")
        return "unknown table read"
    except IndexError:
        pass
    return seen

for line in sys.stdin:
    path, password = json.loads(line)
    print(json.dumps({"begin": path}), flush=True)
    try:
        outcome = read_all(path, password)
        result = {"path": path, "rows": outcome} if isinstance(outcome, int) else {"path": path, "wrong": outcome}
    except Exception as e:
        result = {"path": path, "error": type(e).__name__, "message": str(e)[:200]}
    print(json.dumps(result), flush=True)
"""


# ---- base files ----------------------------------------------------------------------------

def build_base(engine: bool) -> DatabaseBuilder:
    db = DatabaseBuilder(engine=engine, stale_copies=engine)
    orders = db.add_table("Orders", [
        Column("id", "int"), Column("name", "nvarchar", size=100), Column("amount", "numeric", precision=18, scale=4),
        Column("paid", "bit"), Column("when", "datetime"), Column("price", "money"), Column("key", "uniqueidentifier"),
        Column("blob", "varbinary", size=400), Column("ratio", "float"), Column("small", "smallint"),
    ])
    for i in range(6):
        orders.add_row({"id": i, "name": f"order {i} ü", "amount": decimal.Decimal(i) / 7, "paid": i % 2 == 0,
                        "when": dt.datetime(2020, 1, 1 + i, 12, 30), "price": decimal.Decimal("1.25") * i,
                        "key": uuid.UUID(int=i + 1), "blob": bytes([i]) * (30 * i), "ratio": i / 3, "small": -i})
    big = rows.encode_row(orders, {"id": 99, "name": "split" * 50, "blob": bytes(range(200)) * 2}, db)
    orders.add_raw_row(big, fragment_sizes=[len(big) - 700, 400, 300])
    docs = db.add_table("Docs", [Column("id", "int"), Column("note", "ntext"), Column("pic", "image")])
    docs.add_row({"id": 1, "note": "short note", "pic": b"\x00\x01"})
    docs.add_row({"id": 2, "note": rows.Text("long ü " * 400, one_byte=False), "pic": bytes(range(256)) * 40})
    docs.add_row({"id": 3})
    return db


def base_files() -> Dict[str, Tuple[bytes, str]]:
    plain = build_base(False).build().to_bytes()
    engine = build_base(True).build().to_bytes()
    return {
        "plain": (plain, ""),
        "engine": (engine, ""),
        "mode3": (crypto.encrypt_file(plain, PASSWORD, 3), PASSWORD),
        "mode2": (crypto.encrypt_file(engine, PASSWORD, 2), PASSWORD),
    }


# ---- corruptions ---------------------------------------------------------------------------

def pages_of(image: bytes) -> int:
    return len(image) // PAGE_SIZE


def u32(image, at: int) -> int:
    return struct.unpack_from("<I", image, at)[0]


def slots(image: bytes, page: int) -> Iterator[Tuple[int, int]]:
    """(slot index, byte position of its entry) of every slot of a page."""
    base = page * PAGE_SIZE
    for j in range(min(u32(image, base + 20) & 0xFFF, 1017)):
        yield j, base + PAGE_SIZE - 4 - 4 * j


def records(image: bytes, page: int) -> Iterator[Tuple[int, int, int]]:
    """(slot, record start, record size) of every well-formed record of a page."""
    for j, at in slots(image, page):
        entry = u32(image, at)
        size, offset = (entry >> 12) & 0xFFF, entry & 0xFFF
        if not entry & (1 << 24) and size > 4 and 28 + offset + size - 4 <= PAGE_SIZE:
            yield j, page * PAGE_SIZE + 24 + offset, size


def with_bytes(image: bytes, edits: List[Tuple[int, bytes]]) -> bytes:
    out = bytearray(image)
    for at, data in edits:
        out[at:at + len(data)] = data
    return bytes(out)


Edit = List[Tuple[int, bytes]]


def header_candidates(image: bytes) -> List[Tuple[str, Edit]]:
    """Page header fields of every page set to telling values."""
    found = []
    for p in range(pages_of(image)):
        base = p * PAGE_SIZE
        for name, at, data in (("type", 6, b"\x90"), ("type", 6, b"\x40"), ("owner", 16, b"\x03"),
                               ("owner", 16, b"\xff"), ("lid", 4, b"\xff\xff"), ("slot count", 20, b"\xff\x0f"),
                               ("slot count", 20, b"\x00\x00"), ("map root", 0x2C, struct.pack("<I", p)),
                               ("map count", 4088, b"\xff\xff\x00\x00"), ("counter", 8, b"\xff\xff\xff\xff")):
            found.append((f"page {p} {name} {data.hex()}", [(base + at, data)]))
    return found


def candidates(image: bytes) -> Dict[str, List[Tuple[str, Edit]]]:
    """Every corruption of one plain image this test knows, by kind: (name,
    byte edits)."""
    n = pages_of(image)
    rng = random.Random(1234)
    kinds: Dict[str, List[Tuple[str, Edit]]] = {k: [] for k in ("slot", "link", "body", "length", "ids")}
    kinds["header"] = header_candidates(image)

    for p in range(n):
        base = p * PAGE_SIZE
        lid_word = struct.pack("<Q", (u32(image, base + 4) & 0xFFFFF) * 0x10000100001)
        for name, data in (("zero", bytes(64)), ("ended", b"\xff" * 8), ("naming itself", lid_word)):
            kinds["ids"].append((f"page {p} id list {name}", [(base + 16, data)]))

    def link_to(page: int, slot: int) -> bytes:
        return struct.pack("<I", ((page + 1022) << 12) | slot)

    for p in range(1, n):
        for j, at in slots(image, p):
            entry = u32(image, at)
            for name, value in (("free", entry | 1 << 24), ("row start", entry | 1 << 25),
                                ("not row start", entry & ~(1 << 25)), ("offset end", entry | 0xFFF),
                                ("size max", entry | 0xFFF000), ("size 4", (entry & ~0xFFF000) | 4 << 12),
                                ("random", rng.getrandbits(32))):
                kinds["slot"].append((f"page {p} slot {j} {name}", [(at, struct.pack("<I", value))]))
        for j, start, size in records(image, p):
            for name, link in (("linking to itself", link_to(p, j)), ("linking past the end", link_to(n + 5, 0)),
                               ("linking to page 0", link_to(0, 0)), ("largest link", b"\xff\xff\xff\xff"),
                               ("linking to the next slot", link_to(p, j + 1))):
                kinds["link"].append((f"page {p} slot {j} {name}", [(start, link)]))
            body, length = start + 4, size - 4
            # Row headers, bitmaps, fixed fields, entry arrays and catalog
            # text offsets lie in the first 100 bytes of a body.
            for offset in [o for o in (0, 4, 5, 6, 9, 11, 12, 21, 27, 41, 43, 45, 69, 70, 71, 72, 73, 89)
                           if o < length] + [rng.randrange(length) for _ in range(3)]:
                for byte in (b"\xff", b"\x00", b"\x80"):
                    kinds["body"].append((f"page {p} slot {j} body byte {offset} = {byte.hex()}",
                                          [(body + offset, byte)]))
            # Large-value pointers start with a length word.
            for offset in range(0, min(length - 3, 600), 2):
                for value in (0xFFFFFFFF, 379441, 6230161, 249):
                    kinds["length"].append((f"page {p} slot {j} word at {offset} = {value}",
                                            [(body + offset, struct.pack("<I", value))]))
    return kinds


# How many corruptions of each kind one base file gets (a fixed sample).
SAMPLE = {"header": 40, "slot": 70, "link": 60, "body": 90, "length": 50, "ids": 20}


def variants(image: bytes, encrypted: bool) -> Iterator[Tuple[str, bytes]]:
    """The corruptions of one stored image, named by what they do. Encrypted
    images are truncated and corrupted as stored: the clear header bytes and
    a few bytes of ciphertext."""
    n = pages_of(image)
    rng = random.Random(99)
    for k in range(n):
        yield f"truncated to {k} pages", image[:k * PAGE_SIZE]
    yield "one byte short", image[:-1]
    if encrypted:
        kinds = {"header": header_candidates(image)}
        kinds["cipher"] = [(f"page {p} byte {at} flipped", [(p * PAGE_SIZE + at, b"\x5a")])
                           for p in range(n) for at in (16, 100, 2000, 4095)]
        sample = {"header": 30, "cipher": 30}
    else:
        kinds, sample = candidates(image), SAMPLE
    for kind, found in kinds.items():
        for name, edits in rng.sample(found, min(sample[kind], len(found))):
            yield name, with_bytes(image, edits)


def all_variants() -> Iterator[Tuple[str, bytes, str]]:
    for base, (image, password) in base_files().items():
        yield f"{base}: unchanged", image, password
        for name, data in variants(image, bool(password)):
            yield f"{base}: {name}", data, password


# ---- running -------------------------------------------------------------------------------

def run_child(jobs: List[Tuple[str, str]], timeout: float) -> Tuple[int, List[dict], str]:
    lines = "".join(json.dumps([path, password]) + "\n" for path, password in jobs)
    done = subprocess.run([sys.executable, "-c", CHILD], input=lines, capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, [json.loads(line) for line in done.stdout.splitlines() if line], done.stderr


def test_hostile_variants_read_quietly(tmp_path: Path) -> None:
    names: Dict[str, str] = {}
    jobs: List[Tuple[str, str]] = []
    for i, (name, data, password) in enumerate(all_variants()):
        path = tmp_path / f"{i}.sdf"
        path.write_bytes(data)
        names[str(path)] = name
        jobs.append((str(path), password))

    code, results, stderr = run_child(jobs, timeout=240)
    begun = [r["begin"] for r in results if "begin" in r]
    assert code == 0, f"child died ({code}) reading {names.get(begun[-1]) if begun else '?'}: {stderr[-2000:]}"
    finished = {r["path"]: r for r in results if "path" in r}
    assert len(finished) == len(jobs)

    bad = []
    opened = 0
    for path, r in finished.items():
        if "wrong" in r:
            bad.append(f"{names[path]}: {r['wrong']}")
        elif "error" in r:
            if r["error"] not in ALLOWED:
                bad.append(f"{names[path]}: {r['error']}: {r['message']}")
        else:
            opened += 1
    assert not bad, "\n".join(bad[:30])
    # Damage is skipped, not reported: nearly every variant opens and reads.
    assert opened > 0.9 * len(jobs)


def test_unchanged_files_read_fully(tmp_path: Path) -> None:
    """The base files themselves read completely, so the variants above start
    from files the reader understands."""
    jobs = []
    for name, (image, password) in base_files().items():
        path = tmp_path / f"{name}.sdf"
        path.write_bytes(image)
        jobs.append((str(path), password))
    code, results, stderr = run_child(jobs, timeout=60)
    assert code == 0, stderr
    for r in results:
        if "path" in r:
            assert r.get("rows") == 7 + 3, r  # Orders 7 rows (one in fragments), Docs 3


# Links of the row stored in fragments (Orders id 99) made to end the row, or
# to lead where no record is. The row still reads, shorter, and still counts
# as a row; the fragments after the cut are read by no row. The engine file
# keeps stale copies of the row's pages, which nothing reads: a cut there
# changes nothing and is no damage.
CUT_LINKS = (("zeroed", 0), ("just below the continuation range", 0x3FEFFF), ("linking to page 0", (1022 << 12)))


def test_cut_links_leave_fragments_that_check_reports(tmp_path: Path) -> None:
    import sdfkit

    def orders(path: Path) -> list:
        with sdfkit.open(path) as db:
            return list(db.iterate_table("Orders"))

    for base in ("plain", "engine"):
        image, _ = base_files()[base]
        whole = orders(_written(tmp_path / f"{base}.sdf", image))
        assert sdfkit.check(tmp_path / f"{base}.sdf").ok
        data_pages = [p for p in range(1, pages_of(image)) if image[p * PAGE_SIZE + 6] & 0xF0 == 0x40]
        linked = [(p, j, start) for p in data_pages for j, start, _ in records(image, p)
                  if u32(image, start) >= 0x3FF000]
        cut_rows = 0
        for p, j, start in linked:
            for name, link in CUT_LINKS:
                path = _written(tmp_path / "cut.sdf", with_bytes(image, [(start, struct.pack("<I", link))]))
                problems = sdfkit.check(path).problems
                if orders(path) == whole:
                    assert not problems, (base, p, j, name, [str(x) for x in problems])
                    continue
                cut_rows += 1
                lost = [x for x in problems if "no row's chain reaches" in x.message]
                assert lost and all(x.kind == "broken_chain" and x.table == "Orders" for x in lost), \
                    (base, p, j, name, [str(x) for x in problems])
        assert cut_rows == 2 * len(CUT_LINKS), base  # the row's start and its second fragment, each cut


def _written(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path
