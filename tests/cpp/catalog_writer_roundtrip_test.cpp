// Files written by the Python test writer (tests/sdfwriter) read back through
// the C++ catalog: the tables, ids, columns and data pages the writer
// reports are exactly those the reader finds.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "sdf/infrastructure/file_storage.hpp"
#include "sdf/parsing/table_catalog_builder.hpp"
#include "test_support.hpp"

namespace sdf::parsing {
namespace {

using domain::ColumnDef;
using domain::ColumnType;
using domain::TableDef;

// Two parent_path steps go from this file's directory up to the tests directory. The script gets
// it as argv[2] and puts it first on sys.path, so the sdfwriter package is imported from there.
const std::filesystem::path kTestsDir = std::filesystem::path(__FILE__).parent_path().parent_path();

// Builds a database with the writer, writes it to argv[1] and prints what it
// wrote: "T name-hex object-id page,page,..." per table and
// "C table-hex name-hex ordinal type-code size precision scale position" per
// column, position -1 when none.
constexpr const char* kScript = R"PY(
import sys
sys.path.insert(0, sys.argv[2])
from sdfwriter import DatabaseBuilder, Column, catalog

engine = sys.argv[3] == "engine"
db = DatabaseBuilder(engine=engine, stale_copies=engine, noise_seed=None if engine else 7)
orders = db.add_table("Orders", [
    Column("id", "int"), Column("name", "nvarchar", size=200),
    Column("amount", "numeric", precision=18, scale=4), Column("flag", "bit"),
    Column("photo", "image"), Column("code", "nchar", size=10), Column("ratio", "real"),
])
umlaut = db.add_table("Verkn\u00fcpfung", [Column("ItemID_Quelle", "int"), Column("\u00dcber", "nvarchar", size=20)])
greek = db.add_table("\u03a9mega", [Column("\u03b1", "int", utf16_name=True)])
wide = db.add_table("Wide", [Column("c%02d" % i, "int") for i in range(40)])
altered = db.add_table("Altered", [Column("a", "int", position=4), Column("b", "int", position=0),
                                   Column("v", "nvarchar", size=8)])
db.add_table("Empty", [])
for i in range(30):
    orders.add_raw_row(bytes([i % 256]) * 300)
orders.add_raw_row(b"L" * 9000)                      # split over three pages
umlaut.add_raw_row(b"u" * 40)
wide.add_raw_row(b"w" * 160)
db.add_lob_data_page(b"x" * 100)
for t in (orders, umlaut, greek, wide, altered):
    t.add_raw_row(b"r" * 20)

# A table whose catalog row is split into two fragments on two pages.
split_row = catalog.table_row("Split", 0x400 | 77, engine=engine)
db.add_catalog_row(split_row, fragment_sizes=[40, len(split_row) - 40])
db.add_catalog_row(catalog.column_row("Split", "only", type_code=3, size=4, catalog_ordinal=1,
                                      object_ordinal=0 if engine else None, position=0 if engine else None,
                                      engine=engine))
db.write(sys.argv[1])

hexs = lambda s: s.encode("utf-8").hex()
for t in db.tables:
    print("T", hexs(t.name), t.object_id, ",".join(map(str, t.data_pages)) or "-")
    for c in t.columns:
        pos = c.position if engine and c.position is not None else -1
        print("C", hexs(t.name), hexs(c.name), c.ordinal, c.type_code, c.size, c.precision, c.scale, pos)
print("T", hexs("Split"), 77, "-")
print("C", hexs("Split"), hexs("only"), 1, 3, 4, 0, 0, 0 if engine else -1)
)PY";

// Turns each pair of hex digits into one byte, e.g. "4f72" becomes "Or". An odd last digit is
// dropped by the i + 1 bound. The script hex-encodes UTF-8 names so names with spaces or non-ASCII
// letters survive the whitespace-split reading below.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// One "C" line of the report, with position -1 when the writer gave the column none.
struct WrittenColumn {
    std::string name;
    int ordinal, typeCode, size, precision, scale, position;
};
// One "T" line of the report plus the columns that name it. `pages` is empty when the line shows
// "-".
struct WrittenTable {
    int objectId = 0;
    std::vector<std::uint64_t> pages;
    std::vector<WrittenColumn> columns;
};

// Runs the writer; returns its report and leaves the file at `path`.
std::map<std::string, WrittenTable> Write(const std::string& path, const char* form) {
    // The script is written next to the output file, and removed once it has run, whether or not
    // it succeeded.
    std::string scriptPath = path + ".py";
    std::ofstream(scriptPath) << kScript;
    // argv[1] is the database path, argv[2] the tests directory, and argv[3] the form ("plain" or
    // "engine"). Single quotes keep paths with spaces whole.
    std::string command = "python3 '" + scriptPath + "' '" + path + "' '" + kTestsDir.string() + "' " + form;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run python3");
    std::string output;
    char buffer[4096];
    // Reads the writer's whole standard output until fread returns 0.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // pclose yields the exit status. Any nonzero status throws, but only after the script file is
    // removed.
    const int status = pclose(pipe);
    std::remove(scriptPath.c_str());
    if (status != 0) throw std::runtime_error("writer failed: " + command);

    std::map<std::string, WrittenTable> tables;
    std::istringstream lines(output);
    std::string kind;
    // Every token other than "T" is taken to start a column line.
    while (lines >> kind) {
        if (kind == "T") {
            std::string name, pages;
            WrittenTable t;
            lines >> name >> t.objectId >> pages;
            // "-" marks a table with no data pages, and an empty stream adds none.
            std::istringstream list(pages == "-" ? "" : pages);
            for (std::string p; std::getline(list, p, ',');) t.pages.push_back(std::stoull(p));
            // std::map orders tables by name bytes, which is the same order the reader's map uses,
            // so the two name lists below can be compared directly.
            tables[FromHex(name)] = t;
        } else {
            std::string table, name;
            WrittenColumn c;
            lines >> table >> name >> c.ordinal >> c.typeCode >> c.size >> c.precision >> c.scale >> c.position;
            c.name = FromHex(name);
            // at() throws if a column comes before its table's T line. The script always prints a
            // table before its columns.
            tables.at(FromHex(table)).columns.push_back(c);
        }
    }
    return tables;
}

// The test runs once per form given to INSTANTIATE_TEST_SUITE_P.
class WriterRoundTripTest : public ::testing::TestWithParam<const char*> {};

TEST_P(WriterRoundTripTest, CatalogMatchesWhatWasWritten) {
    const bool engine = std::string(GetParam()) == "engine";
    testing::TempFile file({});
    // The writer fills the temporary file and reports what it put there.
    const std::map<std::string, WrittenTable> written = Write(file.Path(), GetParam());
    // Six tables come from db.tables and the seventh is Split, whose report lines the script
    // prints by hand.
    ASSERT_EQ(written.size(), 7u);

    infrastructure::FileStorage storage(file.Path());
    // Reading runs storage, then page directory, then catalog scanner, then builder. Data pages
    // are assigned only after the tables are built.
    auto directory = std::make_shared<PageDirectory>(storage);
    // Only engine-form files carry a page map.
    EXPECT_EQ(directory->HasPageMap(), engine);
    auto scanner = std::make_shared<CatalogPageScanner>(directory);
    std::map<std::string, TableDef> tables =
        TableCatalogBuilder(scanner, std::make_shared<CatalogRowDecoder>()).BuildTables(storage);
    std::map<std::uint32_t, TableDef*> byId;
    // The pointers go into `tables` itself, so AssignDataPages fills the same TableDef objects
    // checked below. Map nodes do not move, so the pointers stay valid.
    for (auto& [name, t] : tables) byId[t.ObjectId()] = &t;
    scanner->AssignDataPages(storage, byId);

    std::vector<std::string> names, expectedNames;
    for (const auto& [name, t] : tables) names.push_back(name);
    for (const auto& [name, t] : written) expectedNames.push_back(name);
    // Comparing sorted name lists fails on a missing table, an extra one, or a misdecoded name,
    // such as the umlaut or Greek ones.
    ASSERT_EQ(names, expectedNames);

    for (const auto& [name, w] : written) {
        SCOPED_TRACE(name);
        const TableDef& t = tables.at(name);
        EXPECT_EQ(t.ObjectId(), w.objectId);
        EXPECT_EQ(t.DataPageNumbers(), w.pages);
        // Positions are used only in engine form, and only by tables that have columns. The Empty
        // table has none.
        EXPECT_EQ(t.UsesPositions(), engine && !w.columns.empty());
        std::vector<WrittenColumn> cols = w.columns;
        // The reader's columns are compared by index, so the report's columns are put in ordinal
        // order first.
        std::sort(cols.begin(), cols.end(), [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
        ASSERT_EQ(t.Columns().size(), cols.size());
        for (std::size_t i = 0; i < cols.size(); ++i) {
            const ColumnDef& got = t.Columns()[i];
            const WrittenColumn& c = cols[i];
            SCOPED_TRACE(c.name);
            // The expected column is built through the same type mapping and ColumnDef
            // constructor, so FixedSize is derived in the same way on both sides.
            ColumnType type = TableCatalogBuilder::MapColumnType(static_cast<std::uint16_t>(c.typeCode), engine);
            ColumnDef want(c.name, static_cast<std::uint16_t>(c.ordinal), 0, type, static_cast<std::uint16_t>(c.size),
                           static_cast<std::uint8_t>(c.precision), static_cast<std::uint8_t>(c.scale));
            EXPECT_EQ(got.Name(), want.Name());
            EXPECT_EQ(got.Ordinal(), want.Ordinal());
            EXPECT_EQ(got.Type(), want.Type());
            EXPECT_EQ(got.DeclaredSize(), want.DeclaredSize());
            EXPECT_EQ(got.FixedSize(), want.FixedSize());
            EXPECT_EQ(got.Precision(), want.Precision());
            EXPECT_EQ(got.Scale(), want.Scale());
            if (c.position >= 0) {
                EXPECT_EQ(got.Position(), static_cast<std::uint16_t>(c.position));
            } else {
                EXPECT_FALSE(got.Position());
            }
        }
    }
    // Plain files name nchar and real columns unknown; engine files know them.
    const auto& code = tables.at("Orders").Columns()[5];
    // In ordinal order, index 5 of Orders is the "code" nchar column.
    EXPECT_EQ(code.Type(), engine ? ColumnType::NChar : ColumnType::Unknown);
}

// "plain" files are written with a fixed noise seed. "engine" files are written with a page map
// and stale copies.
INSTANTIATE_TEST_SUITE_P(Forms, WriterRoundTripTest, ::testing::Values("plain", "engine"));

}  // namespace
}  // namespace sdf::parsing
