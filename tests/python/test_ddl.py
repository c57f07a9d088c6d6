"""DDL generation: every sample file's schema runs in SQLite and PostgreSQL, the
T-SQL says what the catalog holds, names and defaults from a hostile file
cannot inject anything, and defaults are translated or left out per dialect."""

from __future__ import annotations

import sqlite3

import pytest

from sdfkit import ddl
from sdfkit.defaults import Default, parse_default

import schema_fakes as F
from pg_server import pg_server, pg_url  # noqa: F401  (fixtures)

SAMPLES = F.sample_schema_files()
needs_samples = pytest.mark.skipif(not SAMPLES, reason="real sample files not present")


def _repeats_key(table, unique, dialect):
    """A UNIQUE constraint on exactly the primary key's columns adds nothing, and both targets
    drop it; SQLite keeps it only beside a key that is the rowid (it has no index of its own)."""
    key = table.primary_key
    if key is None or unique.columns != key.columns:
        return False
    rowid = len(key.columns) == 1 and any(
        c.name == key.columns[0] and ddl.parse_type(c.sql_type).name in ("tinyint", "smallint", "int", "bigint")
        for c in table.columns)
    return not (dialect == "sqlite" and rowid)


def _counts(tables, dialect):
    return {
        "pk": sum(t.primary_key is not None for t in tables),
        "unique": sum(not _repeats_key(t, u, dialect) for t in tables for u in t.unique),
        "fk": sum(len(t.foreign_keys) for t in tables),
        "index": sum(len(t.indexes) for t in tables),
        "not_null": sum(not c.nullable for t in tables for c in t.columns),
    }


@needs_samples
@pytest.mark.parametrize("path", SAMPLES, ids=lambda p: p.stem)
def test_sqlite_ddl_of_every_sample_runs_and_keeps_every_constraint(path):
    tables = F.tables_from_json(path)
    schema = ddl.Schema(tables, "sqlite")
    conn = sqlite3.connect(":memory:")
    conn.executescript(schema.script())
    # The only thing SQLite cannot take from the samples is newid() as a default.
    assert all("default (newid()) has no equivalent in sqlite" in w for w in schema.warnings)
    got = {"pk": 0, "unique": 0, "fk": 0, "index": 0, "not_null": 0}
    for t in schema.tables:
        q = ddl.Sqlite().quote(t.name)
        info = conn.execute(f"PRAGMA table_xinfo({q})").fetchall()
        assert [row[1] for row in info] == t.column_names
        got["not_null"] += sum(row[3] for row in info)
        key = [row[1] for row in sorted(info, key=lambda row: row[5]) if row[5]]
        if key:
            got["pk"] += 1
            assert key == [t.column(c) for c in t.info.primary_key.columns]
        indexes = conn.execute(f"PRAGMA index_list({q})").fetchall()
        got["unique"] += sum(row[3] == "u" for row in indexes)
        got["index"] += sum(row[3] == "c" for row in indexes)
        got["fk"] += len({row[0] for row in conn.execute(f"PRAGMA foreign_key_list({q})")})
    assert got == _counts(tables, "sqlite")
    assert conn.execute("PRAGMA foreign_key_check").fetchall() == []


@needs_samples
def test_postgresql_ddl_of_every_sample_runs_in_a_real_server(pg_url):  # noqa: F811
    import psycopg

    for path in SAMPLES:
        tables = F.tables_from_json(path)
        schema = ddl.Schema(tables, "postgresql")
        script = schema.script()
        with psycopg.connect(pg_url) as conn:
            conn.execute(script)
            constraints = dict(conn.execute(
                "SELECT contype::text, count(*) FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace "
                "WHERE n.nspname = 'public' GROUP BY contype").fetchall())
            plain_indexes = conn.execute(
                "SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' "
                "AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = i.indexrelid)").fetchone()[0]
            identities = conn.execute(
                "SELECT count(*) FROM information_schema.columns WHERE table_schema = 'public' "
                "AND is_identity = 'YES'").fetchone()[0]
            conn.rollback()
        expected = _counts(tables, "postgresql")
        assert constraints.get("p", 0) == expected["pk"], path.stem
        assert constraints.get("u", 0) == expected["unique"], path.stem
        assert constraints.get("f", 0) == expected["fk"], path.stem
        assert plain_indexes == expected["index"], path.stem
        assert identities == sum(c.identity is not None for t in tables for c in t.columns), path.stem


def _by_name(path_stem):
    return next(p for p in SAMPLES if p.stem == path_stem)


@needs_samples
def test_sqlserver_ddl_says_what_the_catalog_holds():
    script = ddl.Schema(F.tables_from_json(_by_name("studentskiservis_baza35")), "sqlserver").script()
    # Identity with the stored seed, declared types, NOT NULL, and the actions of the keys.
    assert "IDENTITY(0,1) NOT NULL" in script
    assert "ON DELETE SET NULL ON UPDATE CASCADE" in script
    script = ddl.Schema(F.tables_from_json(_by_name("avpresenter")), "sqlserver").script()
    assert "[ID] uniqueidentifier NOT NULL DEFAULT (newid())" in script
    assert "CONSTRAINT [PK__Items__00000000000000CD] PRIMARY KEY ([ID])" in script
    assert ("ALTER TABLE [Flags] ADD CONSTRAINT [FK_Item_Flags] FOREIGN KEY ([ItemID]) "
            "REFERENCES [Items] ([ID]) ON DELETE CASCADE;") in script
    script = ddl.Schema(F.tables_from_json(_by_name("northwind_syncfusion_colchooser")), "sqlserver").script()
    assert "[Category Name] nvarchar(15) NOT NULL" in script
    assert "[Unit Price] money" in script
    assert "CREATE UNIQUE INDEX [Category Name] ON [Categories] ([Category Name]);" in script
    # Tables first, then indexes, then foreign keys (which may need a unique index).
    assert script.rindex("CREATE TABLE") < script.index("CREATE UNIQUE INDEX") < script.index("ALTER TABLE")


@needs_samples
def test_engine_made_names_are_not_kept_except_in_tsql():
    tables = F.tables_from_json(_by_name("avpresenter"))
    for dialect in ("sqlite", "postgresql"):
        assert "PK__Items__" not in ddl.Schema(tables, dialect).script()
    assert "PK__Items__" in ddl.Schema(tables, "sqlserver").script()
    # SQLite leaves them to itself; PostgreSQL gets the names it would choose, written out.
    assert 'CONSTRAINT "Items_pkey" PRIMARY KEY' in ddl.Schema(tables, "postgresql").script()


# -- hostile names and defaults ----------------------------------------------------------------

HOSTILE_TABLE = 'x"); DROP TABLE "victim"; --\n]'


def _hostile_tables():
    victim = F.table("victim", [F.column("id", "int", nullable=False)], primary_key=F.key("PK_victim", "id"))
    odd = F.table(HOSTILE_TABLE, [
        F.column("id", "int", nullable=False, identity=(1, 1, 5)),
        F.column('na"me]\n-- x', "nvarchar(10)", default="('it''s')"),
        F.column("", "int", default="(1)) ; DROP TABLE victim; --"),
        F.column("nul\0name", "nvarchar(5)", default="(getdate())"),
        F.column("NUL\0NAME", "money", default="((0))"),
    ], primary_key=F.key("PK\n; DROP TABLE victim", "id"),
        foreign_keys=[F.foreign_key('fk"\n', [""], "victim", ["id"], on_delete="CASCADE")],
        indexes=[F.index("victim", "nul\0name"), F.index("ix\n; DROP TABLE victim", "NUL\0NAME", unique=True)])
    return [victim, odd]


def test_hostile_names_and_defaults_stay_inside_their_quotes_in_sqlite():
    schema = ddl.Schema(_hostile_tables(), "sqlite")
    script = schema.script()
    conn = sqlite3.connect(":memory:")
    conn.executescript(script)
    tables = sorted(r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'"))
    assert tables == sorted(["victim", HOSTILE_TABLE, "sqlite_sequence"])
    columns = [r[1] for r in conn.execute(f"PRAGMA table_info({ddl.Sqlite().quote(HOSTILE_TABLE)})")]
    assert columns == ["id", 'na"me]\n-- x', "column", "nul\ufffdname", "NUL\ufffdNAME_2"]
    # The index named like a table gets a name of its own; the garbage default is left out and reported.
    index_names = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}
    assert "victim_2" in index_names
    assert any("default (1)) ; DROP TABLE victim; -- has no equivalent" in w for w in schema.warnings)
    # The text default keeps its quote, doubled.
    conn.execute("INSERT INTO victim VALUES (7)")
    conn.execute(f"INSERT INTO {ddl.Sqlite().quote(HOSTILE_TABLE)} (\"column\") VALUES (7)")
    assert conn.execute(f"SELECT \"na\"\"me]\n-- x\" FROM {ddl.Sqlite().quote(HOSTILE_TABLE)}").fetchone() == \
        ("it's",)


def test_hostile_names_and_defaults_in_postgresql(pg_url):  # noqa: F811
    import psycopg

    schema = ddl.Schema(_hostile_tables(), "postgresql")
    with psycopg.connect(pg_url) as conn:
        conn.execute(schema.script())
        tables = sorted(r[0] for r in conn.execute(
            "SELECT tablename FROM pg_tables WHERE schemaname = 'public'").fetchall())
        assert tables == sorted(["victim", HOSTILE_TABLE])
        q = ddl.Postgres().quote
        conn.execute("INSERT INTO victim VALUES (7)")
        row = conn.execute(f'INSERT INTO {q(HOSTILE_TABLE)} ("column") VALUES (7) '
                           f'RETURNING id, {q(chr(110) + "a" + chr(34) + "me]" + chr(10) + "-- x")}').fetchone()
        assert row == (1, "it's")


def test_hostile_names_in_tsql_are_bracketed():
    script = ddl.Schema(_hostile_tables(), "sqlserver").script()
    assert "CREATE TABLE [x\"); DROP TABLE \"victim\"; --\n]]] (" in script
    assert "[na\"me]]\n-- x] nvarchar(10) DEFAULT (N'it''s')," in script
    # The left-out default is named in a comment that ends with its line.
    assert ('\n  [column] int,  -- table x"); DROP TABLE "victim"; --\\u000a]: column : default (1)) ; '
            'DROP TABLE victim; -- has no equivalent in sqlserver; left out\n') in script


# -- defaults ------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, parsed", [
    ("(getdate())", Default("call", "now_local")),
    ("(GETUTCDATE ( ))", Default("call", "now_utc")),
    ("(newid())", Default("call", "new_guid")),
    ("CURRENT_TIMESTAMP", Default("call", "now_local")),
    ("((0))", Default("number", "0")),
    ("(-(1.5))", Default("number", "-1.5")),
    ("(-(-2))", Default("number", "2")),
    ("('0')", Default("string", "0")),
    ("(N'it''s')", Default("string", "it's")),
    ("(0x0aFF)", Default("binary", "0aff")),
    ("0  ", Default("number", "0")),
    ("(NULL)", Default("null")),
    ("(1)) ; DROP TABLE t; --", None),
    ("(user_name())", None),
    ("(1+2)", None),
    ("('unterminated)", None),
    ("(" * 5000 + "1" + ")" * 5000, None),
    ("", None),
])
def test_default_expressions_parse_into_known_forms_only(text, parsed):
    assert parse_default(text) == parsed


def test_a_deep_default_is_no_known_form_whatever_the_recursion_limit():
    import sys

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(20_000)  # as a host program (or a library it loads) may
    try:
        assert parse_default("(" * 5000 + "1" + ")" * 5000) is None
    finally:
        sys.setrecursionlimit(limit)


@pytest.mark.parametrize("default, sql_type, dialect, expected", [
    ("(getdate())", "datetime", "postgresql", "CURRENT_TIMESTAMP"),
    ("(getdate())", "datetime", "sqlite", "(datetime('now', 'localtime'))"),
    ("(getdate())", "datetime", "sqlserver", "(getdate())"),
    ("(getutcdate())", "datetime", "postgresql", "(now() AT TIME ZONE 'UTC')"),
    ("(getutcdate())", "datetime", "sqlite", "CURRENT_TIMESTAMP"),
    ("(newid())", "uniqueidentifier", "postgresql", "gen_random_uuid()"),
    ("(newid())", "uniqueidentifier", "sqlite", None),
    ("(newid())", "uniqueidentifier", "sqlserver", "(newid())"),
    ("('0')", "bit", "postgresql", "false"),
    ("((1))", "bit", "postgresql", "true"),
    ("('true')", "bit", "sqlite", "1"),
    ("('maybe')", "bit", "postgresql", None),
    ("((0))", "int", "postgresql", "0"),
    ("('12')", "bigint", "sqlite", "12"),
    ("((1.5))", "int", "postgresql", None),
    ("(-(3))", "numeric(10,2)", "postgresql", "(-3)"),
    ("(-(3))", "money", "sqlite", "(-3)"),
    ("('abc')", "int", "postgresql", None),
    ("(N'a\\b')", "nvarchar(10)", "postgresql", "E'a\\\\b'"),
    ("(N'a''b')", "nvarchar(10)", "sqlserver", "(N'a''b')"),
    ("('2000-01-01')", "datetime", "postgresql", "'2000-01-01'"),
    ("('next tuesday')", "datetime", "postgresql", None),
    ("('6F9619FF-8B86-D011-B42D-00C04FC964FF')", "uniqueidentifier", "postgresql",
     "'6f9619ff-8b86-d011-b42d-00c04fc964ff'"),
    ("(0x0aff)", "varbinary(10)", "postgresql", "decode('0aff', 'hex')"),
    ("(0x0aff)", "varbinary(10)", "sqlite", "X'0aff'"),
    ("(NULL)", "int", "postgresql", "NULL"),
    ("((1e400))", "float", "postgresql", None),             # PostgreSQL would refuse the table
    ("((123456))", "numeric(5,2)", "postgresql", None),
    ("((123.45))", "numeric(5,2)", "postgresql", "123.45"),
    ("((40000))", "smallint", "postgresql", None),
    ("((999.999))", "numeric(5,2)", "postgresql", None),     # 1000.00 once rounded to the scale
    ("((0))", "numeric(2,2)", "postgresql", "0"),
    ("((0.00001))", "money", "postgresql", "0.0000"),         # rounded to the scale, as stored
    ("((0E-5))", "real", "postgresql", "0.00000"),
    ("('2020-02-30')", "datetime", "postgresql", None),      # no such day: PostgreSQL would refuse the table
    # SQLite judges a default as PostgreSQL does, and writes it as the converted values are.
    ("((0.5))", "int", "sqlite", None),
    ("((1e3))", "int", "sqlite", "1000"),
    ("((123456.789))", "numeric(5,2)", "sqlite", None),
    ("((123.456))", "numeric(5,2)", "sqlite", "123.46"),
    ("((40000))", "smallint", "sqlite", None),
    ("('01/02/2020')", "datetime", "sqlite", None),
    ("('2020-02-30')", "datetime", "sqlite", None),
    ("('2020-01-02')", "datetime", "sqlite", "'2020-01-02 00:00:00'"),
    ("('2020-01-02T13:45')", "datetime", "sqlite", "'2020-01-02 13:45:00'"),
    ("('20200102 13:45:00.123')", "datetime", "sqlite", "'2020-01-02 13:45:00.123'"),
    ("('2020-01-02 13:45:00.1234567')", "datetime", "sqlite", "'2020-01-02 13:45:00.123'"),
    ("('2020-01-02 23:59:59.9999')", "datetime", "sqlite", "'2020-01-03 00:00:00'"),
    ("(getdate())", "int", "sqlite", None),
    ("(getdate())", "nvarchar(30)", "sqlite", "(datetime('now', 'localtime'))"),
])
def test_defaults_per_dialect(default, sql_type, dialect, expected):
    parsed = parse_default(default)
    assert parsed is not None
    assert ddl.dialect(dialect).default(parsed, ddl.parse_type(sql_type)) == expected


DEFAULTS = ["(getdate())", "(getutcdate())", "(newid())", "((0))", "((0.5))", "(-(3))", "((1e400))",
            "((123.456))", "((123456.789))", "((40000))", "('0')", "('true')", "('maybe')", "('12')",
            "('01/02/2020')", "('2020-01-02')", "('2020-13-01')", "('20200102 13:45')",
            "('6F9619FF-8B86-D011-B42D-00C04FC964FF')", "(0x0aff)", "(N'text')", "(NULL)"]
TYPES = ["int", "smallint", "bigint", "bit", "real", "float", "money", "numeric(5,2)", "datetime",
         "uniqueidentifier", "nvarchar(40)", "varbinary(10)"]


def test_sqlite_and_postgresql_judge_defaults_alike():
    """A default has an equivalent in SQLite exactly where it has one in
    PostgreSQL, but newid(), which SQLite has no function for."""
    for text in DEFAULTS:
        parsed = parse_default(text)
        for sql_type in TYPES:
            ctype = ddl.parse_type(sql_type)
            in_sqlite, in_postgresql = ddl.Sqlite().default(parsed, ctype), ddl.Postgres().default(parsed, ctype)
            if text == "(newid())":
                assert in_sqlite is None
            else:
                assert (in_sqlite is None) == (in_postgresql is None), (text, sql_type)


def test_every_default_written_for_postgresql_is_taken_by_a_real_server(pg_url):  # noqa: F811
    import psycopg

    columns = [F.column(f"c{i}_{j}", sql_type, default=text)
               for i, text in enumerate(DEFAULTS) for j, sql_type in enumerate(TYPES)]
    schema = ddl.Schema([F.table("T", [F.column("id", "int")] + columns)], "postgresql")
    with psycopg.connect(pg_url) as conn:
        conn.execute(schema.script())
        conn.execute('INSERT INTO "T" DEFAULT VALUES')  # every default is worked out
        conn.rollback()
    conn = sqlite3.connect(":memory:")
    conn.executescript(ddl.Schema([F.table("T", [F.column("id", "int")] + columns)], "sqlite").script())
    conn.execute('INSERT INTO "T" DEFAULT VALUES')


def test_default_without_equivalent_is_a_comment_and_a_warning():
    t = F.table("T", [F.column("g", "uniqueidentifier", nullable=False, default="(newid())")])
    schema = ddl.Schema([t], "sqlite")
    statement = schema.create_table(schema.tables[0])
    assert '"g" TEXT NOT NULL  -- uniqueidentifier; table T: column g: default (newid()) has no ' \
           'equivalent in sqlite; left out' in statement
    assert schema.warnings == ["table T: column g: default (newid()) has no equivalent in sqlite; left out"]


# -- names -----------------------------------------------------------------------------------

def test_index_names_are_made_distinct_where_the_dialect_shares_them():
    a = F.table("A", [F.column("x", "int")], indexes=[F.index("IX_x", "x")])
    b = F.table("B", [F.column("x", "int")], indexes=[F.index("ix_X", "x")])
    assert ddl.Schema([a, b], "sqlite").script().count('INDEX "IX_x"') == 1
    assert 'CREATE INDEX "ix_X_2" ON "B"' in ddl.Schema([a, b], "sqlite").script()
    assert 'CREATE INDEX "ix_X" ON "B"' in ddl.Schema([a, b], "postgresql").script()  # case kept apart
    assert "CREATE INDEX [ix_X] ON [B]" in ddl.Schema([a, b], "sqlserver").script()   # per table


def test_postgresql_columns_named_like_system_columns_get_another_spelling(pg_url):  # noqa: F811
    import psycopg

    system = ["xmin", "xmax", "cmin", "cmax", "ctid", "tableoid"]
    tiles = F.table("Tiles", [F.column("id", "int", nullable=False)] + [F.column(n, "float") for n in system]
                    + [F.column("XMIN", "float"), F.column("xmin_2", "float")],
                    primary_key=F.key("PK_Tiles", "id"), unique=[F.key("UQ_box", "xmin", "xmax")],
                    indexes=[F.index("IX_ctid", "ctid")])
    near = F.table("Near", [F.column("id", "int"), F.column("ref_min", "float"), F.column("ref_max", "float")],
                   foreign_keys=[F.foreign_key("FK_box", ["ref_min", "ref_max"], "Tiles", ["xmin", "xmax"])])
    schema = ddl.Schema([tiles, near], "postgresql")
    table = schema.tables[0]
    # PostgreSQL refuses these names in lower case only, as it compares quoted names.
    # A name taken so is taken as any other: the file's own xmin_2 comes after it.
    assert table.column_names == ["id", "xmin_2", "xmax_2", "cmin_2", "cmax_2", "ctid_2", "tableoid_2",
                                  "XMIN", "xmin_2_2"]
    assert table.renamed[:2] == [("xmin", "xmin_2"), ("xmax", "xmax_2")]
    script = schema.script()
    assert 'REFERENCES "Tiles" ("xmin_2", "xmax_2")' in script
    with psycopg.connect(pg_url) as conn:
        conn.execute(script)
        conn.execute('INSERT INTO "Tiles" (id, "xmin_2", "xmax_2") VALUES (1, 0.5, 1.5)')
        conn.execute('INSERT INTO "Near" VALUES (1, 0.5, 1.5)')
    # Other dialects keep the names; a table alone references them as it would be named.
    assert ddl.Schema([tiles], "sqlite").tables[0].column_names[1] == "xmin"
    assert 'REFERENCES "Tiles" ("xmin_2", "xmax_2")' in ddl.Schema([near], "postgresql").script()


def test_sqlite_tables_and_indexes_named_sqlite_something_get_another_spelling():
    stats = F.table("SQLite_Stat1", [F.column("tbl", "nvarchar(10)"), F.column("sqlite_x", "int")],
                    indexes=[F.index("sqlite_autoindex_SQLite_Stat1_1", "sqlite_x")])
    sequence = F.table("sqlite_sequence", [F.column("id", "int", nullable=False)],
                       primary_key=F.key("PK_seq", "id"))
    taken = F.table("_sqlite_sequence", [F.column("x", "int")])
    child = F.table("C", [F.column("ref", "int")],
                    foreign_keys=[F.foreign_key("FK_seq", ["ref"], "sqlite_sequence", ["id"]),
                                  F.foreign_key("FK_elsewhere", ["ref"], "sqlite_master", ["id"])])
    schema = ddl.Schema([stats, taken, sequence, child], "sqlite")
    assert [t.name for t in schema.tables] == ["_SQLite_Stat1", "_sqlite_sequence", "_sqlite_sequence_2", "C"]
    assert schema.tables[0].renamed == [("SQLite_Stat1", "_SQLite_Stat1")]  # a column may be named so
    script = schema.script()
    assert 'CREATE INDEX "_sqlite_autoindex_SQLite_Stat1_1" ON "_SQLite_Stat1"' in script
    assert 'REFERENCES "_sqlite_sequence_2" ("id")' in script
    assert 'REFERENCES "_sqlite_master" ("id")' in script    # a table not among them, named as it would be
    conn = sqlite3.connect(":memory:")
    conn.executescript(script)
    assert {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")} == \
        {"_SQLite_Stat1", "_sqlite_sequence", "_sqlite_sequence_2", "C"}
    # PostgreSQL and SQL Server keep such names.
    assert ddl.Schema([stats], "postgresql").tables[0].name == "SQLite_Stat1"


def test_postgresql_names_objects_it_would_otherwise_name_itself(pg_url):  # noqa: F811
    """Keys the engine named, foreign keys it named and identity sequences get
    PostgreSQL's own names written out, made distinct from the file's names,
    which are kept: PostgreSQL's choice could meet a name given after it."""
    import psycopg

    orders = F.table("Orders", [
        F.column("id", "int", nullable=False, identity=(1, 1, 5)), F.column("code", "nvarchar(10)"),
        F.column("parent", "int")],
        primary_key=F.key("PK__Orders__00000000000000AA", "id"), unique=[F.key("UQ__Orders__00000000000000AB", "code")],
        foreign_keys=[F.foreign_key("FK__Orders__parent__0000000000000001", ["parent"], "Orders", ["id"]),
                      F.foreign_key("Orders_parent_fkey", ["parent"], "Orders", ["id"]),
                      F.foreign_key("PK_Items", ["parent"], "Orders", ["id"])],
        indexes=[F.index("Orders_pkey", "code"), F.index("Orders_code_key", "parent")])
    items = F.table("Items", [F.column("id", "int", nullable=False)], primary_key=F.key("PK_Items", "id"),
                    foreign_keys=[F.foreign_key("PK_Items", ["id"], "Orders", ["id"])])
    sequence = F.table("Orders_id_seq", [F.column("x", "int")])
    schema = ddl.Schema([orders, items, sequence], "postgresql")
    script = schema.script()
    assert 'CREATE INDEX "Orders_pkey" ON "Orders"' in script               # the file's names are kept
    assert 'CONSTRAINT "Orders_pkey_2" PRIMARY KEY ("id")' in script
    assert 'CONSTRAINT "Orders_code_key_2" UNIQUE ("code")' in script
    assert 'SEQUENCE NAME "Orders_id_seq_2"' in script
    assert 'ADD CONSTRAINT "Orders_parent_fkey" FOREIGN KEY' in script
    assert 'ADD CONSTRAINT "Orders_parent_fkey_2" FOREIGN KEY' in script
    assert 'ADD CONSTRAINT "PK_Items_2" FOREIGN KEY ("id")' in script        # beside its own table's key
    with psycopg.connect(pg_url) as conn:
        conn.execute(script)
        assert conn.execute('INSERT INTO "Orders" (code) VALUES (\'x\') RETURNING id').fetchone() == (1,)
        assert conn.execute("SELECT pg_get_serial_sequence('\"Orders\"', 'id')").fetchone() == \
            ('public."Orders_id_seq_2"',)


def test_postgresql_object_names_are_cut_as_postgresql_cuts_them(pg_url):  # noqa: F811
    import psycopg

    long_table, long_column = "T" * 60, "C" * 60
    t = F.table(long_table, [F.column(long_column, "int", nullable=False, identity=(1, 1)),
                             F.column("é" * 40, "nvarchar(5)")],
                primary_key=F.key("PK__x__0000000000000001", long_column),
                unique=[F.key("UQ__x__0000000000000002", "é" * 40)])
    schema = ddl.Schema([t], "postgresql")
    script = schema.script()
    with psycopg.connect(pg_url) as conn:
        conn.execute(script)
        names = {r[0] for r in conn.execute("SELECT relname FROM pg_class c JOIN pg_namespace n "
                                            "ON n.oid = c.relnamespace WHERE nspname = 'public'")}
    assert names == {long_table, "T" * 58 + "_pkey", "T" * 29 + "_" + "é" * 14 + "_key",
                     "T" * 29 + "_" + "C" * 29 + "_seq"}


def test_postgresql_names_are_cut_to_63_bytes_and_kept_apart(pg_url):  # noqa: F811
    import psycopg

    long_a, long_b = "é" * 40 + "a", "é" * 40 + "b"  # the same first 63 bytes
    t = F.table(long_a, [F.column(long_a, "int"), F.column(long_b, "int")])
    u = F.table(long_b, [F.column("x", "int")])
    schema = ddl.Schema([t, u], "postgresql")
    names = [x.name for x in schema.tables]
    assert len(set(names)) == 2 and all(len(n.encode()) <= 63 for n in names)
    with psycopg.connect(pg_url) as conn:
        conn.execute(schema.script())
        assert conn.execute("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'").fetchone() == (2,)


def test_identity_with_seed_below_one_or_counting_down_runs_in_postgresql(pg_url):  # noqa: F811
    import psycopg

    up = F.table("up", [F.column("id", "int", nullable=False, identity=(0, 1)), F.column("v", "int")])
    down = F.table("down", [F.column("id", "bigint", nullable=False, identity=(-5, -2)), F.column("v", "int")])
    with psycopg.connect(pg_url) as conn:
        conn.execute(ddl.Schema([up, down], "postgresql").script())
        got = [conn.execute(f'INSERT INTO "{t}" (v) VALUES (1), (2) RETURNING id').fetchall() for t in ("up", "down")]
    assert got == [[(0,), (1,)], [(-5,), (-7,)]]


def test_unknown_dialect_is_refused():
    with pytest.raises(ValueError, match="unknown SQL dialect"):
        ddl.dialect("oracle")


def test_foreign_key_to_columns_only_a_unique_index_covers(pg_url):  # noqa: F811
    import psycopg

    parent, child = F.referenced_by_unique_index()
    for dialect in ddl.DIALECTS:
        schema = ddl.Schema([parent, child], dialect)
        script = schema.script()
        assert schema.warnings == []
        if dialect != "sqlite":  # where the foreign keys are added after the tables, the index comes first
            assert "FK_C_P_code" in script.split("UX_P_code")[1], dialect
    with psycopg.connect(pg_url) as conn:
        conn.execute(ddl.Schema([parent, child], "postgresql").script())
        conn.execute("INSERT INTO \"P\" VALUES (1, 'A')")
        conn.execute("INSERT INTO \"C\" VALUES (1, 'A')")
        with pytest.raises(psycopg.errors.ForeignKeyViolation):
            conn.execute("INSERT INTO \"C\" VALUES (2, 'B')")
    conn = sqlite3.connect(":memory:")
    conn.executescript(ddl.Schema([parent, child], "sqlite").script())
    conn.execute("PRAGMA foreign_keys = ON")
    conn.execute("INSERT INTO P VALUES (1, 'A')")
    conn.execute("INSERT INTO C VALUES (1, 'A')")
    with pytest.raises(sqlite3.IntegrityError):
        conn.execute("INSERT INTO C VALUES (2, 'B')")


def test_foreign_key_to_columns_without_a_unique_key_is_left_out_with_a_warning():
    parent = F.table("P", [F.column("a", "int"), F.column("b", "int")], primary_key=F.key("PK_P", "a"),
                     indexes=[F.index("IX_b", "b")])
    child = F.table("C", [F.column("x", "int")], foreign_keys=[
        F.foreign_key("FK_ok", ["x"], "P", ["a"]), F.foreign_key("FK_bad", ["x"], "P", ["b"])])
    for dialect in ddl.DIALECTS:
        schema = ddl.Schema([parent, child], dialect)
        script = schema.script()
        assert "FK_ok" in script.replace("--", "").split("FK_bad")[0]
        assert schema.warnings == ["table C: foreign key FK_bad references columns of P that no key or "
                                   "unique index covers; left out"]
    sqlite3.connect(":memory:").executescript(ddl.Schema([parent, child], "sqlite").script())


def test_identity_that_does_not_fit_its_column_is_left_out_with_a_warning():
    t = F.table("T", [F.column("id", "int", nullable=False, identity=(1 << 40, 1)),
                      F.column("n", "int", nullable=False, identity=(1, 0))], primary_key=F.key("PK_T", "id"))
    for dialect in ddl.DIALECTS:
        schema = ddl.Schema([t], dialect)
        script = schema.script()
        assert "IDENTITY" not in script and "AUTOINCREMENT" not in script
        assert "PRIMARY KEY" in script
        assert len(schema.warnings) == 2 and "does not fit the column type" in schema.warnings[0]
