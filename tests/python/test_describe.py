"""SqlceDatabase.describe(): the whole definition of a table, from the engine
catalog and each table's own page, read back from files the test writer
makes (every piece, every check that rejects a damaged piece, the plain
catalog form) and from the real sample files against their expected schema."""

from __future__ import annotations

import csv
import json
import struct

import pytest

import _sdfkit
import sdfkit
from conftest import REALDATA_DIR
from sdfwriter import Column, DatabaseBuilder, catalog
from sdfwriter.pages import SdfFile


def as_dict(t: _sdfkit.TableInfo) -> dict:
    """A TableInfo in the shape of the expected-schema files."""
    def key(k):
        return None if k is None else {"name": k.name, "columns": k.columns}

    def identity(i):
        return None if i is None else {"seed": i.seed, "increment": i.increment, "next": i.next}

    return {
        "columns": [{"name": c.name, "ordinal": c.ordinal, "sql_type": c.sql_type, "nullable": c.nullable,
                     "default": c.default, "identity": identity(c.identity)} for c in t.columns],
        "primary_key": key(t.primary_key),
        "unique": [key(u) for u in t.unique],
        "foreign_keys": [{"name": f.name, "columns": f.columns, "ref_table": f.ref_table,
                          "ref_columns": f.ref_columns, "on_delete": f.on_delete, "on_update": f.on_update}
                         for f in t.foreign_keys],
        "indexes": [{"name": i.name, "columns": i.columns, "unique": i.unique} for i in t.indexes],
        "row_count": t.row_count,
    }


def col(name, sql_type, nullable=True, default=None, identity=None, ordinal=None):
    return {"name": name, "ordinal": ordinal, "sql_type": sql_type, "nullable": nullable, "default": default,
            "identity": identity}


def numbered(columns):
    for i, c in enumerate(columns, start=1):
        c["ordinal"] = i
    return columns


# -- a shop: every piece of a definition ------------------------------------------

def build_shop(*damage, stale_copies: bool = True) -> DatabaseBuilder:
    """Customer and Order with identity, defaults, keys, foreign keys and
    indexes, then each `damage` applied to the builder."""
    db = DatabaseBuilder(engine=True, stale_copies=stale_copies, table_pages=True)
    customer = db.add_table("Customer", [
        Column("Id", "int", nullable=False, identity=True),
        Column("Name", "nvarchar", size=80, nullable=False),
        Column("Code", "nchar", size=8, default="('AB')  \r\n"),
        Column("Created", "datetime", default="(getdate())"),
        Column("Token", "uniqueidentifier", nullable=False, default="(newid())"),
    ])
    customer.add_primary_key("PK_Customer", ["Id"])
    # Key order differs from column order.
    customer.add_unique("UQ__Customer__0000000000000012", ["Code", "Name"])
    customer.add_index("IX_Customer_Name", ["Name"])
    customer.add_index("IX_Customer_Token", ["Token"], unique=True)
    for i in range(3):
        customer.add_row({"Id": i + 1, "Name": f"c{i}", "Code": "AB  ", "Token": None, "Created": None})

    order = db.add_table("Order", [
        Column("OrderId", "bigint", nullable=False, identity=True),
        Column("CustomerId", "int"),
        Column("Amount", "numeric", precision=18, scale=2, nullable=False, default="0"),
        Column("Paid", "bit", default="((0))"),
        Column("Note", "ntext"),
        Column("CustCode", "nchar", size=8),
        Column("CustName", "nvarchar", size=80),
    ])
    order.identity_seed, order.identity_increment = 1000, -5
    order.add_primary_key("PK__Order__00000000000000A1", ["OrderId"])
    order.add_foreign_key("FK_Order_Customer", ["CustomerId"], "Customer", on_delete="CASCADE",
                          on_update="SET NULL")
    order.add_foreign_key("FK_Order_Customer_Code", ["CustCode", "CustName"], "Customer",
                          ref_index="UQ__Customer__0000000000000012", on_delete="SET DEFAULT")
    order.add_index("IX_Order_Customer", ["CustomerId", "OrderId"])
    for i in range(2):
        order.add_row({"OrderId": 1000 - 5 * i, "CustomerId": 1, "Amount": 1, "Paid": True, "Note": None,
                       "CustCode": "AB  ", "CustName": "c0"})
    for change in damage:
        change(db)
    return db


SHOP = {
    "Customer": {
        "columns": numbered([
            col("Id", "int", False, identity={"seed": 1, "increment": 1, "next": 4}),
            col("Name", "nvarchar(40)", False),
            col("Code", "nchar(4)", default="('AB')"),
            col("Created", "datetime", default="(getdate())"),
            col("Token", "uniqueidentifier", False, default="(newid())"),
        ]),
        "primary_key": {"name": "PK_Customer", "columns": ["Id"]},
        "unique": [{"name": "UQ__Customer__0000000000000012", "columns": ["Code", "Name"]}],
        "foreign_keys": [],
        "indexes": [{"name": "IX_Customer_Name", "columns": ["Name"], "unique": False},
                    {"name": "IX_Customer_Token", "columns": ["Token"], "unique": True}],
        "row_count": 3,
    },
    "Order": {
        "columns": numbered([
            col("OrderId", "bigint", False, identity={"seed": 1000, "increment": -5, "next": 990}),
            col("CustomerId", "int"),
            col("Amount", "numeric(18,2)", False, default="0"),
            col("Paid", "bit", default="((0))"),
            col("Note", "ntext"),
            col("CustCode", "nchar(4)"),
            col("CustName", "nvarchar(40)"),
        ]),
        "primary_key": {"name": "PK__Order__00000000000000A1", "columns": ["OrderId"]},
        "unique": [],
        "foreign_keys": [
            {"name": "FK_Order_Customer", "columns": ["CustomerId"], "ref_table": "Customer",
             "ref_columns": ["Id"], "on_delete": "CASCADE", "on_update": "SET NULL"},
            {"name": "FK_Order_Customer_Code", "columns": ["CustCode", "CustName"], "ref_table": "Customer",
             "ref_columns": ["Code", "Name"], "on_delete": "SET DEFAULT", "on_update": "NO ACTION"},
        ],
        "indexes": [{"name": "IX_Order_Customer", "columns": ["CustomerId", "OrderId"], "unique": False}],
        "row_count": 2,
    },
}


def describe_all(path, **kwargs):
    with sdfkit.open(path, **kwargs) as db:
        return {name: as_dict(db.describe(name)) for name in db.list_tables()}


def test_every_piece_of_a_definition_round_trips(tmp_path):
    assert describe_all(build_shop().write(tmp_path / "shop.sdf")) == SHOP


def test_definition_survives_encryption(tmp_path):
    path = build_shop().write(tmp_path / "shop.sdf", password="pw", mode=3)
    assert describe_all(path, password="pw") == SHOP


def test_stored_row_count_is_what_the_table_page_says(tmp_path):
    db = build_shop()
    db.table("Customer").stored_row_count = 70000
    with sdfkit.open(db.write(tmp_path / "f.sdf")) as f:
        assert f.describe("Customer").row_count == 70000
        assert f.count("Customer") == 3  # the rows themselves are not read for it


def test_the_current_copy_of_a_table_page_counts(tmp_path):
    # A stale copy further on in the file holds other counters; the page map
    # names the current one.
    db = build_shop()
    stale = struct.pack("<I", 999)
    db.add_stale_copy(db.table("Customer").table_page_number,
                      lambda page: page.data.__setitem__(slice(0x184, 0x188), stale))
    assert describe_all(db.write(tmp_path / "f.sdf")) == SHOP


# -- each check that rejects a damaged piece --------------------------------------

def _set_customer(attr, value):
    return lambda db: setattr(db.table("Customer"), attr, value)


def _page_header(table, **header):
    return lambda db: db.table(table).table_page.set_header(**header)


def _catalog(row):
    return lambda db: db.add_catalog_row(row)


def _customer_key(columns):
    return catalog.key_entries(columns)


NO_COUNTERS = {"seed": 1, "increment": 1, "next": None}

# (case, damage, table, what it changes in the shop's definition)
FALLBACKS = [
    ("identity range of another type", _set_customer("identity_range", (-2 ** 15, 2 ** 15 - 1)),
     "Customer", {"identity": NO_COUNTERS}),
    ("zero identity increment", _set_customer("identity_increment", 0), "Customer", {"identity": NO_COUNTERS}),
    ("table page of another type", _page_header("Customer", page_type=0x50), "Customer",
     {"identity": NO_COUNTERS, "row_count": None}),
    ("table page id unknown to the map",
     lambda db: db.table("Customer").table_page.set_header(lid=max(p.lid for p in db._pages) + 9),
     "Customer", {"identity": NO_COUNTERS, "row_count": None}),
    ("index key naming a column past the table",
     _catalog(catalog.index_row("Customer", "IX_Bad", _customer_key([(9, 3)]))), "Customer", {}),
    ("index key with another type code",
     _catalog(catalog.index_row("Customer", "IX_Bad", _customer_key([(1, 3)]))), "Customer", {}),
    ("index key of a broken length",
     _catalog(catalog.index_row("Customer", "IX_Bad", _customer_key([(1, 8)])[:-1])), "Customer", {}),
    ("empty index key", _catalog(catalog.index_row("Customer", "IX_Bad", b"")), "Customer", {}),
    ("unique constraint whose index is missing",
     _catalog(catalog.constraint_row("Order", "UQ_Other", catalog.CON_UNIQUE, index="IX_Missing")),
     "Order", {}),
    ("second primary key",
     _catalog(catalog.constraint_row("Order", "IX_Order_Customer", catalog.CON_PRIMARY_KEY,
                                     index="IX_Order_Customer")),
     "Order", {}),
    ("foreign key to an unknown table",
     _catalog(catalog.constraint_row("Order", "FK_Bad", catalog.CON_FOREIGN_KEY, index="FK_Bad",
                                     target_index="PK_Customer", target_table="Nowhere",
                                     key=catalog.key_entries([(1, 3)]), on_delete=0, on_update=0)),
     "Order", {}),
    ("foreign key to an unknown index",
     _catalog(catalog.constraint_row("Order", "FK_Bad", catalog.CON_FOREIGN_KEY, index="FK_Bad",
                                     target_index="IX_Missing", target_table="Customer",
                                     key=catalog.key_entries([(1, 3)]), on_delete=0, on_update=0)),
     "Order", {}),
    ("foreign key with an unknown action",
     _catalog(catalog.constraint_row("Order", "FK_Bad", catalog.CON_FOREIGN_KEY, index="FK_Bad",
                                     target_index="PK_Customer", target_table="Customer",
                                     key=catalog.key_entries([(1, 3)]), on_delete=4, on_update=0)),
     "Order", {}),
    ("foreign key with more columns than the referenced key",
     _catalog(catalog.constraint_row("Order", "FK_Bad", catalog.CON_FOREIGN_KEY, index="FK_Bad",
                                     target_index="PK_Customer", target_table="Customer",
                                     key=catalog.key_entries([(1, 3), (0, 5)]), on_delete=0, on_update=0)),
     "Order", {}),
]


def _expected_after(table, change):
    expected = json.loads(json.dumps(SHOP[table]))
    for key, value in change.items():
        if key == "identity":
            first = expected["columns"][0]
            first["identity"] = value
        else:
            expected[key] = value
    return expected


@pytest.mark.parametrize("case,damage,table,change", FALLBACKS, ids=[c[0] for c in FALLBACKS])
def test_a_damaged_piece_is_left_out_and_the_rest_kept(tmp_path, case, damage, table, change):
    path = build_shop(damage).write(tmp_path / "f.sdf")
    got = describe_all(path)
    assert got[table] == _expected_after(table, change)
    other = "Order" if table == "Customer" else "Customer"
    assert got[other] == SHOP[other]


def test_counters_of_a_table_without_identity_column_are_not_reported(tmp_path):
    # A table that lost its identity column keeps the old counters on its page.
    db = DatabaseBuilder(engine=True, table_pages=True)
    t = db.add_table("T", [Column("a", "int", nullable=False)])
    t.identity_range, t.identity_seed = (-2 ** 31, 2 ** 31 - 1), 7
    info = describe_all(db.write(tmp_path / "f.sdf"))["T"]
    assert info["columns"] == [col("a", "int", False, ordinal=1)]
    assert info["row_count"] == 0


def test_without_a_page_map_no_table_page_is_trusted(tmp_path):
    # Only the map tells the current copy of a page from a stale one.
    f = build_shop(stale_copies=False).build()
    struct.pack_into("<I", f.page0, SdfFile.ROOT_OFFSET, 0)  # no root page: no page map
    got = describe_all(f.write(tmp_path / "f.sdf"))
    assert got == {name: _expected_after(name, {"identity": NO_COUNTERS, "row_count": None}) for name in SHOP}


def test_table_page_id_is_its_low_twenty_bits(tmp_path):
    db = DatabaseBuilder(engine=True, table_pages=True)
    t = db.add_table("T", [Column("id", "bigint", nullable=False, identity=True)], table_page_lid=0x600,
                     table_page_id=0x600 | (0xABC << 20))
    t.identity_seed = 5
    t.add_row({"id": 5})
    got = describe_all(db.write(tmp_path / "f.sdf"))["T"]
    assert got["row_count"] == 1
    assert got["columns"][0]["identity"] == {"seed": 5, "increment": 1, "next": 6}


def test_engine_table_without_table_page_has_no_counters(tmp_path):
    db = DatabaseBuilder(engine=True)
    db.add_table("T", [Column("id", "int", nullable=False, identity=True), Column("v", "real")])
    got = describe_all(db.write(tmp_path / "f.sdf"))["T"]
    assert got["row_count"] is None
    assert got["columns"] == numbered([col("id", "int", False, identity=NO_COUNTERS), col("v", "real")])


def test_a_column_row_that_is_not_an_engine_row_gives_the_plain_form(tmp_path):
    db = DatabaseBuilder(engine=True, table_pages=True)
    t = db.add_table("T", [Column("id", "int", nullable=False, identity=True, default="1"),
                           Column("code", "nchar", size=4)])
    t.add_primary_key("PK_T", ["id"])
    # One more column row in the plain form: the table is no longer
    # described in full, and nchar is unknown to the plain form.
    db.add_catalog_row(catalog.column_row("T", "extra", type_code=3, size=4, catalog_ordinal=3))
    with sdfkit.open(db.write(tmp_path / "f.sdf")) as f:
        schema = f.table_schema("T")
        info = as_dict(f.describe("T"))
    assert [c["name"] for c in info["columns"]] == [c.name for c in schema]
    assert all(c["nullable"] and c["identity"] is None and c["default"] is None for c in info["columns"])
    assert info["primary_key"] is None and info["row_count"] is None


# -- the plain catalog form ----------------------------------------------------------

def test_plain_catalog_gives_nullable_columns_and_nothing_else(tmp_path):
    db = DatabaseBuilder(noise_seed=3)
    db.add_table("T", [Column("id", "int", nullable=False), Column("name", "nvarchar", size=20),
                       Column("amount", "numeric", precision=9, scale=3), Column("code", "nchar", size=10),
                       Column("odd", 42, size=4)])
    got = describe_all(db.write(tmp_path / "f.sdf"))["T"]
    assert got == {
        "columns": numbered([col("id", "int"), col("name", "nvarchar(10)"), col("amount", "numeric(9,3)"),
                             col("code", "unknown(7)"), col("odd", "unknown(42)")]),
        "primary_key": None, "unique": [], "foreign_keys": [], "indexes": [], "row_count": None,
    }


# -- declared types --------------------------------------------------------------------

TYPES = [
    (Column("a", "tinyint"), "tinyint"),
    (Column("a", "smallint"), "smallint"),
    (Column("a", "int"), "int"),
    (Column("a", "bigint"), "bigint"),
    (Column("a", "nchar", size=20), "nchar(10)"),
    (Column("a", "nvarchar", size=8000), "nvarchar(4000)"),
    (Column("a", "ntext"), "ntext"),
    (Column("a", "binary", size=16), "binary(16)"),
    (Column("a", "varbinary", size=8000), "varbinary(8000)"),
    (Column("a", "image"), "image"),
    (Column("a", "datetime"), "datetime"),
    (Column("a", "uniqueidentifier"), "uniqueidentifier"),
    (Column("a", "bit"), "bit"),
    (Column("a", "real"), "real"),
    (Column("a", "float"), "float"),
    (Column("a", "money"), "money"),
    (Column("a", "numeric", precision=18, scale=0), "numeric(18,0)"),
    (Column("a", "numeric", precision=38, scale=38), "numeric(38,38)"),
    (Column("a", 42, size=4), "unknown(42)"),
]


@pytest.mark.parametrize("column,sql_type", TYPES, ids=[t[1] for t in TYPES])
def test_declared_type_as_sql(tmp_path, column, sql_type):
    db = DatabaseBuilder(engine=True)
    db.add_table("T", [Column("id", "int"), column])
    assert describe_all(db.write(tmp_path / "f.sdf"))["T"]["columns"][1]["sql_type"] == sql_type


# -- collation -------------------------------------------------------------------------

@pytest.mark.parametrize("locale_id,case_sensitive", [(1033, False), (3082, True), (2052, True), (1046, False)])
def test_file_info_reports_locale_and_case(tmp_path, locale_id, case_sensitive):
    db = DatabaseBuilder(engine=True, locale_id=locale_id, case_sensitive=case_sensitive)
    db.add_table("T", [Column("a", "int")])
    path = db.write(tmp_path / "f.sdf", password="pw", mode=4)
    info = sdfkit.file_info(path)  # no password needed
    assert (info.locale_id, info.case_sensitive) == (locale_id, case_sensitive)


def test_case_flag_is_one_bit_of_the_flags_word(tmp_path):
    f = DatabaseBuilder().build()
    struct.pack_into("<I", f.page0, 0x38, 0xFFFFFFFB)  # every bit but the case flag
    info = sdfkit.file_info(f.write(tmp_path / "f.sdf"))
    assert info.case_sensitive is False


# -- the Python objects --------------------------------------------------------------------

@pytest.fixture
def shop(tmp_path):
    with sdfkit.open(build_shop().write(tmp_path / "shop.sdf")) as db:
        yield db


def test_describe_takes_str_and_bytes_and_gives_equal_values(shop):
    assert shop.describe("Order") == shop.describe(b"Order") == shop.describe(bytearray(b"Order"))
    assert shop.describe("Order") != shop.describe("Customer")
    assert shop.describe("Order").columns[0] != shop.describe("Customer").columns[0]
    assert shop.describe("Order").columns[0].identity != shop.describe("Customer").columns[0].identity
    assert shop.describe("Order").foreign_keys[0] != shop.describe("Order").foreign_keys[1]
    assert shop.describe("Customer").indexes[0] != shop.describe("Customer").indexes[1]
    assert shop.describe("Customer").primary_key != shop.describe("Customer").unique[0]
    assert shop.describe("Order") != "Order"


def test_describe_columns_match_table_schema(shop):
    for name in shop.list_tables():
        info = shop.describe(name)
        assert info.name == name
        assert [(c.ordinal, c.name) for c in info.columns] == [(c.ordinal, c.name) for c in shop.table_schema(name)]


@pytest.mark.parametrize("name", ["Nope", "order", b"Nope"])
def test_unknown_table_raises_index_error(shop, name):
    shown = name if isinstance(name, str) else name.decode()
    with pytest.raises(IndexError, match=f"^no such table: {shown}$"):
        shop.describe(name)


def test_describe_after_close_raises_and_earlier_results_stay_usable(tmp_path):
    db = sdfkit.open(build_shop().write(tmp_path / "shop.sdf"))
    info = db.describe("Customer")
    db.close()
    with pytest.raises(ValueError, match="^database is closed$"):
        db.describe("Customer")
    assert as_dict(info) == SHOP["Customer"]


@pytest.mark.parametrize("cls", [_sdfkit.TableInfo, _sdfkit.ColumnInfo, _sdfkit.Identity, _sdfkit.Key,
                                 _sdfkit.ForeignKey, _sdfkit.Index])
def test_classes_are_made_only_by_the_reader(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)
    assert getattr(sdfkit, cls.__name__) is cls


def test_values_are_read_only_and_repr_shows_them(shop):
    info = shop.describe("Order")
    with pytest.raises(AttributeError):
        info.name = "x"
    fk = info.foreign_keys[0]
    assert repr(fk) == ("ForeignKey(name='FK_Order_Customer', columns=['CustomerId'], ref_table='Customer', "
                        "ref_columns=['Id'], on_delete='CASCADE', on_update='SET NULL')")
    assert repr(info.columns[0]) == ("ColumnInfo(name='OrderId', ordinal=1, sql_type='bigint', nullable=False, "
                                     "default=None, identity=Identity(seed=1000, increment=-5, next=990))")
    assert repr(info).startswith("TableInfo(name='Order', columns=[ColumnInfo(name='OrderId'")
    assert repr(info).endswith("row_count=2)")


# -- the real sample files --------------------------------------------------------------

def _schema_files():
    folder = REALDATA_DIR / "schema"
    return sorted(p.stem for p in folder.glob("*.json")) or ["(no sample files)"]


def _open_real(realdata_dir, stem):
    with open(realdata_dir / "MANIFEST.tsv", newline="") as f:
        passwords = {row["file"]: row["password"] for row in csv.DictReader(f, delimiter="\t")}
    password = passwords[stem + ".sdf"]
    return sdfkit.open(realdata_dir / (stem + ".sdf"), None if password == "-" else password)


def test_every_sample_file_has_an_expected_schema(realdata_dir):
    with open(realdata_dir / "MANIFEST.tsv", newline="") as f:
        files = {row["file"][:-4] for row in csv.DictReader(f, delimiter="\t")}
    assert files == set(_schema_files())


@pytest.mark.parametrize("stem", _schema_files())
def test_sample_file_describes_as_expected(realdata_dir, stem):
    expected = json.loads((realdata_dir / "schema" / (stem + ".json")).read_text(encoding="utf-8"))
    info = sdfkit.file_info(realdata_dir / (stem + ".sdf"))
    assert (info.locale_id, info.case_sensitive) == (expected["locale_id"], expected["case_sensitive"])
    with _open_real(realdata_dir, stem) as db:
        assert sorted(db.list_tables()) == sorted(expected["tables"])
        for name in db.list_tables():
            assert as_dict(db.describe(name)) == expected["tables"][name], name


@pytest.mark.parametrize("stem", _schema_files())
def test_sample_file_stored_row_counts_equal_the_rows_read(realdata_dir, stem):
    with _open_real(realdata_dir, stem) as db:
        counts = {name: (db.describe(name).row_count, db.count(name)) for name in db.list_tables()}
    assert {name: stored for name, (stored, _) in counts.items()} == {name: read for name, (_, read) in counts.items()}
