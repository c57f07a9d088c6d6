// Rows written by the Python test writer (tests/sdfwriter/rows.py) read back
// through the C++ row decoder, table scan and large-value registry: every
// column type, NULLs, a row split over pages, large values in their three
// forms, and in engine files column positions, short-header rows, logical
// links and large values found through the page map.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <unistd.h>

#include "sdf/infrastructure/file_storage.hpp"
#include "sdf/parsing/catalog_page_scanner.hpp"
#include "sdf/parsing/catalog_row_decoder.hpp"
#include "sdf/parsing/lob_chain_registry.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/row_decoder.hpp"
#include "sdf/parsing/row_fragment_reassembler.hpp"
#include "sdf/parsing/table_catalog_builder.hpp"

namespace sdf::parsing {
namespace {

using domain::ByteVector;
using domain::Row;
using domain::TableDef;

// Two levels up from this source file is the tests folder. The script puts it on its import path
// as argv[2] to load sdfwriter, so __FILE__ must still name a real path when the test runs.
const std::filesystem::path kTestsDir = std::filesystem::path(__FILE__).parent_path().parent_path();

// Writes the database to argv[1]; argv[2] is the tests folder, argv[3]
// "engine" or "plain".
constexpr const char* kScript = R"PY(
import sys, datetime, decimal, uuid
sys.path.insert(0, sys.argv[2])
from sdfwriter.database import DatabaseBuilder, Column
from sdfwriter.rows import Text, encode_row

engine = sys.argv[3] == "engine"
db = DatabaseBuilder(engine=engine, stale_copies=engine)
pattern = lambda n: bytes((i * 7 + (i >> 12)) & 0xFF for i in range(n))
t = db.add_table("All", [
    Column("ti", "tinyint"), Column("si", "smallint"), Column("i", "int"), Column("bi", "bigint"),
    Column("nc", "nchar", size=8), Column("nv", "nvarchar", size=100), Column("nt", "ntext"),
    Column("bn", "binary", size=3), Column("vb", "varbinary", size=10), Column("im", "image"),
    Column("dt", "datetime"), Column("g", "uniqueidentifier"), Column("b", "bit"), Column("r", "real"),
    Column("f", "float"), Column("m", "money"), Column("n", "numeric", precision=18, scale=4),
])
t.add_row({"ti": 255, "si": -2, "i": -100000, "bi": 2 ** 40, "nc": "ab", "nv": "Gr\u00fc\u00dfe \u20ac",
           "nt": "tekst", "bn": b"\x01\x02", "vb": b"\xff", "im": pattern(10000),
           "dt": datetime.datetime(2011, 5, 18, 22, 44, 27, 130000),
           "g": uuid.UUID("33221100-5544-7766-8899-aabbccddeeff"), "b": True, "r": 0.5, "f": -2.25,
           "m": decimal.Decimal("12.3456"), "n": decimal.Decimal("-123.4500")})
t.add_row({})
t.add_row({"nv": "y" * 5000, "nt": Text("\u03a9" * 300, one_byte=False), "im": pattern(400000), "b": False})

if engine:
    a = db.add_table("Altered", [
        Column("v2", "nvarchar", size=10, position=1), Column("v1", "nvarchar", size=10, position=0),
        Column("x", "int", position=4), Column("y", "int", position=0), Column("added", "int", position=8),
    ])
    a.add_row({"v2": "B", "v1": "A", "x": 1, "y": 2, "added": 3})
    a.add_raw_row(encode_row(a, {"v2": "b", "v1": "a", "x": 10, "y": 20}, db, stored_columns=4))
db.write(sys.argv[1])
)PY";

// Same bytes as the script's pattern lambda: byte i is (i * 7 + (i >> 12)) truncated to 8 bits, so
// the sequence shifts by one every 4096 bytes; for i = 4096, 28672 + 1 gives 1.
ByteVector Pattern(std::size_t n) {
    ByteVector out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    return out;
}

// The reading components over a written file.
struct WrittenFile {
    std::filesystem::path path;
    // Owned here and borrowed by reference by the directory, scanner, registry and scans, so it
    // must outlive them.
    std::unique_ptr<infrastructure::FileStorage> storage;
    std::shared_ptr<PageDirectory> directory;
    // Keyed by table name; the constructor hands out pointers into these map nodes, which stay
    // valid while the map is not changed.
    std::map<std::string, TableDef> tables;
    std::unique_ptr<RowDecoder> decoder;

    // The file name carries the mode and the process id, so the two modes and parallel test
    // processes each write their own file.
    explicit WrittenFile(const std::string& mode) {
        path = std::filesystem::temp_directory_path() / ("sdfkit-rows-" + mode + "-" + std::to_string(::getpid()) + ".sdf");
        const std::filesystem::path script = path.string() + ".py";
        {
            std::FILE* f = std::fopen(script.c_str(), "w");
            if (f == nullptr) throw std::runtime_error("cannot write script");
            std::fputs(kScript, f);
            std::fclose(f);
        }
        const std::string command =
            "python3 '" + script.string() + "' '" + path.string() + "' '" + kTestsDir.string() + "' " + mode;
        const int rc = std::system(command.c_str());
        // The script is removed before the exit code is checked, so a failed run leaves no script
        // behind.
        std::filesystem::remove(script);
        if (rc != 0) throw std::runtime_error("writer script failed: " + command);

        // Order matters: the catalog must be built before AssignDataPages can give each TableDef
        // its data pages, and Rows reads those pages later.
        storage = std::make_unique<infrastructure::FileStorage>(path.string());
        directory = std::make_shared<PageDirectory>(*storage);
        auto scanner = std::make_shared<CatalogPageScanner>(directory);
        tables = TableCatalogBuilder(scanner, std::make_shared<CatalogRowDecoder>()).BuildTables(*storage);
        std::map<std::uint32_t, TableDef*> byId;
        // AssignDataPages finds tables by object id, so this index maps each id to its entry in
        // `tables`.
        for (auto& [name, table] : tables) byId[table.ObjectId()] = &table;
        scanner->AssignDataPages(*storage, byId);
        decoder = std::make_unique<RowDecoder>(std::make_shared<LobChainRegistry>(*storage, directory));
    }
    ~WrittenFile() {
        // The storage is released before its file is removed.
        storage.reset();
        std::filesystem::remove(path);
    }

    // tables.at throws std::out_of_range for an unknown name. Every row the page-once scan yields
    // is decoded into a fresh Row, in scan order.
    std::vector<Row> Rows(const std::string& name) {
        const TableDef& table = tables.at(name);
        std::vector<Row> rows;
        TableScan scan(*storage, *directory, table.DataPageNumbers());
        while (scan.Next()) rows.push_back(decoder->Decode(table, scan.RowBytes()));
        return rows;
    }
};

// Large values show as "<lob>", so text comparisons never read their content; an absent column
// shows as "<missing>" rather than failing.
std::string Show(const Row& row, const std::string& column) {
    const domain::ColumnValue* value = row.Find(column);
    if (value == nullptr) return "<missing>";
    if (std::holds_alternative<domain::LazyLob>(value->Storage())) return "<lob>";
    return value->ToDisplayString();
}

// The column must exist and hold a LazyLob; for any other alternative std::get throws
// std::bad_variant_access.
const domain::LazyLob& Lob(const Row& row, const std::string& column) {
    return std::get<domain::LazyLob>(row.Find(column)->Storage());
}

class RowsWriterRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(RowsWriterRoundTrip, EveryTypeReadsBack) {
    const bool engine = GetParam() == "engine";
    WrittenFile file(GetParam());
    ASSERT_EQ(file.directory->HasPageMap(), engine);
    const std::vector<Row> rows = file.Rows("All");
    // The script adds exactly three rows to All, in this order.
    ASSERT_EQ(rows.size(), 3u);

    // Without an engine catalog, nchar and real columns are of unknown type
    // and read as their stored bytes.
    const std::map<std::string, std::string> first = {
        {"ti", "255"}, {"si", "-2"}, {"i", "-100000"}, {"bi", "1099511627776"},
        {"nc", engine ? "ab  " : "0x6100620020002000"}, {"nv", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
        {"bn", "0x010200"}, {"vb", "0xff"}, {"dt", "2011-05-18 22:44:27.130"},
        {"g", "33221100-5544-7766-8899-aabbccddeeff"}, {"b", "True"}, {"r", engine ? "0.5" : "0x0000003f"},
        {"f", "-2.25"}, {"m", "12.3456"}, {"n", "-123.4500"}};
    for (const auto& [column, text] : first) EXPECT_EQ(Show(rows[0], column), text) << column;
    EXPECT_EQ(Lob(rows[0], "nt").ReadText(), "tekst");
    EXPECT_TRUE(Lob(rows[0], "nt").IsText());
    EXPECT_EQ(Lob(rows[0], "im").ReadBytes(), Pattern(10000));

    // The script adds the second row with no values, so every column is NULL.
    for (const auto& [name, value] : rows[1].Values()) EXPECT_TRUE(value.IsNull()) << name;

    // A row longer than a page, joined from its fragments.
    EXPECT_EQ(Show(rows[2], "nv"), std::string(5000, 'y'));
    // U+03A9 is the two UTF-8 bytes CE A9. The text was written as two-byte units
    // (one_byte=False), so its 300 characters give the stored length of 600.
    std::string omegas;
    for (int k = 0; k < 300; ++k) omegas += "\xCE\xA9";
    EXPECT_EQ(Lob(rows[2], "nt").TotalLength(), 600u);
    EXPECT_EQ(Lob(rows[2], "nt").ReadText(), omegas);
    EXPECT_EQ(Lob(rows[2], "im").TotalLength(), 400000u);  // through an index page
    EXPECT_EQ(Lob(rows[2], "im").ReadBytes(), Pattern(400000));
    EXPECT_EQ(Show(rows[2], "b"), "False");
    // The third row sets no value for i, so it reads back NULL, shown as "None".
    EXPECT_EQ(Show(rows[2], "i"), "None");
}

// Each mode runs the writer script once and reads its own file.
INSTANTIATE_TEST_SUITE_P(Modes, RowsWriterRoundTrip, ::testing::Values("plain", "engine"));

// Engine catalogs only: columns placed out of ordinal order, and a row stored
// before the last column was added.
TEST(RowsWriterEngineTest, PositionsAndShortRows) {
    // The Altered table is written only in engine mode.
    WrittenFile file("engine");
    ASSERT_TRUE(file.tables.at("Altered").UsesPositions());
    const std::vector<Row> rows = file.Rows("Altered");
    ASSERT_EQ(rows.size(), 2u);
    const std::vector<std::pair<std::string, std::string>> full = {
        {"v2", "B"}, {"v1", "A"}, {"x", "1"}, {"y", "2"}, {"added", "3"}};
    // The second row was encoded with stored_columns=4, so "added" is not stored and reads back
    // NULL.
    const std::vector<std::pair<std::string, std::string>> shortRow = {
        {"v2", "b"}, {"v1", "a"}, {"x", "10"}, {"y", "20"}, {"added", "None"}};
    for (const auto& [column, text] : full) EXPECT_EQ(Show(rows[0], column), text) << column;
    for (const auto& [column, text] : shortRow) EXPECT_EQ(Show(rows[1], column), text) << column;
}

}  // namespace
}  // namespace sdf::parsing
