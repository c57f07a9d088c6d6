"""The column-at-a-time forms equal the per-value forms of sdfkit.values."""

import datetime as dt
import json
import math
import uuid
from decimal import Decimal

import pytest

pa = pytest.importorskip("pyarrow")

from sdfkit import arrow_text as T  # noqa: E402
from sdfkit import values as V  # noqa: E402

GUID = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")

# (Arrow type, values): edge values of each type the scan gives.
CASES = {
    "float64": (pa.float64(), [0.1, 1.0, 1e16, 1e15, 1e-5, 1e-4, -0.0, None, 5e-324, 1.7976931348623157e308,
                               -2.5e300, 123456789.123, float("nan"), float("inf"), float("-inf")]),
    "float64 notation": (pa.float64(), [1.5, 100.0, -7.0, 1e15, 9999999999999998.0, 123.456, 2.5e-05, 0.3,
                                        1 / 3, 2 / 3 * 1e10, 0.0001, 0.00009999, -1e-4, 1e16, 1e22, 1e-7, 0.0,
                                        None, 4.35, 1e100, 2.2250738585072014e-308]),
    "float32": (pa.float32(), [0.45, 1.0, 3.4e38, 1e-45, None, -0.0, 16777217.0, 0.1, float("nan"),
                               float("-inf")]),
    "money": (pa.decimal128(19, 4), [Decimal("922337203685477.5807"), Decimal("-922337203685477.5808"),
                                     None, Decimal("0.0000"), Decimal("-0.0001"), Decimal("1234.5678")]),
    "numeric wide scale": (pa.decimal128(38, 10), [Decimal("0E-10"), Decimal("1.234E-7"), None,
                                                   Decimal("-12.5000000000")]),
    "numeric no scale": (pa.decimal128(5, 0), [Decimal("0"), Decimal("-99999"), None]),
    "timestamp ms": (pa.timestamp("ms"), [dt.datetime(2024, 5, 1, 13, 45, 0, 250000), None,
                                          dt.datetime(1753, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 997000)]),
    "timestamp us": (pa.timestamp("us"), [dt.datetime(2024, 5, 1, 13, 45, 0, 250300), None,
                                          dt.datetime(2024, 5, 1, 13, 45, 0, 250000), dt.datetime(1753, 1, 1)]),
    "uuid": (pa.uuid(), [GUID, None, uuid.UUID(int=0), uuid.UUID(int=(1 << 128) - 1)]),
    "binary": (pa.binary(), [b"\x00\x01", None, b"", bytes(range(256)), b"\xff"]),
    "large binary": (pa.large_binary(), [b"\xde\xad", b"", None, b"\x00" * 3]),
    "fixed binary": (pa.binary(4), [b"\x00\x01\x02\x03", None, b"\xff\xff\xff\xff"]),
    "string": (pa.string(), ["plain", "", None, 'a,"b"', "x\ny\r", "nul\x00end", "tab\t", "é漢字",
                             "back\\slash", "\x1f\x7f", "\u2028"]),
    "large string": (pa.large_string(), ["", None, "Line, of notes\n" * 3, 'q"']),
    "ints": (pa.int64(), [-(2 ** 63), 2 ** 63 - 1, None, 0]),
    "tinyint": (pa.uint8(), [0, 255, None]),
    "bool": (pa.bool_(), [True, False, None]),
}


def _array(arrow_type, values, sliced):
    if isinstance(arrow_type, pa.ExtensionType):
        storage = pa.array([None if v is None else v.bytes for v in values], arrow_type.storage_type)
        array = pa.ExtensionArray.from_storage(arrow_type, storage)
    else:
        array = pa.array(values, arrow_type)
    # A slice starts inside the buffers: offsets and validity bits are shifted.
    return (array.slice(1), values[1:]) if sliced else (array, values)


def _python(arrow_type, value):
    if value is None:
        return None
    if pa.types.is_float32(arrow_type):
        return V.single_to_float(pa.scalar(value, pa.float32()).as_py())
    if isinstance(arrow_type, pa.ExtensionType):
        return value
    return pa.scalar(value, arrow_type).as_py()


def case_values(case, sliced):
    """A case's array (a slice of it when ``sliced``) and its values as the row reader gives them."""
    arrow_type, raw = CASES[case]
    array, raw = _array(arrow_type, raw, sliced)
    return array, [_python(arrow_type, v) for v in raw]


@pytest.mark.parametrize("sliced", [False, True], ids=["whole", "sliced"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_column_forms_equal_the_value_forms(case, sliced):
    array, values = case_values(case, sliced)

    assert T.text_array(array).to_pylist() == [V.to_text(v) for v in values]
    assert T.json_array(array).to_pylist() == [
        None if v is None else json.dumps(V.to_json(v), ensure_ascii=False) for v in values]
    got = T.sqlite_values(array)
    want = [V.to_sqlite(v) for v in values]
    assert [type(g) for g in got] == [type(w) for w in want]
    assert [g if not (isinstance(g, float) and math.isnan(g)) else "nan" for g in got] == \
        [w if not (isinstance(w, float) and math.isnan(w)) else "nan" for w in want]


@pytest.mark.parametrize("null", ["", r"\N", "NULL", "x"])
def test_csv_fields_quote_what_would_be_ambiguous(null):
    from sdfkit.export import CsvWriter

    values = ["plain", "", None, 'a,"b"', "x\ny", "NULL", "x", r"\N", "nul\x00end"]
    writer = CsvWriter(None, null)  # type: ignore[arg-type]
    fields = T.csv_fields(pa.array(values, pa.string()), null).to_pylist()
    assert [null if f is None else f for f in fields] == [writer.field(v) for v in values]
    # Non-text columns: an empty binary value, and a value equal to the marker.
    binary = T.csv_fields(pa.array([b"", None, b"\x01"], pa.binary()), "01").to_pylist()
    assert binary == ['""', None, '"01"']


def test_float_text_is_python_repr_over_many_magnitudes():
    import random

    rng = random.Random(7)
    values = [rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30) for _ in range(3000)]
    values += [float(rng.randint(-10 ** 17, 10 ** 17)) for _ in range(500)]
    values += [round(rng.uniform(-1e6, 1e6), rng.randint(0, 6)) for _ in range(500)]
    assert T.text_array(pa.array(values, pa.float64())).to_pylist() == [repr(v) for v in values]
