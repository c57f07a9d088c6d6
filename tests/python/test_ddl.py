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
    # Tables first, then foreign keys, then indexes.
    assert script.rindex("CREATE TABLE") < script.index("ALTER TABLE") < script.index("CREATE UNIQUE INDEX")


@needs_samples
def test_engine_made_names_are_left_to_the_target_except_in_tsql():
    tables = F.tables_from_json(_by_name("avpresenter"))
    for dialect in ("sqlite", "postgresql"):
        assert "PK__Items__" not in ddl.Schema(tables, dialect).script()
    assert "PK__Items__" in ddl.Schema(tables, "sqlserver").script()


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
])
def test_defaults_per_dialect(default, sql_type, dialect, expected):
    parsed = parse_default(default)
    assert parsed is not None
    assert ddl.dialect(dialect).default(parsed, ddl.parse_type(sql_type)) == expected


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
