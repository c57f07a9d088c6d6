"""Objects shaped like describe()'s results, made from the expected-schema JSON files
and from small literal tables, for the DDL tests."""

from __future__ import annotations

import json
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Dict, List, Optional

REALDATA = Path("/work/shared/realdata")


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
