"""`sdfkit schema`: the whole definition in readable form, and DDL per dialect, on real files."""

from __future__ import annotations

import sqlite3

import pytest

from cli_fixtures import run

from sdfkit import cli
from sdfkit.schema_view import describe_text

import schema_fakes as F
from pg_server import pg_server, pg_url  # noqa: F401  (fixtures)

NORTHWIND = "northwind_syncfusion_colchooser.sdf"


pytestmark = pytest.mark.usefixtures("no_password_sources")


def test_readable_schema_shows_types_nullability_keys_and_indexes(capsys, realdata_dir):
    code, out, _ = run(capsys, "schema", realdata_dir / NORTHWIND, "order details")
    assert code == 0
    assert out == """\
Order Details (5 columns)
    #  column      type      null      identity  default
    1  Order ID    int       NOT NULL
    2  Product ID  int       NOT NULL
    3  Unit Price  money     NOT NULL
    4  Quantity    smallint  NOT NULL
    5  Discount    real      NOT NULL

  primary key:  Order Details_PK (Order ID, Product ID)
  foreign key:  Order Details_FK00 (Product ID) references Products (Product ID)
  foreign key:  Order Details_FK01 (Order ID) references Orders (Order ID), on delete CASCADE
  index:        Product ID (Product ID)
  index:        Reference2 (Product ID)
  index:        Reference4 (Order ID)
  index:        aaaaa_4 (Order ID, Product ID), unique
"""


def test_readable_schema_shows_identity_and_default_and_escapes_odd_names():
    t = F.table("T\x1b[2J", [
        F.column("id", "int", nullable=False, identity=(0, 2)),
        F.column("at\nnight", "datetime", default="(getdate())  "),
    ], unique=[F.key("UQ\ta", "at\nnight")])
    assert describe_text(t) == "\n".join([
        "T\\x1b[2J (2 columns)",
        "    #  column     type      null      identity  default",
        "    1  id         int       NOT NULL  (0, 2)",
        "    2  at\\nnight  datetime  NULL                (getdate())",
        "",
        "  unique:  UQ\\ta (at\\nnight)",
    ])


def test_sql_per_dialect_from_a_real_file(capsys, realdata_dir):
    path = realdata_dir / "avpresenter.sdf"
    code, out, err = run(capsys, "schema", path, "--sql")  # SQLite unless told otherwise
    assert code == 0
    conn = sqlite3.connect(":memory:")
    conn.executescript(out)
    assert sorted(r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")) == \
        ["Flags", "Items", "Schedules"]
    assert err.count("sdfkit: warning: ") == 2 and "default (newid()) has no equivalent in sqlite" in err
    assert run(capsys, "schema", path, "--sql", "-q")[2] == ""

    code, out, err = run(capsys, "schema", path, "Items", "--dialect", "sqlserver")
    assert (code, err) == (0, "")
    assert out.startswith("CREATE TABLE [Items] (\n  [ID] uniqueidentifier NOT NULL DEFAULT (newid()),")
    assert "ALTER TABLE [Items] ADD CONSTRAINT [FK_Schedule_Items] FOREIGN KEY ([ScheduleID]) " \
           "REFERENCES [Schedules] ([ID]) ON DELETE CASCADE;" in out

    code, _, err = run(capsys, "schema", path, "--dialect", "oracle")
    assert code == cli.EXIT_USAGE and "invalid choice" in err


def test_postgresql_sql_of_a_real_file_runs(capsys, realdata_dir, pg_url):  # noqa: F811
    import psycopg

    code, out, err = run(capsys, "schema", realdata_dir / NORTHWIND, "--dialect", "postgresql")
    assert (code, err) == (0, "")
    with psycopg.connect(pg_url) as conn:
        conn.execute(out)
        assert conn.execute("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'").fetchone() == (8,)
