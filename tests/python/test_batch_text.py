"""Record batches written as CSV lines and JSON objects natively: byte for
byte what the row writers make of the same values, or None where Arrow's
kernels write them."""

import datetime as dt
import io
import random
import struct
from decimal import Decimal

import pytest

import _sdfkit
from sdfkit import values as V
from sdfkit.export import CsvWriter, json_line

pa = pytest.importorskip("pyarrow")

from test_arrow_text import CASES, case_values  # noqa: E402

OPTIONS = [("", False), ("NULL", False), (r"\N", True), ("x", True), ("0", False)]


def row_lines(columns, null, excel):
    """What the row writer makes of the columns' Python values."""
    out = io.StringIO(newline="")
    writer = CsvWriter(out, null, excel)
    for row in zip(*columns):
        writer.write_row([V.to_text(v) for v in row])
    return out.getvalue().encode("utf-8")


def row_objects(names, columns, end="}\n"):
    """What the JSON row writer makes of the columns' Python values."""
    lines = [json_line(dict(zip(names, [V.to_json(v) for v in row])))[:-1] + end for row in zip(*columns)]
    return "".join(lines).encode("utf-8")


def prefixes(names):
    return [("{" if i == 0 else ", ") + json_line(name) + ": " for i, name in enumerate(names)]


@pytest.mark.parametrize("sliced", [False, True], ids=["whole", "sliced"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_lines_equal_the_row_writers(case, sliced):
    array, values = case_values(case, sliced)
    # A second column puts separators between fields; the struct starts inside
    # its children when the batch is a slice of a longer one.
    numbers = list(range(len(values)))
    batch = pa.RecordBatch.from_arrays([array, pa.array(numbers, pa.int16())], names=["v", "n"])
    for null, excel in OPTIONS:
        assert _sdfkit.csv_lines(batch, null, excel) == row_lines([values, numbers], null, excel), (null, excel)
    assert _sdfkit.json_lines(batch, prefixes(["v", "n"]), "}\n") == row_objects(["v", "n"], [values, numbers])
    assert _sdfkit.json_lines(batch, prefixes(["v", "n"]), "},\n") == \
        row_objects(["v", "n"], [values, numbers], "},\n")
    longer = pa.RecordBatch.from_arrays([pa.concat_arrays([array, array])], names=["v"]).slice(len(values) - 1, 2)
    wrapped = values[-1:] + values[:1]
    assert _sdfkit.csv_lines(longer, "", False) == row_lines([wrapped], "", False)
    assert _sdfkit.json_lines(longer, prefixes(["v"]), "}\n") == row_objects(["v"], [wrapped])


def test_json_strings_escape_what_json_dumps_escapes():
    texts = ["".join(map(chr, range(0x20))), 'q"b\\s', "\x7f\u2028é漢字", "\U0001f600", ""]
    batch = pa.RecordBatch.from_arrays([pa.array(texts), pa.array([t.encode() for t in texts])], names=["t", "b"])
    assert _sdfkit.json_lines(batch, prefixes(["t", "b"]), "}\n") == \
        row_objects(["t", "b"], [texts, [t.encode() for t in texts]])


def test_floats_of_every_magnitude_are_pythons_repr():
    rng = random.Random(11)
    doubles = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(20000)]
    doubles += [rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30) for _ in range(5000)]
    singles = [struct.unpack("<f", rng.getrandbits(32).to_bytes(4, "little"))[0] for _ in range(20000)]
    batch = pa.RecordBatch.from_arrays([pa.array(doubles[:20000], pa.float64()), pa.array(singles, pa.float32())],
                                       names=["d", "s"])
    want = [(V.to_text(d), V.to_text(V.single_to_float(s))) for d, s in zip(doubles, singles)]
    got = [tuple(line.split(",")) for line in _sdfkit.csv_lines(batch, "", False).decode().split("\r\n")[:-1]]
    assert got == want
    tail = pa.RecordBatch.from_arrays([pa.array(doubles[20000:], pa.float64())], names=["d"])
    assert _sdfkit.csv_lines(tail, "", False).decode().split("\r\n")[:-1] == [repr(d) for d in doubles[20000:]]


def test_singles_at_powers_of_two_read_alike_by_rows_and_batches():
    # Above a power of two the singles lie twice as far apart as below it: a
    # shorter decimal on the wide side can name it (2**-96: 1.2621775e-29).
    singles = [2.0 ** k for k in range(-149, 128)]
    batch = pa.RecordBatch.from_arrays([pa.array(singles, pa.float32())], names=["s"])
    want = [V.to_text(V.single_to_float(s)) for s in singles]
    assert _sdfkit.csv_lines(batch, "", False).decode().split("\r\n")[:-1] == want
    assert "1.2621775e-29" in want


def test_decimals_keep_every_place_at_every_scale():
    rng = random.Random(5)
    for scale in (0, 1, 4, 6, 7, 18, 37, 38):
        unscaled = [rng.randint(-(10 ** 38) + 1, 10 ** 38 - 1) >> rng.randint(0, 120) for _ in range(300)]
        values = [Decimal(f"{u}E-{scale}") for u in unscaled] + [None]  # exact: no context rounds it
        batch = pa.RecordBatch.from_arrays([pa.array(values, pa.decimal128(38, scale))], names=["v"])
        assert _sdfkit.csv_lines(batch, "", False) == row_lines([values], "", False), scale


@pytest.mark.parametrize("array", [
    pa.array([dt.date(2024, 1, 1)]),                                   # a date: the scan gives none
    pa.array([1], pa.timestamp("ms", tz="UTC")),                       # a time zone
    pa.array([[1, 2]]),                                                # a list
    pa.array(["a"]).dictionary_encode(),
    pa.array([-30_610_310_400_000 - 86_400_000], pa.timestamp("ms")),  # 0999-12-31: outside four digits
    pa.array([253_402_300_800_000], pa.timestamp("ms")),               # 10000-01-01
], ids=["date", "zoned", "list", "dictionary", "year 999", "year 10000"])
def test_what_is_written_elsewhere_is_declined(array):
    batch = pa.RecordBatch.from_arrays([pa.array([7], pa.int32()), array], names=["n", "v"])
    assert _sdfkit.csv_lines(batch, "", False) is None
    assert _sdfkit.json_lines(batch, prefixes(["n", "v"]), "}\n") is None


def test_a_batch_without_rows_has_no_lines():
    batch = pa.RecordBatch.from_arrays([pa.array([], pa.string()), pa.array([], pa.float64())], names=["a", "b"])
    assert _sdfkit.csv_lines(batch, "", False) == b""
    assert _sdfkit.json_lines(batch, prefixes(["a", "b"]), "}\n") == b""


BATCH = pa.record_batch([pa.array([1])], names=["a"])


@pytest.mark.parametrize("call, error", [
    (lambda: _sdfkit.csv_lines("/secret/path.sdf", "", False), TypeError),
    (lambda: _sdfkit.csv_lines(BATCH, b"/secret/path.sdf", False), TypeError),
    (lambda: _sdfkit.csv_lines(BATCH, "", "/secret/path.sdf"), TypeError),
    (lambda: _sdfkit.csv_lines("/secret/path.sdf"), TypeError),
    (lambda: _sdfkit.csv_lines(BATCH, "", False, "/secret/path.sdf"), TypeError),
    (lambda: _sdfkit.json_lines("/secret/path.sdf", ["{"], "}"), TypeError),
    (lambda: _sdfkit.json_lines(BATCH, "/secret/path.sdf", "}"), TypeError),
    (lambda: _sdfkit.json_lines(BATCH, [b"/secret/path.sdf"], "}"), TypeError),
    (lambda: _sdfkit.json_lines(BATCH, ["{"], b"/secret/path.sdf"), TypeError),
    (lambda: _sdfkit.json_lines(BATCH, ["{", "/secret/path.sdf"], "}"), ValueError),
    (lambda: _sdfkit.csv_lines(BATCH, "\udcff/secret/path.sdf", False), ValueError),
    (lambda: _sdfkit.json_lines(BATCH, ["\ud800/secret/path.sdf"], "}"), ValueError),
], ids=["csv not a batch", "null not text", "excel not bool", "too few", "too many", "json not a batch",
        "prefixes not a list", "prefix not text", "end not text", "a prefix too many", "null not UTF-8",
        "prefix not UTF-8"])
def test_bad_arguments_are_errors_that_do_not_echo_them(call, error):
    with pytest.raises(error) as caught:
        call()
    assert "secret" not in str(caught.value)
