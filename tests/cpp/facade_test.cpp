// SqlceDatabase and TableRowRange over in-memory pages: table order, name
// lookup, data page assignment, column schemas, row walks, the catalog's
// damage in Check, and the row fragments Check finds no chain reaching.

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "memory_database_support.hpp"
#include "rows_test_support.hpp"
#include "sdf/application/sqlce_database.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/parsing/catalog_page_scanner.hpp"
#include "sdf/parsing/lob_chain_registry.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/row_decoder.hpp"
#include "sdf/parsing/row_fragment_reassembler.hpp"
#include "sdf/parsing/table_catalog_builder.hpp"
#include "test_support.hpp"

namespace sdf::application {
namespace {

using domain::ByteVector;
using domain::ColumnDef;
using domain::ColumnType;
using domain::TableDef;
using testing::MemoryStorage;
using testing::rows::PageBuilder;
using testing::rows::PlainLink;

TableDef IntTable(const std::string& name, std::uint8_t objectId) {
    TableDef table(name, objectId);
    table.Columns().emplace_back("id", 1, 0, ColumnType::Int, 4, 0, 0);
    return table;
}

// A row of IntTable: row header, null bitmap, the int.
ByteVector IntRow(std::int32_t id) {
    using namespace testing::rows;
    return Cat({U32(1), U8(0), U32(static_cast<std::uint32_t>(id))});
}

using Fixture = memory_database::DatabaseOver<MemoryStorage>;

std::int64_t IdOf(const domain::Row& row) {
    const domain::ColumnValue* v = row.Find("id");
    if (v == nullptr || !std::holds_alternative<std::int64_t>(v->Storage())) return -1;
    return std::get<std::int64_t>(v->Storage());
}

std::vector<std::int64_t> Ids(const std::vector<domain::Row>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(IdOf(r));
    return ids;
}

// Table 5 ("T"): rows 1 and 2 on page 1; on page 2 a stray continuation
// fragment and row 3, which continues on page 3; on page 3 row 3's second
// fragment and row 4. Page 4 belongs to table 6 ("U"), row 10.
std::vector<ByteVector> FourRowPages() {
    PageBuilder p1(0, 5), p2(0, 5), p3(0, 5), p4(0, 6);
    p1.Add(IntRow(1));
    p1.Add(IntRow(2));
    p2.Add({0xEE, 0xEE}, 0, /*rowStart=*/false);
    ByteVector row3 = IntRow(3);
    p2.Add(ByteVector(row3.begin(), row3.begin() + 5), PlainLink(3, 0));
    p3.Add(ByteVector(row3.begin() + 5, row3.end()), 0, /*rowStart=*/false);
    p3.Add(IntRow(4));
    p4.Add(IntRow(10));
    return {ByteVector(domain::kPageSize, 0), p1.Bytes(), p2.Bytes(), p3.Bytes(), p4.Bytes()};
}

TEST(FacadeOpen, OnePageFileAssembles) {
    testing::TempFile file(ByteVector(domain::kPageSize, 0));
    parsing::SdfDatabaseComponents c = parsing::OpenSdfFile(file.Path(), "");
    EXPECT_EQ(c.encryptionMode, domain::EncryptionMode::NONE);
    ASSERT_TRUE(c.storage && c.pageDirectory && c.catalogScanner && c.catalogBuilder && c.lobRegistry &&
                c.rowDecoder && c.fragmentReassembler);
    EXPECT_EQ(c.storage->PageCount(), 1u);
    EXPECT_EQ(c.pageDirectory->PageCount(), 1u);
    SqlceDatabase db(std::move(c));
    EXPECT_TRUE(db.ListTables().empty());
    EXPECT_EQ(db.GetEncryptionMode(), SqlceDatabase::GetEncryptionMode(file.Path()));
}

TEST(FacadeOpen, EncryptedFileNeedsAPassword) {
    ByteVector page0(domain::kPageSize, 0);
    testing::PutU32(page0, 184, 3);
    page0.push_back(0);  // the size is not even looked at
    testing::TempFile file(page0);
    try {
        SqlceDatabase db(file.Path());
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "file is password-protected, password required");
    }
}

TEST(FacadeTables, ListedInByteOrder) {
    std::vector<TableDef> tables;
    for (const char* name : {"b", "B", "a", "customers", "Orders", "ab"}) tables.push_back(IntTable(name, 9));
    Fixture f({ByteVector(domain::kPageSize, 0)}, std::move(tables));
    EXPECT_EQ(f.db->ListTables(), (std::vector<std::string>{"B", "Orders", "a", "ab", "b", "customers"}));
}

TEST(FacadeTables, UnknownNameFailsEverywhere) {
    Fixture empty({ByteVector(domain::kPageSize, 0)}, {});
    EXPECT_TRUE(empty.db->ListTables().empty());
    Fixture f({ByteVector(domain::kPageSize, 0)}, {IntTable("Orders", 5)});
    for (SqlceDatabase* db : {empty.db.get(), f.db.get()}) {
        for (const std::string& name : {std::string("orders"), std::string("Orders "), std::string("")}) {
            try {
                db->RequireTable(name);
                ADD_FAILURE() << "found " << name;
            } catch (const std::out_of_range& e) {
                EXPECT_EQ(std::string(e.what()), "no such table: " + name);
            }
            EXPECT_THROW(db->TableSchema(name), std::out_of_range);
            EXPECT_THROW(db->ReadTable(name), std::out_of_range);
            EXPECT_THROW(db->IterateTable(name), std::out_of_range);
            EXPECT_THROW(db->CountRows(name), std::out_of_range);
        }
    }
    EXPECT_EQ(f.db->RequireTable("Orders").Name(), "Orders");
}

TEST(FacadeTables, DataPagesAssignedByOwner) {
    Fixture f(FourRowPages(), {IntTable("T", 5), IntTable("U", 6), IntTable("V", 7)});
    EXPECT_EQ(f.db->RequireTable("T").DataPageNumbers(), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(f.db->RequireTable("U").DataPageNumbers(), (std::vector<std::uint64_t>{4}));
    EXPECT_TRUE(f.db->RequireTable("V").DataPageNumbers().empty());
    EXPECT_TRUE(f.db->ReadTable("V").empty());
}

TEST(FacadeTables, SharedObjectIdGoesToTheNameSortingLast) {
    // "beta" sorts after "Alpha" and "Gamma" (lower case after upper case).
    Fixture f(FourRowPages(), {IntTable("beta", 5), IntTable("Alpha", 5), IntTable("Gamma", 5)});
    EXPECT_EQ(Ids(f.db->ReadTable("beta")), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(f.db->ReadTable("Alpha").empty());
    EXPECT_TRUE(f.db->ReadTable("Gamma").empty());
}

TEST(FacadeSchema, ColumnsReportedInOrdinalOrder) {
    TableDef table("T", 5);
    table.Columns().emplace_back("id", 1, 0, ColumnType::Int, 4, 0, 0);
    table.Columns().emplace_back("price", 2, 0, ColumnType::Numeric, 0, 10, 2);
    table.Columns().emplace_back("flag", 3, 0, ColumnType::Bit, 0, 0, 0);
    table.Columns().emplace_back("cost", 4, 0, ColumnType::Money, 8, 19, 4);
    table.Columns().emplace_back("name", 5, 0, ColumnType::NVarChar, 100, 0, 0);
    table.Columns().emplace_back("odd", 6, 0, ColumnType::Unknown, 6, 0, 0);
    Fixture f({ByteVector(domain::kPageSize, 0)}, {std::move(table)});

    struct Expected {
        const char* name;
        const char* type;
        std::uint16_t size;
        std::optional<std::uint8_t> precision, scale;
    };
    const Expected expected[] = {
        {"id", "int", 4, std::nullopt, std::nullopt},
        {"price", "numeric/decimal", 6, 10, 2},
        {"flag", "bit", 1, std::nullopt, std::nullopt},
        {"cost", "money", 8, std::nullopt, std::nullopt},  // precision and scale only for numeric
        {"name", "nvarchar/nchar", 100, std::nullopt, std::nullopt},
        {"odd", "unknown", 6, std::nullopt, std::nullopt},
    };
    std::vector<ColumnSchema> schema = f.db->TableSchema("T");
    ASSERT_EQ(schema.size(), std::size(expected));
    for (std::size_t i = 0; i < schema.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(schema[i].ordinal, i + 1);
        EXPECT_EQ(schema[i].name, expected[i].name);
        EXPECT_EQ(schema[i].typeName, expected[i].type);
        EXPECT_EQ(schema[i].declaredSize, expected[i].size);
        EXPECT_EQ(schema[i].precision, expected[i].precision);
        EXPECT_EQ(schema[i].scale, expected[i].scale);
    }
}

TEST(FacadeRows, WalkYieldsRowsInPageAndSlotOrder) {
    Fixture f(FourRowPages(), {IntTable("T", 5), IntTable("U", 6)});
    // The fragmented row 3 comes once, at its first fragment; the stray
    // continuation fragment on page 2 is no row.
    EXPECT_EQ(Ids(f.db->ReadTable("T")), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(Ids(f.db->ReadTable("U")), (std::vector<std::int64_t>{10}));
    EXPECT_EQ(f.db->CountRows("T"), 4u);
    EXPECT_EQ(f.db->CountRows("U"), 1u);

    TableRowRange range = f.db->IterateTable("T");
    std::vector<std::int64_t> walked;
    std::vector<parsing::RowCursor> cursors;
    for (auto it = range.begin(); it != range.end(); ++it) {
        walked.push_back(IdOf(*it));
        cursors.push_back(*it.Cursor());
    }
    EXPECT_EQ(walked, Ids(f.db->ReadTable("T")));
    EXPECT_EQ(cursors, (std::vector<parsing::RowCursor>{{0, 0}, {0, 1}, {1, 1}, {2, 1}}));
}

TEST(FacadeRows, IteratorsAreIndependent) {
    Fixture f(FourRowPages(), {IntTable("T", 5)});
    TableRowRange range = f.db->IterateTable("T");
    auto a = range.begin();
    auto b = range.begin();
    EXPECT_TRUE(a == b);
    ++a;
    EXPECT_EQ(IdOf(*a), 2);
    EXPECT_EQ(IdOf(*b), 1);
    EXPECT_TRUE(a != b);

    // Postfix: the copy keeps the row it had; a copy walks on by itself.
    auto before = a++;
    EXPECT_EQ(IdOf(*before), 2);
    EXPECT_EQ(IdOf(*a), 3);
    ++before;
    EXPECT_TRUE(before == a);
    ++before;
    ++before;
    EXPECT_TRUE(before == range.end());
    EXPECT_EQ(IdOf(*a), 3);
    ++a;
    EXPECT_EQ(IdOf(*a), 4);
    ++a;
    EXPECT_TRUE(a == range.end());
    EXPECT_FALSE(a.Cursor().has_value());
}

TEST(FacadeRows, EmptyTableReadsNoPage) {
    Fixture f(FourRowPages(), {IntTable("T", 5), IntTable("V", 7)});
    const std::uint64_t reads = f.storage->Reads();
    TableRowRange range = f.db->IterateTable("V");
    EXPECT_TRUE(range.begin() == range.end());
    EXPECT_EQ(f.db->CountRows("V"), 0u);
    EXPECT_EQ(f.storage->Reads(), reads);
}

TEST(FacadeRows, ScanReadsEachPageOncePerWalk) {
    PageBuilder page(0, 5);
    for (int i = 0; i < 60; ++i) page.Add(IntRow(i));
    Fixture f({ByteVector(domain::kPageSize, 0), page.Bytes()}, {IntTable("T", 5)});
    std::uint64_t reads = f.storage->Reads();
    EXPECT_EQ(f.db->ReadTable("T").size(), 60u);
    EXPECT_EQ(f.storage->Reads() - reads, 1u);
    reads = f.storage->Reads();
    EXPECT_EQ(f.db->CountRows("T"), 60u);
    EXPECT_EQ(f.storage->Reads() - reads, 1u);
}

TEST(FacadeRows, ScanAndReassemblerGiveTheSameRows) {
    Fixture f(FourRowPages(), {IntTable("T", 5)});
    const TableDef& table = f.db->RequireTable("T");
    auto directory = std::make_shared<const parsing::PageDirectory>(*f.storage);
    auto registry = std::make_shared<parsing::LobChainRegistry>(*f.storage, directory);
    parsing::RowDecoder decoder(registry);
    parsing::RowFragmentReassembler reassembler(directory);

    // The range's page-once walk, and the reassembler's stateless steps.
    std::uint64_t scanReads = 0, stepReads = 0;
    std::vector<std::pair<parsing::RowCursor, std::int64_t>> scanned, stepped;
    std::uint64_t before = f.storage->Reads();
    TableRowRange range(f.storage, &table, &decoder, directory.get());
    for (auto it = range.begin(); it != range.end(); ++it) scanned.emplace_back(*it.Cursor(), IdOf(*it));
    scanReads = f.storage->Reads() - before;
    before = f.storage->Reads();
    const auto& pages = table.DataPageNumbers();
    for (auto row = reassembler.FindFirst(*f.storage, pages, {}); row;
         row = reassembler.FindNext(*f.storage, pages, row->cursor)) {
        stepped.emplace_back(row->cursor, IdOf(decoder.Decode(table, domain::ByteSpan(row->rowBytes))));
    }
    stepReads = f.storage->Reads() - before;
    EXPECT_EQ(scanned, stepped);
    ASSERT_EQ(scanned.size(), 4u);
    // Three data pages and one continuation page.
    EXPECT_LE(scanReads, 4u);
    EXPECT_GT(stepReads, scanReads);
}

// A catalog that reads as table T and reports `problems` catalog rows it
// could not use, as a damaged catalog does; it counts how often it is read.
class DamagedCatalog final : public parsing::ITableCatalogBuilder {
public:
    explicit DamagedCatalog(std::uint64_t problems) : problems_(problems) {}
    std::map<std::string, TableDef> BuildTables(const domain::IPageStorage&,
                                                domain::IDamageSink* damage) const override {
        ++builds_;
        for (std::uint64_t i = 0; i < problems_; ++i) {
            domain::DamageEvent event;
            event.kind = domain::DamageKind::CatalogRow;
            event.table = "T";
            event.message = "catalog row " + std::to_string(i) + ": a column row lacking its name";
            domain::ReportDamage(damage, event);
        }
        return {{"T", IntTable("T", 5)}};
    }
    int Builds() const { return builds_; }

private:
    std::uint64_t problems_;
    mutable int builds_ = 0;
};

std::unique_ptr<SqlceDatabase> OpenOver(const std::shared_ptr<DamagedCatalog>& catalog) {
    parsing::SdfDatabaseComponents c;
    c.storage = std::make_unique<MemoryStorage>(std::vector<ByteVector>{ByteVector(domain::kPageSize, 0)});
    c.pageDirectory = std::make_shared<const parsing::PageDirectory>(*c.storage);
    c.catalogScanner = std::make_shared<parsing::CatalogPageScanner>(c.pageDirectory);
    c.catalogBuilder = catalog;
    c.lobRegistry = std::make_shared<parsing::LobChainRegistry>(*c.storage, c.pageDirectory);
    c.rowDecoder = std::make_shared<parsing::RowDecoder>(c.lobRegistry);
    c.fragmentReassembler = std::make_shared<parsing::RowFragmentReassembler>(c.pageDirectory);
    return std::make_unique<SqlceDatabase>(std::move(c));
}

// What reading the catalog found at open is in the report without the
// table walks too (exports warn from that one), and in the full one once.
TEST(FacadeCheck, CatalogDamageFoundAtOpenIsInEveryReport) {
    auto catalog = std::make_shared<DamagedCatalog>(2);
    std::unique_ptr<SqlceDatabase> db = OpenOver(catalog);
    for (bool walkTables : {false, true}) {
        SCOPED_TRACE(walkTables ? "walking the tables" : "without the table walks");
        domain::DamageLog log;
        db->Check(log, walkTables);
        ASSERT_EQ(log.Events().size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(log.Events()[i].kind, domain::DamageKind::CatalogRow);
            EXPECT_EQ(log.Events()[i].table, "T");
            EXPECT_EQ(log.Events()[i].message, "catalog row " + std::to_string(i) + ": a column row lacking its name");
        }
    }
    EXPECT_EQ(catalog->Builds(), 1);  // the catalog is read at open only
}

// A catalog with more problems than a log keeps: the report still counts
// every one of them.
TEST(FacadeCheck, CatalogDamagePastTheLogLimitIsCountedInFull) {
    const std::uint64_t problems = domain::DamageLog::kDefaultLimit + 3;
    std::unique_ptr<SqlceDatabase> db = OpenOver(std::make_shared<DamagedCatalog>(problems));
    domain::DamageTally tally;
    db->Check(tally, false);
    EXPECT_EQ(tally.Count(domain::DamageKind::CatalogRow), problems);
    domain::DamageLog log;
    db->Check(log, false);
    EXPECT_EQ(log.Events().size(), domain::DamageLog::kDefaultLimit);
    EXPECT_EQ(log.Dropped(), 3u);
    EXPECT_EQ(log.Events().back().message, "catalog row " + std::to_string(domain::DamageLog::kDefaultLimit - 1) +
                                               ": a column row lacking its name");
}

// Table 5 ("T"): row 1 on page 1, stored in three fragments: its start on
// page 1 continues in slot 0 of page 2, which continues in slot 1 of page 3;
// page 3's slot 0 holds row 2 in one piece. `damage` changes the pages.
struct CutCase {
    const char* name;
    void (*damage)(PageBuilder& p1, PageBuilder& p2, PageBuilder& p3);
    // (page, slot) of every fragment Check should find no chain reaching.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unreached;
};

std::vector<ByteVector> ThreeFragmentPages(const CutCase& c) {
    PageBuilder p1(0, 5), p2(0, 5), p3(0, 5);
    const ByteVector row1 = IntRow(1);
    p1.Add(ByteVector(row1.begin(), row1.begin() + 3), PlainLink(2, 0));
    p2.Add(ByteVector(row1.begin() + 3, row1.begin() + 6), PlainLink(3, 1), /*rowStart=*/false);
    p3.Add(IntRow(2));
    p3.Add(ByteVector(row1.begin() + 6, row1.end()), 0, /*rowStart=*/false);
    c.damage(p1, p2, p3);
    return {ByteVector(domain::kPageSize, 0), p1.Bytes(), p2.Bytes(), p3.Bytes()};
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> UnreachedFragments(const domain::DamageLog& log) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
    for (const domain::DamageEvent& event : log.Events()) {
        if (event.message.find("no row's chain reaches") == std::string::npos) continue;
        EXPECT_EQ(event.kind, domain::DamageKind::BrokenChain);
        EXPECT_EQ(event.table, "T");
        found.emplace_back(event.page, event.slot);
    }
    return found;
}

// A link damaged into one that ends the row (or names a slot that holds
// nothing) leaves the fragments after it read by no row: the row comes out
// shorter and still counts as one. Check reports each such fragment; a whole
// chain, however it is laid out, gives nothing.
TEST(FacadeCheck, FragmentsNoChainReachesAreReported) {
    const std::vector<CutCase> cases = {
        {"whole chain", [](PageBuilder&, PageBuilder&, PageBuilder&) {}, {}},
        {"middle link zeroed", [](PageBuilder&, PageBuilder& p2, PageBuilder&) { p2.SetLink(0, 0); }, {{3, 1}}},
        {"middle link just below the continuation range",
         [](PageBuilder&, PageBuilder& p2, PageBuilder&) { p2.SetLink(0, 0x3FEFFF); },
         {{3, 1}}},
        {"first link zeroed", [](PageBuilder& p1, PageBuilder&, PageBuilder&) { p1.SetLink(0, 0); }, {{2, 0}, {3, 1}}},
        {"first link names a slot its page does not list",
         [](PageBuilder& p1, PageBuilder&, PageBuilder&) { p1.SetLink(0, PlainLink(2, 7)); },
         {{2, 0}, {3, 1}}},
        {"first link names a slot past the slot array",
         [](PageBuilder& p1, PageBuilder&, PageBuilder&) { p1.SetLink(0, PlainLink(2, 2000)); },
         {{2, 0}, {3, 1}}},
        {"middle link names the other record of its page",
         [](PageBuilder&, PageBuilder& p2, PageBuilder&) { p2.SetLink(0, PlainLink(3, 0)); },
         {{3, 1}}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(ThreeFragmentPages(c), {IntTable("T", 5)});
        domain::DamageLog log;
        f.db->Check(log);
        EXPECT_EQ(UnreachedFragments(log), c.unreached);
        EXPECT_EQ(f.db->ReadTable("T").size(), 2u);  // the cut row is still a row
    }
}

// The fragments are found from the pages the table walk reads: Check reads
// no page more often than a plain read of the table does.
TEST(FacadeCheck, UnreachedFragmentsCostNoPageRead) {
    const CutCase cut{"middle link zeroed", [](PageBuilder&, PageBuilder& p2, PageBuilder&) { p2.SetLink(0, 0); }, {}};
    Fixture f(ThreeFragmentPages(cut), {IntTable("T", 5)});
    std::uint64_t before = f.storage->Reads();
    f.db->ReadTable("T");
    const std::uint64_t walkReads = f.storage->Reads() - before;
    before = f.storage->Reads();
    domain::DamageLog log;
    f.db->Check(log);
    EXPECT_EQ(f.storage->Reads() - before, walkReads);
    EXPECT_EQ(UnreachedFragments(log).size(), 1u);
}

// A page holding more lost fragments than one message names: one event at
// the first, counting them all.
TEST(FacadeCheck, ManyLostFragmentsOfAPageAreOneEvent) {
    PageBuilder p1(0, 5);
    p1.Add(IntRow(1));
    for (int i = 0; i < 12; ++i) p1.Add({0xEE, 0xEE}, 0, /*rowStart=*/false);
    Fixture f({ByteVector(domain::kPageSize, 0), p1.Bytes()}, {IntTable("T", 5)});
    domain::DamageLog log;
    f.db->Check(log);
    ASSERT_EQ(UnreachedFragments(log), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}}));
    EXPECT_EQ(log.Events().back().message,
              "12 row fragments that no row's chain reaches (a link was lost): slots 1, 2, 3, 4, 5, 6, 7, 8, ...");
}

}  // namespace
}  // namespace sdf::application
