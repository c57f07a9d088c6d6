// Reading the rows of engine-written sample files: row counts of every table,
// sample values, short-header rows, large values through the page map, and
// the page-once scan agreeing with the stateless one. Skipped when the sample
// folder is absent.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sdf/domain/values.hpp"
#include "sdf/infrastructure/file_storage.hpp"
#include "sdf/infrastructure/little_endian.hpp"
#include "sdf/parsing/catalog_page_scanner.hpp"
#include "sdf/parsing/catalog_row_decoder.hpp"
#include "sdf/parsing/lob_chain_registry.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/row_decoder.hpp"
#include "sdf/parsing/row_fragment_reassembler.hpp"
#include "sdf/parsing/sdf_page_cipher.hpp"
#include "sdf/parsing/table_catalog_builder.hpp"

namespace sdf::parsing {
namespace {

using domain::ByteVector;
using domain::ColumnValue;
using domain::Row;
using domain::TableDef;

// Same sample folder as the catalog tests.
const std::string kDir = SDFKIT_REALDATA_DIR;

// The manifest alone decides whether the sample tests run.
bool HaveSamples() { return std::ifstream(kDir + "/MANIFEST.tsv").good(); }

// Password of a sample file from the manifest ("-" for none).
std::string PasswordOf(const std::string& file) {
    std::ifstream in(kDir + "/MANIFEST.tsv");
    std::string line;
    // The first manifest line is the header and is read past.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t')) fields.push_back(field);
        // Matches the full file name, so PasswordOf("x") looks for "x.sdf"; a "-" in the last
        // field becomes an empty password.
        if (!fields.empty() && fields.front() == file + ".sdf") return fields.back() == "-" ? "" : fields.back();
    }
    // An unlisted file falls back to no password, which opens it without a cipher.
    return "";
}

// The reading components over one sample file, wired as the database does.
struct SampleFile {
    // Declared first, so it is destroyed last, after the directory and the decoder whose registry
    // was given this storage.
    std::unique_ptr<domain::IPageStorage> storage;
    std::shared_ptr<PageDirectory> directory;
    std::map<std::string, TableDef> tables;
    // Declared last, so it and its LobChainRegistry are destroyed before the storage and directory
    // that registry reads through.
    std::unique_ptr<RowDecoder> decoder;

    // Opens the file the same way as Open in the catalog tests, then adds a RowDecoder whose
    // LobChainRegistry reads large values through the same storage and directory.
    explicit SampleFile(const std::string& name) {
        const std::string path = kDir + "/" + name + ".sdf";
        const std::string password = PasswordOf(name);
        if (password.empty()) {
            storage = std::make_unique<infrastructure::FileStorage>(path);
        } else {
            const ByteVector page0 = infrastructure::ReadFirstPageRaw(path);
            storage = std::make_unique<infrastructure::FileStorage>(
                path, std::make_shared<SdfPageCipher>(domain::ByteSpan(page0), password));
        }
        directory = std::make_shared<PageDirectory>(*storage);
        auto scanner = std::make_shared<CatalogPageScanner>(directory);
        tables = TableCatalogBuilder(scanner, std::make_shared<CatalogRowDecoder>()).BuildTables(*storage);
        std::map<std::uint32_t, TableDef*> byId;
        for (auto& [tableName, table] : tables) byId[table.ObjectId()] = &table;
        // Fills each table's DataPageNumbers through pointers into tables; Rows and RawRows read
        // only those pages, so a table left without pages yields no rows.
        scanner->AssignDataPages(*storage, byId);
        decoder = std::make_unique<RowDecoder>(std::make_shared<LobChainRegistry>(*storage, directory));
    }

    const TableDef& Table(const std::string& name) const { return tables.at(name); }

    // Walks the table's data pages with a TableScan and decodes each row's bytes against the table
    // definition, keeping the order the scan returns.
    std::vector<Row> Rows(const std::string& name) {
        const TableDef& table = Table(name);
        std::vector<Row> rows;
        TableScan scan(*storage, *directory, table.DataPageNumbers());
        while (scan.Next()) rows.push_back(decoder->Decode(table, scan.RowBytes()));
        return rows;
    }

    // at(0) throws std::out_of_range on a table with no rows, which gtest reports as a failure.
    Row FirstRow(const std::string& name) { return Rows(name).at(0); }

    // Copies each row's bytes with ToVector so they outlive the scan. The order matches Rows,
    // which ShortHeaderRows relies on to pair raw and decoded rows by index.
    std::vector<ByteVector> RawRows(const std::string& name) {
        std::vector<ByteVector> rows;
        TableScan scan(*storage, *directory, Table(name).DataPageNumbers());
        while (scan.Next()) rows.push_back(scan.RowBytes().ToVector());
        return rows;
    }
};

// A missing column yields a "<no column ...>" text instead of a failed lookup, so a mismatch names
// the column in the failure message.
std::string Text(const Row& row, const std::string& column) {
    const ColumnValue* value = row.Find(column);
    return value ? value->ToDisplayString() : "<no column " + column + ">";
}

// Needs the column present and stored as a LazyLob; std::get throws std::bad_variant_access for
// any other stored kind.
const domain::LazyLob& Lob(const Row& row, const std::string& column) {
    return std::get<domain::LazyLob>(row.Find(column)->Storage());
}

// ---- row counts ---------------------------------------------------------------------------

struct SampleCounts {
    const char* file;
    std::map<std::string, std::size_t> rows;
};

// Same tables and counts as the catalog tests' list, keyed by file name without ".sdf", as
// SampleFile and PasswordOf expect.
const SampleCounts kCounts[] = {
    {"northwind_syncfusion_colchooser",
     {{"Categories", 8}, {"Customers", 91}, {"Employees", 15}, {"Order Details", 2820}, {"Orders", 1078},
      {"Products", 77}, {"Shippers", 3}, {"Suppliers", 29}}},
    {"busstation_enc",
     {{"bus", 0}, {"bus_station", 0}, {"carrier", 5}, {"from_the_city", 1}, {"lines", 3}, {"login", 42},
      {"price_list", 0}, {"tickets", 2}, {"to_the_city", 12}, {"workers", 4}}},
    {"studentskiservis_baza35",
     {{"Drzave", 5}, {"Ispiti", 110}, {"Mjesto_Rodjenja", 22}, {"Profesor", 17}, {"Student", 6},
      {"Studijski_predmeti", 21}, {"Studijski_program", 19}, {"Uplate", 23}, {"predmeti", 21}}},
    {"personalwiki_bindebug35", {{"Page", 2}, {"Project", 1}, {"Revision", 8}}},
    {"naplatabus_obj_enc35",
     {{"chargedTicket", 0}, {"counter", 1}, {"price", 30}, {"subscriber", 0}, {"ticket", 2154}, {"users", 12},
      {"vehicle", 1668}, {"vehicleType", 3}}},
    {"avpresenter", {{"Flags", 0}, {"Items", 0}, {"Schedules", 0}}},
    {"northwindoledb_moraschi",
     {{"assoc_spans", 0}, {"assoc_text", 0}, {"base_class_parents", 0}, {"code_item_kinds", 59}, {"code_items", 0},
      {"config_files", 0}, {"configs", 1}, {"file_map", 0}, {"file_signatures", 0}, {"files", 0}, {"parsers", 2},
      {"projects", 1}, {"properties", 3}, {"refs", 0}, {"symbols", 0}}},
    {"library_vcssdfdb", {{"books", 3}}},
    {"movietheatre_appdata",
     {{"Distributors", 1}, {"Employers", 0}, {"Employers_Jobs", 0}, {"Films", 1}, {"Films_Types", 0}, {"Jobs", 2},
      {"Projections", 1}, {"Rooms", 1}, {"Seats", 0}, {"Tickets", 0}, {"Types", 0}}},
    {"mikiskg_release_de35", {{"Fotos", 0}, {"Verkn\xC3\xBCpfung", 0}}},
    {"gmi_copy_enc40_decimal",
     {{"Cartaz", 0}, {"Empresa", 0}, {"Imagem", 0}, {"ItemProgramacao", 0}, {"ItensTabela", 0}, {"Licenca", 0},
      {"Programacao", 0}, {"Registro", 0}, {"Tabelas", 0}}},
    {"vs2012_browsedb_phonebook",
     {{"assoc_spans", 8}, {"assoc_text", 15}, {"base_class_parents", 0}, {"code_item_kinds", 60},
      {"code_items", 8712}, {"config_files", 16}, {"configs", 1}, {"file_map", 20}, {"file_signatures", 18},
      {"files", 18}, {"parsers", 3}, {"projects", 1}, {"properties", 3}, {"refs", 0}, {"symbols", 0}}},
};

class SampleCountTest : public ::testing::TestWithParam<SampleCounts> {};

// Every table has its listed row count, every row decodes to one value per
// column, and the stateless scan finds exactly the rows the page-once scan
// finds.
TEST_P(SampleCountTest, EveryTableHasItsRows) {
    if (!HaveSamples()) GTEST_SKIP() << "sample files not available";
    const SampleCounts& expected = GetParam();
    SampleFile file(expected.file);
    // Asserted first, since the scans below rely on the page map.
    ASSERT_TRUE(file.directory->HasPageMap());

    std::map<std::string, std::size_t> counts;
    // The stateless path: FindFirst and FindNext take the storage, page list and cursor on every
    // call instead of keeping a position.
    RowFragmentReassembler reassembler(file.directory);
    for (const auto& [name, table] : file.tables) {
        SCOPED_TRACE(name);
        const std::vector<Row> rows = file.Rows(name);
        counts[name] = rows.size();
        // Each row carries one value per column even when it was stored with fewer columns, as
        // ShortHeaderRows shows.
        for (const Row& row : rows) ASSERT_EQ(row.Values().size(), table.Columns().size());

        std::vector<std::pair<RowCursor, ByteVector>> scanned, stateless;
        // The page-once scan records each row's cursor with a copy of its bytes, so the two paths
        // are compared on position as well as content.
        TableScan scan(*file.storage, *file.directory, table.DataPageNumbers());
        while (scan.Next()) scanned.emplace_back(scan.Cursor(), scan.RowBytes().ToVector());
        const auto& pages = table.DataPageNumbers();
        // An empty cursor starts at the table's first row; each FindNext resumes after the
        // previous row's cursor, and the loop ends when no row comes back.
        for (auto row = reassembler.FindFirst(*file.storage, pages, {}); row;
             row = reassembler.FindNext(*file.storage, pages, row->cursor)) {
            stateless.emplace_back(row->cursor, row->rowBytes);
        }
        // Vector equality needs the same rows in the same order, with equal cursors and equal
        // bytes.
        EXPECT_TRUE(scanned == stateless);
    }
    // Compared once all tables are read, so a missing or extra table also fails here and the
    // message shows both whole maps.
    EXPECT_EQ(counts, expected.rows);
}

// The file field holds only letters, digits and underscores, so it serves as the instance name
// unchanged.
INSTANTIATE_TEST_SUITE_P(Samples, SampleCountTest, ::testing::ValuesIn(kCounts),
                         [](const ::testing::TestParamInfo<SampleCounts>& info) { return std::string(info.param.file); });

// ---- sample values ---------------------------------------------------------------------------

class SampleValuesTest : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so each TEST_F below can open its files
    // directly.
    void SetUp() override {
        if (!HaveSamples()) GTEST_SKIP() << "sample files not available";
    }
};

TEST_F(SampleValuesTest, Northwind) {
    SampleFile file("northwind_syncfusion_colchooser");

    const std::vector<Row> categories = file.Rows("Categories");
    const Row& beverages = categories.at(0);
    EXPECT_EQ(Text(beverages, "Category ID"), "1");
    EXPECT_EQ(Text(beverages, "Category Name"), "Beverages");
    // Description and Picture come back as LazyLob values rather than plain text or bytes.
    const domain::LazyLob& description = Lob(beverages, "Description");
    EXPECT_TRUE(description.IsText());
    // 82 stored bytes for the 41 characters ReadText returns: the length counts bytes, two per
    // character of this text.
    EXPECT_EQ(description.TotalLength(), 82u);
    EXPECT_EQ(description.ReadText(), "Soft drinks, coffees, teas, beer, and ale");
    // The picture lies on three pages found through the page map.
    const domain::LazyLob& picture = Lob(beverages, "Picture");
    EXPECT_FALSE(picture.IsText());
    const ByteVector bytes = picture.ReadBytes();
    // ReadBytes joins the whole value into one buffer; the chunk count below is taken from
    // ReadChunks on its own.
    EXPECT_EQ(bytes.size(), 10782u);
    std::size_t chunks = 0;
    for (auto it = picture.ReadChunks().begin(); it != picture.ReadChunks().end(); ++it) ++chunks;
    EXPECT_EQ(chunks, 3u);
    EXPECT_EQ(ByteVector(bytes.begin(), bytes.begin() + 2), (ByteVector{0x15, 0x1C}));  // OLE object header

    const Row davolio = file.FirstRow("Employees");
    EXPECT_EQ(Text(davolio, "Last Name"), "Davolio");
    EXPECT_EQ(Text(davolio, "First Name"), "Nancy");
    // Dates display as year-month-day with hours, minutes, seconds and milliseconds.
    EXPECT_EQ(Text(davolio, "Birth Date"), "1948-12-08 00:00:00.000");
    // Line breaks stored in the text come back unchanged as \r\n.
    EXPECT_EQ(Text(davolio, "Address"), "507 - 20th Ave. E.\r\nApt. 2A");

    const Row chai = file.FirstRow("Products");
    EXPECT_EQ(Text(chai, "Product Name"), "Chai");
    EXPECT_EQ(Text(chai, "English Name"), "Dharamsala Tea");
    // The Money column's value is stored as a double, 18.0 here.
    EXPECT_EQ(std::get<double>(chai.Find("Unit Price")->Storage()), 18.0);

    // Pairs of (order, product); emplace fails on a repeat, so each of the 2820 rows must carry a
    // distinct pair.
    std::set<std::pair<std::int64_t, std::int64_t>> keys;
    bool sawDiscount = false;
    for (const Row& row : file.Rows("Order Details")) {
        const auto order = std::get<std::int64_t>(row.Find("Order ID")->Storage());
        const auto product = std::get<std::int64_t>(row.Find("Product ID")->Storage());
        EXPECT_TRUE(keys.emplace(order, product).second) << order << "/" << product;
        if (order == 10001 && product == 25) {
            sawDiscount = true;
            // Discount is a 4-byte Real: 0.15 held as a float and widened to double is exactly
            // 0.15000000596046448, so the check compares that value and not 0.15.
            EXPECT_EQ(std::get<double>(row.Find("Discount")->Storage()), 0.15000000596046448);
            EXPECT_EQ(std::get<double>(row.Find("Unit Price")->Storage()), 9.8);
            // SmallInt values are held as int64 like Int values.
            EXPECT_EQ(std::get<std::int64_t>(row.Find("Quantity")->Storage()), 30);
        }
    }
    // Distinct pairs equal the row count, so no row was returned twice.
    EXPECT_EQ(keys.size(), 2820u);
    EXPECT_TRUE(sawDiscount);
}

TEST_F(SampleValuesTest, StudentskiServis) {
    SampleFile file("studentskiservis_baza35");

    const Row student = file.FirstRow("Student");
    const std::map<std::string, std::string> expected = {
        {"ime", "Vladimir"}, {"prezime", "Kunarac"}, {"datum_rodjenja", "1992-09-23 00:00:00.000"},
        {"mjesto_rodjenja", "0"}, {"godina_studija", "3"}, {"pol", "mu\xC5\xA1ko"}, {"JMBG", "2309992230019"},
        {"email", "vladimir.kunarac@gmail.com"}, {"studijski_program", "1"}, {"broj_indexa", "MR6/11"},
        {"koji_put", "1"}};
    // Only the listed columns are checked; broj_telefona, sifra and nacin_finansiranja are left
    // out.
    for (const auto& [column, value] : expected) EXPECT_EQ(Text(student, column), value) << column;

    const Row profesor = file.FirstRow("Profesor");
    EXPECT_EQ(Text(profesor, "id"), "1");
    EXPECT_EQ(Text(profesor, "Ime"), "Milenko");
    EXPECT_EQ(Text(profesor, "prezime"), "Pikula");
    EXPECT_EQ(Text(profesor, "zvanje"), "Profesor doktor");
    EXPECT_EQ(Text(profesor, "dan_rodjenja"), "1947-10-10 00:00:00.000");
    EXPECT_EQ(Text(profesor, "mjesto_rodjenja"), "6");
    EXPECT_EQ(Text(profesor, "tip"), "Profesor");

    EXPECT_EQ(Text(file.Rows("Drzave").at(0), "naziv_drzave"), "Bosna i Hercegovina");
    // Non-ASCII expected values are written as UTF-8 byte escapes, so display strings must come
    // back as UTF-8.
    EXPECT_EQ(Text(file.Rows("Studijski_program").at(0), "naziv_programa"), "Matematika i ra\xC4\x8Dunarstvo");
}

// Ispiti got its last column by ALTER TABLE ADD: 10 older rows store 7
// columns. They decode with ocjena NULL and every other column in place: each
// row names a student and a subject that the other tables hold.
TEST_F(SampleValuesTest, ShortHeaderRows) {
    SampleFile file("studentskiservis_baza35");
    // Reference sets: every Ispiti row must name a student index and a subject that these two
    // tables hold.
    std::set<std::string> students, subjects;
    for (const Row& row : file.Rows("Student")) students.insert(Text(row, "broj_indexa"));
    for (const Row& row : file.Rows("Studijski_predmeti")) subjects.insert(Text(row, "predmet"));

    const std::vector<ByteVector> raw = file.RawRows("Ispiti");
    const std::vector<Row> rows = file.Rows("Ispiti");
    ASSERT_EQ(raw.size(), rows.size());
    std::size_t shortRows = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // The first four bytes of each raw row hold its stored column count, read little-endian.
        const std::uint32_t header = infrastructure::ReadUInt32LE(domain::ByteSpan(raw[i]), 0);
        // Only the older 7-column and the newer 8-column shapes may occur.
        ASSERT_TRUE(header == 7 || header == 8);
        EXPECT_EQ(students.count(Text(rows[i], "Student")), 1u) << Text(rows[i], "Student");
        EXPECT_EQ(subjects.count(Text(rows[i], "predmet")), 1u) << Text(rows[i], "predmet");
        // prijavio and izlazio come before the missing last column; their being set shows that
        // short rows keep their earlier columns in place.
        EXPECT_FALSE(rows[i].Find("prijavio")->IsNull());
        EXPECT_FALSE(rows[i].Find("izlazio")->IsNull());
        if (header == 7) {
            ++shortRows;
            EXPECT_TRUE(rows[i].Find("ocjena")->IsNull());
        }
    }
    // Exactly ten rows have the short shape, the rest store all eight columns.
    EXPECT_EQ(shortRows, 10u);
    // The first row in scan order.
    EXPECT_EQ(Text(rows.at(0), "Student"), "mr6/5");
    EXPECT_EQ(Text(rows.at(0), "predmet"), "MR1-1");
}

TEST_F(SampleValuesTest, PersonalWikiKeepsOnlyCurrentRows) {
    SampleFile file("personalwiki_bindebug35");
    const std::vector<Row> revisions = file.Rows("Revision");
    std::vector<std::string> ids;
    for (const Row& row : revisions) ids.push_back(Text(row, "RevisionId"));
    // Ids 3, 4, 9 and 10 are absent, leaving the eight rows that kCounts lists for Revision.
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "5", "6", "7", "8", "11", "12"}));

    const Row& first = revisions.at(0);
    EXPECT_EQ(Text(first, "PageId"), "2");
    EXPECT_EQ(Text(first, "RevisionTimestamp"), "2011-05-18 22:44:27.130");
    const domain::LazyLob& text = Lob(first, "RevisionText");
    EXPECT_EQ(text.TotalLength(), 490u);
    // rfind(prefix, 0) == 0 tests that the text starts with the prefix, without matching all 490
    // bytes.
    EXPECT_EQ(text.ReadText().rfind("Minimum\r\n----------\r\n.NET Framework 4.0 or newer", 0), 0u);

    const Row project = file.FirstRow("Project");
    EXPECT_EQ(Text(project, "ProjectId"), "4");
    EXPECT_EQ(Text(project, "ProjectTitle"), "Personal wiki");
    const std::vector<Row> pages = file.Rows("Page");
    EXPECT_EQ(Text(pages.at(0), "PageTitle"), "Features");
    // Page rows come back in scan order, Features first.
    EXPECT_EQ(Text(pages.at(1), "PageTitle"), "System Requirements");
}

TEST_F(SampleValuesTest, SmallerFiles) {
    {
        SampleFile file("library_vcssdfdb");
        const Row book = file.FirstRow("books");
        EXPECT_EQ(Text(book, "id"), "1");
        EXPECT_EQ(Text(book, "title"), "VC#");
    }
    {
        SampleFile file("movietheatre_appdata");
        const Row film = file.FirstRow("Films");
        EXPECT_EQ(Text(film, "Id"), "2");
        EXPECT_EQ(Text(film, "Name"), "Zootopia");
        EXPECT_EQ(Text(film, "Duration"), "120");
        // Bit values display as "True".
        EXPECT_EQ(Text(film, "isShowing"), "True");
        const Row projection = file.FirstRow("Projections");
        EXPECT_EQ(Text(projection, "price"), "6");
        EXPECT_EQ(Text(projection, "Time_of_projection"), "2017-02-10 20:00:00.000");
    }
    {
        SampleFile file("northwindoledb_moraschi");
        const Row config = file.FirstRow("configs");
        EXPECT_EQ(Text(config, "name"), "Template|Win32");
        // Checked only by its stored length and, below, by its first option.
        EXPECT_EQ(Lob(config, "config_options").TotalLength(), 422u);
        EXPECT_EQ(Lob(config, "config_options").ReadText().rfind("/D_M_X86 ", 0), 0u);
        EXPECT_EQ(Text(file.Rows("projects").at(0), "name"),
                  "i:\\visual studio 2010\\projects\\northwindoledb\\northwindoledb.vcxproj");
    }
    {
        SampleFile file("vs2012_browsedb_phonebook");
        EXPECT_EQ(Text(file.Rows("projects").at(0), "name"),
                  "d:\\visualstudio2012\\projects\\phonebook\\phonebook.vcxproj");
        EXPECT_EQ(Text(file.Rows("files").at(0), "name"), "d:\\visualstudio2012\\projects\\phonebook\\phonebook.c");
        EXPECT_EQ(Text(file.Rows("code_items").at(0), "name"), "phoneBook.h");
        bool sawVersion = false;
        for (const Row& row : file.Rows("properties")) {
            // Each "version" row overwrites sawVersion, so the last such row decides the result.
            if (Text(row, "name") == "version") sawVersion = Text(row, "value") == "11.00040";
        }
        EXPECT_TRUE(sawVersion);
    }
}

TEST_F(SampleValuesTest, EncryptedFiles) {
    {
        // Both files have a password in the manifest, so SampleFile takes its cipher path.
        SampleFile file("busstation_enc");
        const Row carrier = file.FirstRow("carrier");
        EXPECT_EQ(Text(carrier, "Id"), "7");
        EXPECT_EQ(Text(carrier, "name"), "UBLA-TOURS");
        EXPECT_EQ(Text(carrier, "address"), "Vuka Karadzica 25, Trebinje");
        const Row login = file.FirstRow("login");
        EXPECT_EQ(Text(login, "username"), "nesto");
        EXPECT_EQ(Text(login, "password"), "nesto");
        EXPECT_EQ(Text(file.Rows("workers").at(0), "jmbg"), "5648792135478");
    }
    {
        SampleFile file("naplatabus_obj_enc35");
        const Row price = file.FirstRow("price");
        // This numeric value displays with nine digits after the point.
        EXPECT_EQ(Text(price, "charge"), "50.000000000");
        EXPECT_EQ(Text(price, "SummerTariff"), "True");
        EXPECT_EQ(Text(price, "TicketType"), "Pojedina\xC4\x8Dni prijevoz");
        EXPECT_EQ(Text(price, "vehicleType"), "Kamion");
        EXPECT_EQ(Text(file.Rows("counter").at(0), "ticketCounter"), "67");
        const Row ticket = file.FirstRow("ticket");
        EXPECT_EQ(Text(ticket, "licencePlates"), "SDGLA10");
        EXPECT_EQ(Text(ticket, "username"), "Marjan Kunic");
        EXPECT_EQ(Text(ticket, "checkedIn"), "2014-10-09 11:12:04.000");
        EXPECT_EQ(Text(ticket, "charged"), "150");
    }
}

// ---- the count each table page stores --------------------------------------------------------

// Every sample file named in the manifest.
std::vector<std::string> SampleNames() {
    // Reads the same manifest as PasswordOf, skipping the header line.
    std::ifstream in(kDir + "/MANIFEST.tsv");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> names;
    while (std::getline(in, line)) {
        // The first field up to the tab; a line without a tab is taken whole.
        const std::string file = line.substr(0, line.find('\t'));
        // Strips the last four characters, the ".sdf" suffix; a name of four characters or fewer
        // is dropped.
        if (file.size() > 4) names.push_back(file.substr(0, file.size() - 4));
    }
    return names;
}

// A table's own page (the page whose lid is the table's id, type 0x30) keeps
// its current row count at u32@0x184. Every table of every sample file must
// decode exactly that many rows: a format rule we do not know yet shows up
// here as a short or long table.
TEST(StoredRowCountTest, EveryTableDecodesTheCountItsTablePageStores) {
    if (!HaveSamples()) GTEST_SKIP() << "sample files not present";
    // Unlike the parameterised tests, this covers every file the manifest names, including any
    // missing from kCounts.
    const std::vector<std::string> names = SampleNames();
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SampleFile file(name);
        // ASSERT inside the loop ends the whole test at the first file that fails.
        ASSERT_TRUE(file.directory->WideOwners()) << name;
        ASSERT_FALSE(file.tables.empty()) << name;
        for (const auto& [tableName, table] : file.tables) {
            // Maps the table's object id to the physical page that holds it; a table with no such
            // page fails here.
            const std::optional<std::uint64_t> page = file.directory->PhysicalPageOf(table.ObjectId());
            ASSERT_TRUE(page.has_value()) << name << " " << tableName;
            const PageSummary& summary = file.directory->Summary(*page);
            // The type and lid checks keep the count below from being read off some other page.
            ASSERT_EQ(summary.type, 0x30) << name << " " << tableName;
            ASSERT_EQ(summary.lid, table.ObjectId()) << name << " " << tableName;
            // Little-endian u32 at the offset the comment above names.
            const std::uint32_t stored = infrastructure::ReadUInt32LE(file.storage->PageBytes(*page), 0x184);
            // Compared with the rows that decode, so a row the scan misses or adds shows up for
            // its table.
            EXPECT_EQ(file.Rows(tableName).size(), stored) << name << " " << tableName;
        }
    }
}

}  // namespace
}  // namespace sdf::parsing
