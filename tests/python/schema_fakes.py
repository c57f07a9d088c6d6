"""Objects shaped like describe()'s results, made from the expected-schema JSON files
and from small literal tables, for the DDL tests."""

from __future__ import annotations

import json
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Dict, List, Optional, Tuple

REALDATA = Path(__file__).resolve().parents[3] / "shared" / "realdata"  # as conftest.py finds it


def column(name: str, sql_type: str, *, nullable: bool = True, default: Optional[str] = None,
           identity: Optional[tuple] = None, ordinal: int = 0) -> SimpleNamespace:
    ident = None
    if identity is not None:
        seed, increment, *rest = identity
        ident = SimpleNamespace(seed=seed, increment=increment, next=rest[0] if rest else None)
    return SimpleNamespace(name=name, ordinal=ordinal, sql_type=sql_type, nullable=nullable,
                           default=default, identity=ident)


def key(name: str, *columns: str) -> SimpleNamespace:
    return SimpleNamespace(name=name, columns=list(columns))


def foreign_key(name: str, columns: List[str], ref_table: str, ref_columns: List[str],
                on_delete: str = "NO ACTION", on_update: str = "NO ACTION") -> SimpleNamespace:
    return SimpleNamespace(name=name, columns=columns, ref_table=ref_table, ref_columns=ref_columns,
                           on_delete=on_delete, on_update=on_update)


def index(name: str, *columns: str, unique: bool = False) -> SimpleNamespace:
    return SimpleNamespace(name=name, columns=list(columns), unique=unique)


def table(name: str, columns: List[Any], *, primary_key: Any = None, unique: Any = (),
          foreign_keys: Any = (), indexes: Any = (), row_count: Optional[int] = None) -> SimpleNamespace:
    for i, c in enumerate(columns, 1):
        c.ordinal = i
    return SimpleNamespace(name=name, columns=columns, primary_key=primary_key, unique=list(unique),
                           foreign_keys=list(foreign_keys), indexes=list(indexes), row_count=row_count)


def referenced_by_unique_index() -> Tuple[SimpleNamespace, SimpleNamespace]:
    """A table P whose column code only a unique index covers, and a table C
    whose foreign key references that column."""
    parent = table("P", [column("id", "int", nullable=False), column("code", "nvarchar(20)", nullable=False)],
                   primary_key=key("PK_P", "id"), indexes=[index("UX_P_code", "code", unique=True)])
    child = table("C", [column("id", "int", nullable=False), column("pcode", "nvarchar(20)")],
                  primary_key=key("PK_C", "id"),
                  foreign_keys=[foreign_key("FK_C_P_code", ["pcode"], "P", ["code"], on_delete="CASCADE")])
    return parent, child


def _table_from_json(name: str, data: Dict[str, Any]) -> SimpleNamespace:
    def ns(obj: Any) -> Any:
        if isinstance(obj, dict):
            return SimpleNamespace(**{k: ns(v) for k, v in obj.items()})
        if isinstance(obj, list):
            return [ns(v) for v in obj]
        return obj

    return SimpleNamespace(name=name, **{k: ns(v) for k, v in data.items()})


def sample_schema_files() -> List[Path]:
    return sorted((REALDATA / "schema").glob("*.json"))


def tables_from_json(path: Path) -> List[SimpleNamespace]:
    data = json.loads(path.read_text(encoding="utf-8"))
    return [_table_from_json(name, t) for name, t in data["tables"].items()]


_READER_TYPE = {"nchar": "nvarchar/nchar", "nvarchar": "nvarchar/nchar", "real": "float/real",
                "float": "float/real", "numeric": "numeric/decimal"}


def readable_column(info: Any) -> SimpleNamespace:
    """The table_schema() entry the reader would give for a describe() column."""
    base, _, rest = info.sql_type.partition("(")
    numbers = [int(n) for n in rest.rstrip(")").split(",")] if rest else []
    precision = numbers[0] if base == "numeric" else None
    scale = numbers[1] if base == "numeric" and len(numbers) > 1 else (0 if base == "numeric" else None)
    size = {"real": 4, "float": 8}.get(base, numbers[0] if numbers else 0)
    return SimpleNamespace(name=info.name, ordinal=info.ordinal, type_name=_READER_TYPE.get(base, base),
                           declared_size=size, precision=precision, scale=scale)


class FakeDb:
    """The reading side of SqlceDatabase for given table definitions and rows."""

    def __init__(self, tables: List[Any], rows: Optional[Dict[str, List[dict]]] = None) -> None:
        self.tables = {t.name: t for t in tables}
        self.rows = rows or {}

    def list_tables(self) -> List[str]:
        return list(self.tables)

    def describe(self, name: str) -> Any:
        return self.tables[name]

    def table_schema(self, name: str) -> List[SimpleNamespace]:
        return [readable_column(c) for c in self.tables[name].columns]

    def iterate_table(self, name: str):
        return iter(self.rows.get(name, []))

    def count(self, name: str) -> int:
        return len(self.rows.get(name, []))
