"""Writer-made databases shared by the end-to-end tests of _sdfkit."""

from __future__ import annotations

import datetime
import decimal
import uuid
from pathlib import Path
from typing import Any, Dict, List, Tuple

from sdfwriter.database import Column, DatabaseBuilder

# (column, value written, value read back). Every column type; the engine
# flavour adds nchar and real, which only engine catalogs carry.
GUID = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")


def all_type_cells(engine: bool) -> List[Tuple[Column, Any, Any]]:
    cells = [
        (Column("tiny", "tinyint"), 255, 255),
        (Column("small", "smallint"), -2, -2),
        (Column("int", "int"), -2**31, -2**31),
        (Column("big", "bigint"), 2**63 - 1, 2**63 - 1),
        (Column("name", "nvarchar", size=100), "Grüße €", "Grüße €"),
        (Column("latin", "nvarchar", size=100), "café", "café"),
        (Column("astral", "nvarchar", size=100), "smile 😀", "smile 😀"),
        (Column("bin", "binary", size=4), b"\x00\x01\x02\x03", b"\x00\x01\x02\x03"),
        (Column("varbin", "varbinary", size=100), b"\xff\x00", b"\xff\x00"),
        (Column("when", "datetime"), datetime.datetime(2024, 2, 29, 13, 45, 30, 120000),
         datetime.datetime(2024, 2, 29, 13, 45, 30, 120000)),
        (Column("guid", "uniqueidentifier"), GUID, GUID),
        (Column("flag", "bit"), True, True),
        (Column("off", "bit"), False, False),
        (Column("ratio", "float"), 1.5e300, 1.5e300),
        (Column("cost", "money"), decimal.Decimal("-12.3456"), -12.3456),
        (Column("amount", "numeric", precision=18, scale=4), decimal.Decimal("-123.4500"),
         decimal.Decimal("-123.4500")),
        (Column("memo", "ntext"), "short text", "short text"),
        (Column("pic", "image"), b"img", b"img"),
    ]
    if engine:
        cells += [
            (Column("code", "nchar", size=10), "ab", "ab   "),   # 5 characters, padding kept
            (Column("real", "real"), 0.15, 0.15000000596046448),
        ]
    return cells


def write_db(db: DatabaseBuilder, path: Path, **kwargs) -> str:
    return str(db.write(path, **kwargs))


def single_table_db(columns: List[Column], rows: List[Any], *, engine: bool = False,
                    name: str = "T") -> DatabaseBuilder:
    db = DatabaseBuilder(engine=engine)
    table = db.add_table(name, columns)
    for row in rows:
        table.add_row(row)
    return db


def by_name(rows: List[Dict[str, Any]], key: str) -> Dict[Any, Dict[str, Any]]:
    return {row[key]: row for row in rows}
