/*
 * Checks how TableCatalogBuilder turns catalog rows into table definitions keyed by name.
 * FixedRowsScanner hands the builder a fixed list of rows and reports no object ids or data pages,
 * so Build exercises only the row decoding through CatalogRowDecoder, over an empty MemoryStorage.
 * The tests cover plain rows, repeated table and column rows with their damage reports, byte-wise
 * name order, rows dropped for missing fields and type codes. They also cover the engine-catalog
 * layout and the changes that make a table fall back to plain reading.
 */
#include "sdf/parsing/table_catalog_builder.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include "catalog_test_support.hpp"

namespace sdf::parsing {
namespace {

using domain::ByteVector;
using domain::ColumnType;
using domain::TableDef;
using testing::CatalogRowBuilder;
using testing::ColumnSpec;
using testing::EngineColumnRow;
using testing::MemoryStorage;
using testing::PlainColumnRow;
using testing::PlainTableRow;
using testing::PutU16;

// Hands the builder a fixed list of catalog rows.
class FixedRowsScanner final : public ICatalogPageScanner {
public:
    explicit FixedRowsScanner(std::vector<ByteVector> rows) : rows_(std::move(rows)) {}
    // Reports no object ids, so nothing depends on what the storage holds.
    std::set<std::uint32_t> FindCatalogObjectIds(const domain::IPageStorage&) const override { return {}; }
    std::vector<ByteVector> CollectCatalogRows(const domain::IPageStorage&, domain::IDamageSink*) const override {
        return rows_;
    }
    // Assigns no pages, which is why DataPageNumbers stays empty.
    void AssignDataPages(const domain::IPageStorage&, const std::map<std::uint32_t, TableDef*>&) const override {}

private:
    std::vector<ByteVector> rows_;
};

// damage may be null; the tests that check reports pass a DamageLog.
std::map<std::string, TableDef> Build(std::vector<ByteVector> rows, domain::IDamageSink* damage = nullptr) {
    // The storage is empty because the scanner never reads it.
    MemoryStorage storage({});
    TableCatalogBuilder builder(std::make_shared<FixedRowsScanner>(std::move(rows)),
                                std::make_shared<CatalogRowDecoder>());
    return builder.BuildTables(storage, damage);
}

std::vector<std::string> Names(const std::map<std::string, TableDef>& tables) {
    std::vector<std::string> out;
    for (const auto& [name, t] : tables) out.push_back(name);
    return out;
}

std::vector<std::string> ColumnNames(const TableDef& t) {
    std::vector<std::string> out;
    for (const auto& c : t.Columns()) out.push_back(c.Name());
    return out;
}

std::vector<std::uint16_t> Ordinals(const TableDef& t) {
    std::vector<std::uint16_t> out;
    for (const auto& c : t.Columns()) out.push_back(c.Ordinal());
    return out;
}

TEST(TableCatalogTest, TablesAndColumnsFromPlainRows) {
    // The rows arrive out of order: a column comes before its table, and one column belongs to a
    // table that has no row.
    auto tables = Build({
        PlainColumnRow({"Orders", "c", 3, 4, 3}),  // before its table's row
        PlainTableRow("Orders", 0x105),
        PlainColumnRow({"Orders", "a", 8, 200, 1}),
        PlainColumnRow({"Orders", "b", 19, 19, 2}, 18, 4),
        PlainTableRow("Empty", 0x7),
        PlainColumnRow({"Nowhere", "x", 3, 4, 1}),
    });
    // Nowhere has no table row, so its column is dropped. Empty appears with no columns.
    ASSERT_EQ(Names(tables), (std::vector<std::string>{"Empty", "Orders"}));
    const TableDef& orders = tables.at("Orders");
    EXPECT_EQ(orders.ObjectId(), 5);  // low byte of the page id
    // Columns come out in ordinal order 1, 2, 3, although their rows came as c, a, b.
    EXPECT_EQ(ColumnNames(orders), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Ordinals(orders), (std::vector<std::uint16_t>{1, 2, 3}));
    const auto& b = orders.Columns()[1];
    // b is the column whose row was given precision 18 and scale 4.
    EXPECT_EQ(b.Type(), ColumnType::Numeric);
    EXPECT_EQ(b.Precision(), 18);
    EXPECT_EQ(b.Scale(), 4);
    EXPECT_EQ(b.DeclaredSize(), 10);
    EXPECT_EQ(b.DbType(), 0x1F);
    EXPECT_EQ(orders.Columns()[0].DeclaredSize(), 200);
    EXPECT_FALSE(orders.UsesPositions());
    EXPECT_FALSE(orders.Columns()[0].Position());
    EXPECT_TRUE(tables.at("Empty").Columns().empty());
    EXPECT_TRUE(orders.DataPageNumbers().empty());
}

// The second table row of a name (damage) is reported when it names another
// page; a copy naming the same page is the same table.
TEST(TableCatalogTest, FirstTableRowOfANameWins) {
    // Only the second T, on another page, should add an event.
    domain::DamageLog damage;
    auto tables = Build({
        PlainTableRow("T", 9),
        PlainColumnRow({"T", "first", 3, 4, 1}),
        PlainTableRow("T", 12),
        PlainColumnRow({"T", "second", 3, 4, 2}),
        PlainTableRow("t", 13),
        PlainTableRow("t", 13),
    }, &damage);
    // T and t are different names, so case matters.
    ASSERT_EQ(Names(tables), (std::vector<std::string>{"T", "t"}));
    EXPECT_EQ(tables.at("T").ObjectId(), 9);
    // The column row after the second T row still joins the first T.
    EXPECT_EQ(ColumnNames(tables.at("T")), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(tables.at("t").Columns().empty());
    ASSERT_EQ(damage.Events().size(), 1u);
    EXPECT_EQ(damage.Events()[0].kind, domain::DamageKind::CatalogRow);
    EXPECT_EQ(damage.Events()[0].table, "T");
    // Rows are counted from 0, so the T row on page 12, the third row, is row 2.
    EXPECT_EQ(damage.Events()[0].message, "catalog row 2: a second table named T, on another page: only the first is read");
}

TEST(TableCatalogTest, NamesAreOrderedByteWise) {
    // Ordered by bytes, Z (0x5A) comes before a (0x61), and the name starting with byte 0xC3 comes
    // last.
    auto tables = Build({PlainTableRow("\xC3\xA9t\xC3\xA9", 5), PlainTableRow("ab", 6), PlainTableRow("a", 7),
                         PlainTableRow("Z", 8)});
    EXPECT_EQ(Names(tables), (std::vector<std::string>{"Z", "a", "ab", "\xC3\xA9t\xC3\xA9"}));
}

TEST(TableCatalogTest, RowsMissingRequiredFieldsAreDropped) {
    auto tables = Build({
        CatalogRowBuilder(1).Null(7).U32(27, 5).Texts("__SysObjects", "NoPageId").Build(),
        PlainColumnRow({"NoPageId", "x", 3, 4, 1}),
        PlainTableRow("T", 5),
        CatalogRowBuilder(4).Null(14).U16(25, 1).U16(41, 3).Texts("T", "noSize").Build(),
        CatalogRowBuilder(4).Null(6).U16(41, 3).U16(43, 4).Texts("T", "noOrdinal").Build(),
        CatalogRowBuilder(4).Null(13).U16(25, 1).U16(43, 4).Texts("T", "noType").Build(),
        CatalogRowBuilder(4).Null(1).U16(25, 1).U16(41, 3).U16(43, 4).Texts("T", "noOwner").Build(),
        CatalogRowBuilder(4).Null(15).Null(16).U16(25, 2).U16(41, 19).U16(43, 19).Texts("T", "kept").Build(),
        CatalogRowBuilder(2).U16(25, 1).Texts("T", "an index").Build(),
        CatalogRowBuilder(8).Texts("T", "a constraint").Build(),
        ByteVector(40, 0),
    });
    // NoPageId is dropped, and its column x goes with it.
    ASSERT_EQ(Names(tables), (std::vector<std::string>{"T"}));
    ASSERT_EQ(ColumnNames(tables.at("T")), (std::vector<std::string>{"kept"}));
    // kept is the only column left, and it reads with precision and scale 0.
    EXPECT_EQ(tables.at("T").Columns()[0].Precision(), 0);
    EXPECT_EQ(tables.at("T").Columns()[0].Scale(), 0);
}

TEST(TableCatalogTest, OnlyIndexAndConstraintRowsGiveNoTables) {
    // Index and constraint rows on their own make no table at all.
    EXPECT_TRUE(Build({CatalogRowBuilder(2).Texts("T", "ix").Build(), CatalogRowBuilder(8).Texts("T", "c").Build()})
                    .empty());
}

TEST(TableCatalogTest, TypeCodesOfPlainCatalogs) {
    // Codes 7 and 16 stay unknown here; only a table that passes the engine-catalog test reads
    // them as nchar and real.
    const std::vector<std::pair<std::uint16_t, ColumnType>> cases = {
        {0, ColumnType::TinyInt},   {1, ColumnType::SmallInt}, {2, ColumnType::Unknown},  {3, ColumnType::Int},
        {4, ColumnType::Unknown},   {5, ColumnType::BigInt},   {6, ColumnType::Unknown},  {7, ColumnType::Unknown},
        {8, ColumnType::NVarChar},  {12, ColumnType::Image},   {15, ColumnType::Bit},     {16, ColumnType::Unknown},
        {17, ColumnType::Float},    {19, ColumnType::Numeric}, {20, ColumnType::Unknown}, {25, ColumnType::Unknown},
        {0xFFFF, ColumnType::Unknown}};
    // Each code gets its own column with ordinal i + 1, so the columns come back in case order and
    // cols[i] matches cases[i].
    std::vector<ByteVector> rows{PlainTableRow("T", 5)};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        rows.push_back(PlainColumnRow({"T", "c" + std::to_string(i), cases[i].first, 6, static_cast<std::uint16_t>(i + 1)}));
    }
    auto tables = Build(rows);
    const auto& cols = tables.at("T").Columns();
    ASSERT_EQ(cols.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cols[i].Type(), cases[i].second) << cases[i].first;
}

// Engine catalog rows of a table like the Student table of a real file:
// SysObjectOrdinal decides the order, the stale high half of
// SysObjectCedbInfo does not; nchar and real are known; positions give the
// row layout.
std::vector<ByteVector> EngineTable() {
    // The column order follows the fifth argument (0 to 6), not the last (1 to 7, which puts
    // koji_put first). The sixth argument is the position, and the fixed columns abut: jmbg at 8
    // with 26 bytes ends at 34, where koji_put starts, and koji_put's 4 bytes end at 38, where
    // ratio starts.
    return {
        PlainTableRow("S", 9),
        EngineColumnRow("S", "koji_put", 3, 4, 3, 34, /*stale*/ 1),
        EngineColumnRow("S", "ime", 8, 40, 0, 1, 2),
        EngineColumnRow("S", "jmbg", 7, 26, 1, 8, 3),
        EngineColumnRow("S", "ratio", 16, 4, 2, 38, 4),
        EngineColumnRow("S", "when", 13, 8, 4, 0, 5),
        EngineColumnRow("S", "flag", 15, 1, 5, 0, 6),
        EngineColumnRow("S", "note", 9, 0, 6, 0, 7),
    };
}

TEST(TableCatalogTest, EngineCatalogOrdinalsTypesAndPositions) {
    auto tables = Build(EngineTable());
    const TableDef& s = tables.at("S");
    // Ordered by the engine ordinals, not by row order or by the stale values.
    EXPECT_EQ(ColumnNames(s), (std::vector<std::string>{"ime", "jmbg", "ratio", "koji_put", "when", "flag", "note"}));
    EXPECT_EQ(Ordinals(s), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7}));
    const auto& jmbg = s.Columns()[1];
    EXPECT_EQ(jmbg.Type(), ColumnType::NChar);
    EXPECT_EQ(jmbg.DeclaredSize(), 26);
    // nchar is fixed width, so its fixed size is its declared 26.
    EXPECT_EQ(jmbg.FixedSize(), 26u);
    EXPECT_EQ(s.Columns()[2].Type(), ColumnType::Real);
    ASSERT_TRUE(s.UsesPositions());
    std::vector<std::uint16_t> positions;
    // 0xFFFF stands for a missing position, which should not appear once positions are in use.
    for (const auto& c : s.Columns()) positions.push_back(c.Position().value_or(0xFFFF));
    EXPECT_EQ(positions, (std::vector<std::uint16_t>{1, 8, 38, 34, 0, 0, 0}));
}

// A row identical to one before (a stale copy of a catalog page, read when
// the page map is damaged) is read once and reported: the table keeps its
// columns and layout, where reading it twice placed every column twice.
TEST(TableCatalogTest, AColumnRowListedTwiceIsReadOnce) {
    // Each column's name, ordinal and position, to compare the doubled read with the sound one.
    const auto columns = [](const TableDef& t) {
        std::vector<std::tuple<std::string, std::uint16_t, std::optional<std::uint16_t>>> out;
        for (const auto& c : t.Columns()) out.emplace_back(c.Name(), c.Ordinal(), c.Position());
        return out;
    };
    const auto sound = Build(EngineTable());
    std::vector<ByteVector> rows = EngineTable();
    // Skips row 0, the table row, so only the seven column rows are doubled.
    const std::vector<ByteVector> copies(rows.begin() + 1, rows.end());
    rows.insert(rows.end(), copies.begin(), copies.end());  // every column row twice
    domain::DamageLog damage;
    const auto tables = Build(rows, &damage);
    EXPECT_EQ(columns(tables.at("S")), columns(sound.at("S")));
    EXPECT_TRUE(tables.at("S").UsesPositions());
    // One report per repeated row, seven in all. The first names koji_put because its row comes
    // first.
    ASSERT_EQ(damage.Events().size(), copies.size());
    EXPECT_EQ(damage.Events()[0].kind, domain::DamageKind::CatalogRow);
    EXPECT_EQ(damage.Events()[0].table, "S");
    EXPECT_EQ(damage.Events()[0].message, "column koji_put is listed twice in the catalog: one copy is read");
}

struct FallbackCase {
    const char* what;
    std::function<void(std::vector<ByteVector>&)> change;
    // When true, the case breaks only the layout, so the engine ordinals and types are kept.
    bool engineOrdinals;  // the change keeps the engine-catalog test passing
};

class EngineCatalogFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

// When the ordinal test fails, the table is read as a plain catalog:
// ordinals from SysObjectCedbInfo, codes 7 and 16 unknown, no positions.
// When only the layout test fails, the ordinals stay but positions go.
TEST_P(EngineCatalogFallbackTest, FallsBack) {
    std::vector<ByteVector> rows = EngineTable();
    GetParam().change(rows);
    auto tables = Build(rows);
    const TableDef& s = tables.at("S");
    // Every case drops the positions, whichever test it breaks.
    EXPECT_FALSE(s.UsesPositions()) << GetParam().what;
    for (const auto& c : s.Columns()) EXPECT_FALSE(c.Position()) << GetParam().what << " " << c.Name();
    if (GetParam().engineOrdinals) {
        EXPECT_EQ(ColumnNames(s).front(), "ime") << GetParam().what;
        EXPECT_EQ(s.Columns()[1].Type(), ColumnType::NChar) << GetParam().what;
    } else {
        // the cedb ordinals put koji_put first; codes 7 and 16 are unknown
        EXPECT_EQ(ColumnNames(s).front(), "koji_put") << GetParam().what;
        // koji_put's last argument is 1, so under the fallback ordinals it comes first with
        // ordinal 1.
        EXPECT_EQ(s.Columns().front().Ordinal(), 1) << GetParam().what;
        for (const auto& c : s.Columns()) {
            // jmbg and ratio are the columns with codes 7 and 16.
            if (c.Name() == "jmbg" || c.Name() == "ratio") {
                EXPECT_EQ(c.Type(), ColumnType::Unknown) << GetParam().what;
            }
        }
    }
}

// Each case edits EngineTable in place: r[0] is the table row, and r[1] to r[7] are the column
// rows in EngineTable's order.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineCatalogFallbackTest,
    ::testing::Values(
        FallbackCase{"one row header 37", [](auto& r) { testing::PutU32(r[2], 0, 37); }, false},
        FallbackCase{"one ordinal null", [](auto& r) { r[2][4] |= 1 << 5; }, false},
        FallbackCase{"ordinals with a gap", [](auto& r) { PutU16(r[1], 21, 7); }, false},
        FallbackCase{"ordinal repeated", [](auto& r) { PutU16(r[1], 21, 0); }, false},
        FallbackCase{"a column's row again, with another size",
                     [](auto& r) { r.push_back(EngineColumnRow("S", "koji_put", 3, 8, 3, 34, 1)); }, false},
        FallbackCase{"one position null", [](auto& r) { r[3][6] |= 1 << 5; }, true},
        FallbackCase{"fixed gap", [](auto& r) { PutU16(r[1], 49, 35); }, true},
        FallbackCase{"fixed overlap", [](auto& r) { PutU16(r[4], 49, 33); }, true},
        FallbackCase{"fixed area not from 0", [](auto& r) { PutU16(r[5], 49, 1); }, true},
        FallbackCase{"variable positions 1 and 2", [](auto& r) { PutU16(r[7], 49, 2); }, true},
        FallbackCase{"bit position 1", [](auto& r) { PutU16(r[6], 49, 1); }, true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(TableCatalogTest, EngineTestIsPerTable) {
    std::vector<ByteVector> rows = EngineTable();
    rows.push_back(PlainTableRow("P", 10));
    rows.push_back(PlainColumnRow({"P", "code7", 7, 26, 1}));
    // P has a code-7 column and no engine layout.
    auto tables = Build(rows);
    // S keeps its positions and its nchar type, although P in the same catalog is read as plain.
    EXPECT_TRUE(tables.at("S").UsesPositions());
    EXPECT_EQ(tables.at("S").Columns()[1].Type(), ColumnType::NChar);
    EXPECT_FALSE(tables.at("P").UsesPositions());
    EXPECT_EQ(tables.at("P").Columns()[0].Type(), ColumnType::Unknown);
}

}  // namespace
}  // namespace sdf::parsing
