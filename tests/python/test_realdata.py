"""Every engine-written sample file opens (with its password) and every table
reads through read_table and iterate_table with the known row counts and
values."""

import csv
import datetime
import decimal
import json

import pytest

import _sdfkit

ROWS = {
    "northwind_syncfusion_colchooser.sdf": {
        "Categories": 8, "Customers": 91, "Employees": 15, "Order Details": 2820, "Orders": 1078,
        "Products": 77, "Shippers": 3, "Suppliers": 29},
    "busstation_enc.sdf": {
        "bus": 0, "bus_station": 0, "carrier": 5, "from_the_city": 1, "lines": 3, "login": 42, "price_list": 0,
        "tickets": 2, "to_the_city": 12, "workers": 4},
    "studentskiservis_baza35.sdf": {
        "Drzave": 5, "Ispiti": 110, "Mjesto_Rodjenja": 22, "Profesor": 17, "Student": 6, "Studijski_predmeti": 21,
        "Studijski_program": 19, "Uplate": 23, "predmeti": 21},
    "personalwiki_bindebug35.sdf": {"Page": 2, "Project": 1, "Revision": 8},
    "naplatabus_obj_enc35.sdf": {
        "chargedTicket": 0, "counter": 1, "price": 30, "subscriber": 0, "ticket": 2154, "users": 12,
        "vehicle": 1668, "vehicleType": 3},
    "avpresenter.sdf": {"Flags": 0, "Items": 0, "Schedules": 0},
    "northwindoledb_moraschi.sdf": {
        "assoc_spans": 0, "assoc_text": 0, "base_class_parents": 0, "code_item_kinds": 59, "code_items": 0,
        "config_files": 0, "configs": 1, "file_map": 0, "file_signatures": 0, "files": 0, "parsers": 2,
        "projects": 1, "properties": 3, "refs": 0, "symbols": 0},
    "library_vcssdfdb.sdf": {"books": 3},
    "movietheatre_appdata.sdf": {
        "Distributors": 1, "Employers": 0, "Employers_Jobs": 0, "Films": 1, "Films_Types": 0, "Jobs": 2,
        "Projections": 1, "Rooms": 1, "Seats": 0, "Tickets": 0, "Types": 0},
    "mikiskg_release_de35.sdf": {"Fotos": 0, "Verknüpfung": 0},
    "gmi_copy_enc40_decimal.sdf": {
        "Cartaz": 0, "Empresa": 0, "Imagem": 0, "ItemProgramacao": 0, "ItensTabela": 0, "Licenca": 0,
        "Programacao": 0, "Registro": 0, "Tabelas": 0},
    "vs2012_browsedb_phonebook.sdf": {
        "assoc_spans": 8, "assoc_text": 15, "base_class_parents": 0, "code_item_kinds": 60, "code_items": 8712,
        "config_files": 16, "configs": 1, "file_map": 20, "file_signatures": 18, "files": 18, "parsers": 3,
        "projects": 1, "properties": 3, "refs": 0, "symbols": 0},
    "report_v35_bigimages.sdf": {
        "Photos": 2, "Posts": 16, "PrintTable": 1, "Types": 3, "UsersObjects": 6, "UsersPosts": 2, "cards": 2,
        "objects": 3, "users": 2},
    # 113 tables: the counts their table pages store, from the expected schema.
    "nopcommerce370_v40_113tables.sdf": None,
}

MODES = {"busstation_enc.sdf": 3, "naplatabus_obj_enc35.sdf": 2, "gmi_copy_enc40_decimal.sdf": 3}


def _passwords(realdata_dir):
    with open(realdata_dir / "MANIFEST.tsv", newline="") as f:
        return {row["file"]: row["password"] for row in csv.DictReader(f, delimiter="\t")}


def _open(realdata_dir, name):
    password = _passwords(realdata_dir)[name]
    path = str(realdata_dir / name)
    return _sdfkit.SqlceDatabase(path) if password == "-" else _sdfkit.SqlceDatabase(path, password)


def test_manifest_lists_the_known_files(realdata_dir):
    assert set(_passwords(realdata_dir)) == set(ROWS)


def _expected_rows(realdata_dir, name):
    if ROWS[name] is not None:
        return ROWS[name]
    with open(realdata_dir / "schema" / (name[:-4] + ".json"), encoding="utf-8") as f:
        tables = json.load(f)["tables"]
    return {t: tables[t]["row_count"] for t in sorted(tables, key=lambda t: t.encode("utf-8"))}


@pytest.mark.parametrize("name", sorted(ROWS))
def test_every_table_reads(realdata_dir, name):
    expected = _expected_rows(realdata_dir, name)
    with _open(realdata_dir, name) as db:
        assert int(db.get_encryption_mode()) == MODES.get(name, 0)
        assert int(_sdfkit.SqlceDatabase.get_encryption_mode_from_file(str(realdata_dir / name))) == MODES.get(name, 0)
        assert db.list_tables() == list(expected)
        for table, count in expected.items():
            rows = db.read_table(table)
            assert len(rows) == count, table
            assert db.count(table) == count, table
            iterated = list(db.iterate_table(table))
            assert iterated == rows, table     # LazyLob cells compare by content
            names = db.columns(table)
            assert all(list(r) == names for r in rows), table
            for row in rows:                   # every large value reads whole
                for value in row.values():
                    if isinstance(value, _sdfkit.LazyLob):
                        assert len(b"".join(value.read_chunks())) == int(repr(value).split("=")[1][:-1])


def _first(db, table):
    return db.read_table(table)[0]


def test_northwind_values(realdata_dir):
    with _open(realdata_dir, "northwind_syncfusion_colchooser.sdf") as db:
        cat = _first(db, "Categories")
        assert (cat["Category ID"], cat["Category Name"]) == (1, "Beverages")
        assert cat["Description"].read() == "Soft drinks, coffees, teas, beer, and ale"
        assert repr(cat["Description"]) == "<LazyLob text length=82>"
        assert len(cat["Picture"].read()) == 10782
        emp = _first(db, "Employees")
        assert (emp["Last Name"], emp["First Name"]) == ("Davolio", "Nancy")
        assert emp["Birth Date"] == datetime.datetime(1948, 12, 8)
        assert emp["Address"] == "507 - 20th Ave. E.\r\nApt. 2A"
        prod = _first(db, "Products")
        assert (prod["Product Name"], prod["English Name"], prod["Unit Price"]) == ("Chai", "Dharamsala Tea", 18.0)
        details = db.read_table("Order Details")
        assert len({(d["Order ID"], d["Product ID"]) for d in details}) == 2820
        assert any(d["Discount"] == 0.15000000596046448 for d in details)   # a real column
        assert {c.type_name for c in db.table_schema("Order Details")} >= {"float/real", "money"}


def test_busstation_values(realdata_dir):
    with _open(realdata_dir, "busstation_enc.sdf") as db:
        assert {tuple(r.values()) for r in db.read_table("carrier")} >= {(7, "UBLA-TOURS", "Vuka Karadzica 25, Trebinje")}
        assert _first(db, "login") == {"Id": 1, "username": "nesto", "password": "nesto"}
        worker = _first(db, "workers")
        assert (worker["Id"], worker["first_name"], worker["last_name"], worker["jmbg"]) == (
            8, "Milica", "Jovanovic", "5648792135478")


def test_studentskiservis_values(realdata_dir):
    with _open(realdata_dir, "studentskiservis_baza35.sdf") as db:
        student = _first(db, "Student")
        assert (student["ime"], student["prezime"], student["pol"], student["JMBG"], student["broj_indexa"]) == (
            "Vladimir", "Kunarac", "muško", "2309992230019", "MR6/11")
        assert student["email"] == "vladimir.kunarac@gmail.com"
        assert student["datum_rodjenja"] == datetime.datetime(1992, 9, 23)
        assert tuple(_first(db, "Profesor").values()) == (
            1, "Milenko", "Pikula", "Profesor doktor", datetime.datetime(1947, 10, 10), 6, "Profesor")
        assert _first(db, "Drzave") == {"id": 0, "naziv_drzave": "Bosna i Hercegovina"}
        programs = {r["id"]: r["naziv_programa"] for r in db.read_table("Studijski_program")}
        assert programs[1] == "Matematika i računarstvo"
        short = [r for r in db.read_table("Ispiti") if r["ocjena"] is None and r["ispitni_rok"] is None]
        assert len(short) >= 10


def test_personalwiki_values(realdata_dir):
    with _open(realdata_dir, "personalwiki_bindebug35.sdf") as db:
        assert db.read_table("Project") == [{"ProjectId": 4, "ProjectTitle": "Personal wiki"}]
        assert [tuple(r.values()) for r in db.read_table("Page")] == [(1, "Features", 4), (2, "System Requirements", 4)]
        revisions = db.read_table("Revision")
        assert [r["RevisionId"] for r in revisions] == [1, 2, 5, 6, 7, 8, 11, 12]
        first = revisions[0]
        assert first["PageId"] == 2
        assert first["RevisionTimestamp"] == datetime.datetime(2011, 5, 18, 22, 44, 27, 130000)
        assert repr(first["RevisionText"]) == "<LazyLob text length=490>"
        assert first["RevisionText"].read().startswith("Minimum\r\n----------\r\n.NET Framework 4.0 or newer")


def test_naplatabus_values(realdata_dir):
    with _open(realdata_dir, "naplatabus_obj_enc35.sdf") as db:
        price = _first(db, "price")
        assert tuple(price.values()) == (decimal.Decimal("50.000000000"), True, "Pojedinačni prijevoz", "Kamion")
        assert str(price["charge"]) == "50.000000000"
        assert db.read_table("counter") == [{"ticketCounter": 67}]
        assert [r["type"] for r in db.read_table("vehicleType")] == ["Kamion", "osobno-v", "Bus"]
        ticket = _first(db, "ticket")
        assert (ticket["licencePlates"], ticket["TicketType"], ticket["vehicleType"], ticket["username"]) == (
            "SDGLA10", "Pojedinačni prijevoz", "Kamion", "Marjan Kunic")
        assert ticket["checkedIn"] == datetime.datetime(2014, 10, 9, 11, 12, 4)
        assert ticket["charged"] == 150


def test_small_files_values(realdata_dir):
    with _open(realdata_dir, "northwindoledb_moraschi.sdf") as db:
        assert _first(db, "projects")["name"] == r"i:\visual studio 2010\projects\northwindoledb\northwindoledb.vcxproj"
        assert {(r["name"], r["value"]) for r in db.read_table("properties")} >= {("version", "10.00033")}
        config = _first(db, "configs")
        assert config["name"] == "Template|Win32" and repr(config["config_options"]) == "<LazyLob text length=422>"
    with _open(realdata_dir, "library_vcssdfdb.sdf") as db:
        assert _first(db, "books") == {"id": 1, "title": "VC#"}
    with _open(realdata_dir, "movietheatre_appdata.sdf") as db:
        assert tuple(_first(db, "Films").values()) == (2, "Zootopia", 120, True, 1)
        assert tuple(_first(db, "Projections").values()) == (1, 2, 1, 6.0, datetime.datetime(2017, 2, 10, 20, 0))
    with _open(realdata_dir, "vs2012_browsedb_phonebook.sdf") as db:
        assert _first(db, "projects")["name"] == r"d:\visualstudio2012\projects\phonebook\phonebook.vcxproj"
        assert _first(db, "files")["name"] == r"d:\visualstudio2012\projects\phonebook\phonebook.c"
        assert _first(db, "code_items")["name"] == "phoneBook.h"
        assert {(r["name"], r["value"]) for r in db.read_table("properties")} >= {("version", "11.00040")}
    with _open(realdata_dir, "gmi_copy_enc40_decimal.sdf") as db:
        valor = {c.name: c for c in db.table_schema("ItensTabela")}["VALOR"]
        assert (valor.type_name, valor.declared_size, valor.precision, valor.scale) == ("numeric/decimal", 9, 15, 2)
    with _open(realdata_dir, "mikiskg_release_de35.sdf") as db:
        assert "Verknüpfung" in db.list_tables()


def test_wrong_password_on_real_files(realdata_dir):
    for name in MODES:
        with pytest.raises(_sdfkit.InvalidPasswordError):
            _sdfkit.SqlceDatabase(str(realdata_dir / name), "not-the-password")
        with pytest.raises(RuntimeError, match="password required"):
            _sdfkit.SqlceDatabase(str(realdata_dir / name))
