// Table catalogs of real engine-written files: names in byte order,
// columns, types, ordinals, positions and data pages.

#include <algorithm>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "sdf/infrastructure/file_storage.hpp"
#include "sdf/parsing/sdf_page_cipher.hpp"
#include "sdf/parsing/table_catalog_builder.hpp"

namespace sdf::parsing {
namespace {

using domain::ColumnType;
using domain::TableDef;

// Root folder of the sample files, fixed at build time; each test below skips unless the manifest
// in it exists.
const std::string kDir = SDFKIT_REALDATA_DIR;

// Keeps one opened file's readers together. Members are destroyed in reverse order, so tables and
// directory go before the storage the directory was built over. The storage sits behind a
// unique_ptr, so returning the struct by value leaves that storage at the same address.
struct OpenedCatalog {
    std::unique_ptr<infrastructure::FileStorage> storage;
    std::shared_ptr<PageDirectory> directory;
    std::map<std::string, TableDef> tables;
};

// Wires the readers in the order each needs the one before: storage, the page directory over it,
// the catalog scanner over the directory, the builder that reads table definitions, and last the
// pass that gives tables their data pages.
OpenedCatalog Open(const std::string& file, const std::string& password) {
    OpenedCatalog out;
    const std::string path = kDir + "/" + file;
    // An empty password opens the file without a cipher; any other password builds the page cipher
    // from page 0, read raw because the ciphered storage does not exist yet.
    if (password.empty()) {
        out.storage = std::make_unique<infrastructure::FileStorage>(path);
    } else {
        domain::ByteVector page0 = infrastructure::ReadFirstPageRaw(path);
        out.storage = std::make_unique<infrastructure::FileStorage>(
            path, std::make_shared<SdfPageCipher>(domain::ByteSpan(page0), password));
    }
    out.directory = std::make_shared<PageDirectory>(*out.storage);
    auto scanner = std::make_shared<CatalogPageScanner>(out.directory);
    TableCatalogBuilder builder(scanner, std::make_shared<CatalogRowDecoder>());
    out.tables = builder.BuildTables(*out.storage);
    // Index by ObjectId of pointers into out.tables; std::map nodes never move, so the pointers
    // stay valid while AssignDataPages fills them. Two tables with one id would leave only the
    // later one in name order.
    std::map<std::uint32_t, TableDef*> byId;
    for (auto& [name, t] : out.tables) byId[t.ObjectId()] = &t;
    // Must follow BuildTables, since it writes data page numbers into the tables reached through
    // byId.
    scanner->AssignDataPages(*out.storage, byId);
    return out;
}

// One file's expected shape: its total page count, the count of pages the page-map walk yields,
// and its tables in the order std::map keys them.
struct ExpectedFile {
    const char* file;
    const char* password;
    std::uint64_t pages;
    std::uint64_t currentPages;
    // Here the count only decides whether a table must own data pages; the row tests check the
    // counts themselves.
    std::vector<std::pair<std::string, int>> tables;  // name, row count
};

// Names are listed in std::string byte order, so uppercase sorts before lowercase ("Uplate" before
// "predmeti") and a space before a letter ("Order Details" before "Orders"). In every entry
// currentPages is below pages.
const std::vector<ExpectedFile>& Files() {
    static const std::vector<ExpectedFile> files = {
        {"northwind_syncfusion_colchooser.sdf", "", 534, 422,
         {{"Categories", 8}, {"Customers", 91}, {"Employees", 15}, {"Order Details", 2820}, {"Orders", 1078},
          {"Products", 77}, {"Shippers", 3}, {"Suppliers", 29}}},
        {"busstation_enc.sdf", "boj007", 48, 32,
         {{"bus", 0}, {"bus_station", 0}, {"carrier", 5}, {"from_the_city", 1}, {"lines", 3}, {"login", 42},
          {"price_list", 0}, {"tickets", 2}, {"to_the_city", 12}, {"workers", 4}}},
        {"studentskiservis_baza35.sdf", "", 93, 56,
         {{"Drzave", 5}, {"Ispiti", 110}, {"Mjesto_Rodjenja", 22}, {"Profesor", 17}, {"Student", 6},
          {"Studijski_predmeti", 21}, {"Studijski_program", 19}, {"Uplate", 23}, {"predmeti", 21}}},
        {"personalwiki_bindebug35.sdf", "", 37, 27, {{"Page", 2}, {"Project", 1}, {"Revision", 8}}},
        {"naplatabus_obj_enc35.sdf", "arcanecode", 160, 150,
         {{"chargedTicket", 0}, {"counter", 1}, {"price", 30}, {"subscriber", 0}, {"ticket", 2154}, {"users", 12},
          {"vehicle", 1668}, {"vehicleType", 3}}},
        {"avpresenter.sdf", "", 12, 9, {{"Flags", 0}, {"Items", 0}, {"Schedules", 0}}},
        {"northwindoledb_moraschi.sdf", "", 85, 75,
         {{"assoc_spans", 0}, {"assoc_text", 0}, {"base_class_parents", 0}, {"code_item_kinds", 59},
          {"code_items", 0}, {"config_files", 0}, {"configs", 1}, {"file_map", 0}, {"file_signatures", 0},
          {"files", 0}, {"parsers", 2}, {"projects", 1}, {"properties", 3}, {"refs", 0}, {"symbols", 0}}},
        {"library_vcssdfdb.sdf", "", 9, 6, {{"books", 3}}},
        {"movietheatre_appdata.sdf", "", 48, 32,
         {{"Distributors", 1}, {"Employers", 0}, {"Employers_Jobs", 0}, {"Films", 1}, {"Films_Types", 0},
          {"Jobs", 2}, {"Projections", 1}, {"Rooms", 1}, {"Seats", 0}, {"Tickets", 0}, {"Types", 0}}},
        {"mikiskg_release_de35.sdf", "", 26, 12, {{"Fotos", 0}, {"Verkn\xC3\xBCpfung", 0}}},
        {"gmi_copy_enc40_decimal.sdf", "m1d1@", 40, 23,
         {{"Cartaz", 0}, {"Empresa", 0}, {"Imagem", 0}, {"ItemProgramacao", 0}, {"ItensTabela", 0}, {"Licenca", 0},
          {"Programacao", 0}, {"Registro", 0}, {"Tabelas", 0}}},
        {"vs2012_browsedb_phonebook.sdf", "", 592, 542,
         {{"assoc_spans", 8}, {"assoc_text", 15}, {"base_class_parents", 0}, {"code_item_kinds", 60},
          {"code_items", 8712}, {"config_files", 16}, {"configs", 1}, {"file_map", 20}, {"file_signatures", 18},
          {"files", 18}, {"parsers", 3}, {"projects", 1}, {"properties", 3}, {"refs", 0}, {"symbols", 0}}},
    };
    return files;
}

// The manifest's presence alone decides whether these tests run.
bool HaveRealData() { return std::filesystem::exists(kDir + "/MANIFEST.tsv"); }

class RealDataCatalogTest : public ::testing::TestWithParam<ExpectedFile> {};

TEST_P(RealDataCatalogTest, TablesColumnsAndPages) {
    if (!HaveRealData()) GTEST_SKIP() << "real .sdf files are not available";
    const ExpectedFile& e = GetParam();
    OpenedCatalog c = Open(e.file, e.password);

    // The expected values have WalkPages yielding fewer pages than PageCount for every file, e.g.
    // 422 of 534 for the Northwind sample.
    EXPECT_EQ(c.directory->PageCount(), e.pages);
    // ASSERT, so a file without a page map stops here before the walk below.
    ASSERT_TRUE(c.directory->HasPageMap());
    EXPECT_EQ(c.directory->WalkPages().size(), e.currentPages);

    std::vector<std::string> names, expected;
    for (const auto& [name, t] : c.tables) names.push_back(name);
    for (const auto& [name, rows] : e.tables) expected.push_back(name);
    // Compares the whole ordered list, so a missing, extra or misnamed table fails before the
    // per-table at() lookups.
    ASSERT_EQ(names, expected);

    for (const auto& [name, rows] : e.tables) {
        const TableDef& t = c.tables.at(name);
        SCOPED_TRACE(name);
        ASSERT_FALSE(t.Columns().empty());
        // Every table of these files passes the engine catalog and layout tests.
        EXPECT_TRUE(t.UsesPositions());
        for (std::size_t i = 0; i < t.Columns().size(); ++i) {
            // Ordinals must run 1..n in the order Columns() returns them, with no gap or repeat.
            EXPECT_EQ(t.Columns()[i].Ordinal(), i + 1);
            EXPECT_NE(t.Columns()[i].Type(), ColumnType::Unknown) << t.Columns()[i].Name();
        }
        // A table with zero rows may or may not own pages; only a table with rows must own some.
        if (rows > 0) {
            EXPECT_FALSE(t.DataPageNumbers().empty());
        }
        // No page assigned to a table may be one the directory summary marks as not current.
        for (std::uint64_t page : t.DataPageNumbers()) EXPECT_TRUE(c.directory->Summary(page).isCurrent);
    }
}

// Names each instance by the file name up to its first dot, so "library_vcssdfdb.sdf" becomes
// "library_vcssdfdb"; these names hold only letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Files, RealDataCatalogTest, ::testing::ValuesIn(Files()), [](const auto& info) {
    std::string name = info.param.file;
    return name.substr(0, name.find('.'));
});

struct ColumnExpect {
    const char* name;
    ColumnType type;
    std::uint16_t declaredSize;
    std::uint16_t position;
};

// An ASSERT on the column count ends only this helper, not the calling test, so the caller's later
// checks still run.
void ExpectColumns(const TableDef& t, const std::vector<ColumnExpect>& expected) {
    ASSERT_EQ(t.Columns().size(), expected.size()) << t.Name();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& c = t.Columns()[i];
        SCOPED_TRACE(c.Name());
        EXPECT_EQ(c.Name(), expected[i].name);
        EXPECT_EQ(c.Ordinal(), i + 1);
        EXPECT_EQ(c.Type(), expected[i].type);
        EXPECT_EQ(c.DeclaredSize(), expected[i].declaredSize);
        EXPECT_EQ(c.Position(), expected[i].position);
    }
}

TEST(RealDataCatalogColumns, StudentOrdinalsTypesAndPositions) {
    if (!HaveRealData()) GTEST_SKIP() << "real .sdf files are not available";
    OpenedCatalog c = Open("studentskiservis_baza35.sdf", "");
    const auto N = ColumnType::NVarChar, I = ColumnType::Int;
    // Fixed-size columns chain by byte size, not in ordinal order: datum_rodjenja 0+8 gives 8, +4
    // gives 12 for JMBG, +26 gives 38, then 42 and 46. The NVarChar columns are numbered 0 to 7
    // instead.
    ExpectColumns(c.tables.at("Student"), {{"ime", N, 40, 0},
                                           {"prezime", N, 40, 1},
                                           {"datum_rodjenja", ColumnType::DateTime, 8, 0},
                                           {"mjesto_rodjenja", I, 4, 8},
                                           {"godina_studija", I, 4, 42},
                                           {"pol", N, 20, 6},
                                           {"JMBG", ColumnType::NChar, 26, 12},
                                           {"broj_telefona", N, 30, 2},
                                           {"email", N, 200, 3},
                                           {"studijski_program", I, 4, 38},
                                           {"broj_indexa", N, 20, 4},
                                           {"sifra", N, 40, 5},
                                           {"koji_put", I, 4, 46},
                                           {"nacin_finansiranja", N, 32, 7}});
    // The two Bit columns take their own indexes 0 and 1, while the other fixed columns chain 0,
    // 4, 12, 20 by the sizes Int 4, DateTime 8 and BigInt 8.
    ExpectColumns(c.tables.at("Ispiti"), {{"Student", N, 20, 1},
                                          {"predmet", N, 40, 0},
                                          {"prijavio", ColumnType::Bit, 1, 0},
                                          {"polozio", ColumnType::Bit, 1, 1},
                                          {"izlazio", I, 4, 0},
                                          {"ispitni_rok", ColumnType::DateTime, 8, 4},
                                          {"uplatnice", ColumnType::BigInt, 8, 12},
                                          {"ocjena", I, 4, 20}});
}

TEST(RealDataCatalogColumns, RealDecimalAndGuidColumns) {
    if (!HaveRealData()) GTEST_SKIP() << "real .sdf files are not available";
    OpenedCatalog nw = Open("northwind_syncfusion_colchooser.sdf", "");
    // Offsets chain by size: 0, 4, 8, then 8+8 gives 16 and 16+2 gives 18.
    ExpectColumns(nw.tables.at("Order Details"), {{"Order ID", ColumnType::Int, 4, 0},
                                                  {"Product ID", ColumnType::Int, 4, 4},
                                                  {"Unit Price", ColumnType::Money, 8, 8},
                                                  {"Quantity", ColumnType::SmallInt, 2, 16},
                                                  {"Discount", ColumnType::Real, 4, 18}});

    OpenedCatalog gmi = Open("gmi_copy_enc40_decimal.sdf", "m1d1@");
    const TableDef& itens = gmi.tables.at("ItensTabela");
    // Only this one column is checked, found by name rather than by position.
    auto valor = std::find_if(itens.Columns().begin(), itens.Columns().end(),
                              [](const auto& col) { return col.Name() == "VALOR"; });
    ASSERT_NE(valor, itens.Columns().end());
    EXPECT_EQ(valor->Type(), ColumnType::Numeric);
    EXPECT_EQ(valor->Precision(), 15);
    EXPECT_EQ(valor->Scale(), 2);
    EXPECT_EQ(valor->DeclaredSize(), 9);

    OpenedCatalog av = Open("avpresenter.sdf", "");
    // The NVarChar column takes index 0, while the two GUIDs and the SmallInt chain 0, 16, 32 by
    // byte size.
    ExpectColumns(av.tables.at("Items"), {{"ID", ColumnType::UniqueIdentifier, 16, 0},
                                          {"ScheduleID", ColumnType::UniqueIdentifier, 16, 16},
                                          {"Filename", ColumnType::NVarChar, 400, 0},
                                          {"Ordinal", ColumnType::SmallInt, 2, 32}});
    // All three avpresenter tables hold zero rows, and none may own a data page.
    for (const auto& [name, t] : av.tables) EXPECT_TRUE(t.DataPageNumbers().empty()) << name;
}

}  // namespace
}  // namespace sdf::parsing
