#include "sdf/parsing/catalog_page_scanner.hpp"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "catalog_test_support.hpp"

namespace sdf::parsing {
namespace {

using domain::ByteSpan;
using domain::ByteVector;
using domain::TableDef;
using testing::LogicalLink;
using testing::MapPage;
using testing::MapRootPage;
using testing::MemoryStorage;
using testing::PageBuilder;
using testing::PlainLink;
using testing::PutU32;

ByteVector B(const std::string& s) { return ByteVector(s.begin(), s.end()); }

// Hands out every page through one shared buffer, as the file storage does:
// a view is overwritten by the next read.
class SharedBufferStorage final : public domain::IPageStorage {
public:
    explicit SharedBufferStorage(std::vector<ByteVector> pages) : pages_(std::move(pages)), buffer_(4096) {}
    std::uint64_t PageCount() const override { return pages_.size(); }
    ByteSpan PageBytes(std::uint64_t i) const override {
        if (i >= pages_.size()) throw std::out_of_range("page number out of range");
        std::memcpy(buffer_.data(), pages_[i].data(), 4096);
        return ByteSpan(buffer_);
    }

private:
    std::vector<ByteVector> pages_;
    mutable ByteVector buffer_;
};

ByteVector Header() { return ByteVector(4096, 0); }

// A catalog page of owner `owner`, marked by "__Sys" in a first row.
PageBuilder CatalogPage(std::uint8_t owner = 3, std::uint32_t lid = 0) {
    PageBuilder p(0x40, owner, lid);
    p.Add(B("__SysObjects"));
    return p;
}

struct Scan {
    explicit Scan(std::vector<ByteVector> pages)
        : storage(std::move(pages)),
          directory(std::make_shared<PageDirectory>(storage)),
          scanner(directory) {}
    std::vector<std::string> Rows() const {
        std::vector<std::string> out;
        for (const ByteVector& r : scanner.CollectCatalogRows(storage)) out.emplace_back(r.begin(), r.end());
        return out;
    }
    SharedBufferStorage storage;
    std::shared_ptr<PageDirectory> directory;
    CatalogPageScanner scanner;
};

TEST(CatalogScannerTest, NoMarkerNoCatalog) {
    PageBuilder data(0x40, 5);
    data.Add(B("__Sy"));
    data.Add(B("s"));
    Scan scan({Header(), data.Build()});
    EXPECT_TRUE(scan.scanner.FindCatalogObjectIds(scan.storage).empty());
    EXPECT_TRUE(scan.Rows().empty());
}

TEST(CatalogScannerTest, FindsCatalogIdsByContent) {
    PageBuilder slotAreaOnly(0x40, 4);
    slotAreaOnly.Put(4000, "__Sys");
    PageBuilder notData(0x41, 6);
    notData.Put(100, "__Sys");
    PageBuilder userRow(0x40, 9);
    userRow.Add(B("binary __Sys value"));
    Scan scan({Header(), CatalogPage(3).Build(), slotAreaOnly.Build(), notData.Build(), userRow.Build()});
    EXPECT_EQ(scan.scanner.FindCatalogObjectIds(scan.storage), (std::set<std::uint32_t>{3, 4, 9}));
    // A user page holding "__Sys" is read as a catalog page: its rows are
    // offered as catalog rows and its table gets no data pages.
    EXPECT_EQ(scan.Rows(), (std::vector<std::string>{"__SysObjects", "binary __Sys value"}));
    TableDef t("T", 9);
    scan.scanner.AssignDataPages(scan.storage, {{9, &t}});
    EXPECT_TRUE(t.DataPageNumbers().empty());
}

TEST(CatalogScannerTest, MarkerSearchReadsNoPage) {
    MemoryStorage counting({Header(), CatalogPage().Build(), PageBuilder(0x40, 5).Build()});
    auto directory = std::make_shared<PageDirectory>(counting);
    CatalogPageScanner scanner(directory);
    const std::uint64_t afterDirectory = counting.Reads();
    EXPECT_EQ(scanner.FindCatalogObjectIds(counting), (std::set<std::uint32_t>{3}));
    TableDef t("T", 5);
    scanner.AssignDataPages(counting, {{5, &t}});
    EXPECT_EQ(counting.Reads(), afterDirectory);
    // Collecting rows reads only the catalog page (twice: link targets, rows).
    scanner.CollectCatalogRows(counting);
    EXPECT_EQ(counting.Reads(), afterDirectory + 2);
}

TEST(CatalogScannerTest, RowStartsLinkTargetsAndChains) {
    // page 1 (catalog): slot 0 marker row; slot 1 "A" -> page 2 slot 1;
    // slot 2 not a row start; slot 3 row start but the target of page 2's link.
    // page 2 (catalog): slot 0 "X" -> page 1 slot 3; slot 1 "B" (fragment) -> page 3 slot 0
    // page 3 (not a catalog page): slot 0 "C", the chain's end.
    PageBuilder p1 = CatalogPage();
    p1.Add(B("A"), PlainLink(2, 1));
    p1.Add(B("not a start"), 0, false);
    p1.Add(B("target"), 0, true);
    PageBuilder p2(0x40, 3);
    p2.Add(B("X"), PlainLink(1, 3));
    p2.Add(B("B"), PlainLink(3, 0), false);
    PageBuilder p3(0x40, 7);
    p3.Add(B("C"), 0, false);
    Scan scan({Header(), p1.Build(), p2.Build(), p3.Build()});
    EXPECT_EQ(scan.Rows(), (std::vector<std::string>{"__SysObjects", "ABC", "Xtarget"}));
}

TEST(CatalogScannerTest, BrokenChainsKeepWhatWasJoined) {
    PageBuilder p1 = CatalogPage();
    p1.Add(B("past-end"), PlainLink(9, 0));
    p1.Add(B("free-slot"), PlainLink(2, 1));
    p1.Add(B("missing-slot"), PlainLink(2, 7));
    p1.Add(B("partial"), PlainLink(2, 0));
    PageBuilder p2(0x40, 7);
    p2.Add(B("+1"), PlainLink(50, 0), false);  // continues past the file
    p2.Entry((1u << 24) | (5u << 12));          // slot 1: free
    Scan scan({Header(), p1.Build(), p2.Build()});
    EXPECT_EQ(scan.Rows(),
              (std::vector<std::string>{"__SysObjects", "past-end", "free-slot", "missing-slot", "partial+1"}));
}

TEST(CatalogScannerTest, LoopStopsAfter64Hops) {
    PageBuilder p1 = CatalogPage();
    p1.Add(B("s"), PlainLink(2, 0));
    PageBuilder p2(0x40, 7);
    p2.Add(B("x"), PlainLink(2, 0), false);  // links to itself
    Scan scan({Header(), p1.Build(), p2.Build()});
    auto rows = scan.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], "s" + std::string(64, 'x'));
}

TEST(CatalogScannerTest, OverlappingSlotsAndLoopsCannotExhaustMemory) {
    // 700 row-start slots share one 1000-byte record whose chain loops on a
    // 4000-byte fragment: about 260 KB per row, 180 MB for the page.
    PageBuilder p1(0x40, 3);
    std::string big = "__SysObjects" + std::string(988, 'c');
    const unsigned slot = p1.Add(B(big), PlainLink(2, 0));
    const std::uint32_t entry = testing::ReadU32ForTest(p1.Bytes(), 4092 - 4 * slot);
    for (unsigned j = 1; j < 700; ++j) p1.Entry(entry);
    PageBuilder p2(0x40, 7);
    p2.Add(ByteVector(4000, 'x'), PlainLink(2, 0), false);
    Scan scan({Header(), p1.Build(), p2.Build()});
    auto rows = scan.scanner.CollectCatalogRows(scan.storage);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].size(), 1000u + 64u * 4000u);
    std::uint64_t total = 0;
    for (const auto& r : rows) total += r.size();
    EXPECT_LT(rows.size(), 700u);
    EXPECT_LE(total, CatalogPageScanner::kMaxCatalogBytes + 4000u);
}

TEST(CatalogScannerTest, RowsComeInPageThenSlotOrderAndKeepTheirOwnPage) {
    // Page 1's first row follows a chain to page 3; the next row on page 1
    // must still come from page 1 although the storage's buffer now holds
    // page 3. Page 3 is a catalog page of its own, with rows after page 1's.
    PageBuilder p1 = CatalogPage();
    p1.Add(B("one"), PlainLink(3, 1));
    p1.Add(B("two"));
    PageBuilder p2(0x40, 5);
    p2.Add(B("user row"));
    PageBuilder p3(0x40, 3);
    p3.Add(B("three"));
    p3.Add(B("-tail"), 0, false);
    Scan scan({Header(), p1.Build(), p2.Build(), p3.Build()});
    EXPECT_EQ(scan.Rows(), (std::vector<std::string>{"__SysObjects", "one-tail", "two", "three"}));
}

TEST(CatalogScannerTest, AssignDataPages) {
    PageBuilder lob(0x30, 9);
    Scan scan({Header(), PageBuilder(0x40, 9).Build(), CatalogPage().Build(), PageBuilder(0x40, 4).Build(),
               lob.Build(), PageBuilder(0x40, 9).Build(), PageBuilder(0x40, 3).Build()});
    TableDef nine("nine", 9), four("four", 4), catalogTwin("twin", 3);
    scan.scanner.AssignDataPages(scan.storage, {});
    EXPECT_TRUE(nine.DataPageNumbers().empty());
    scan.scanner.AssignDataPages(scan.storage, {{9, &nine}, {3, &catalogTwin}});
    EXPECT_EQ(nine.DataPageNumbers(), (std::vector<std::uint64_t>{1, 5}));
    EXPECT_TRUE(catalogTwin.DataPageNumbers().empty());
    EXPECT_TRUE(four.DataPageNumbers().empty());
}

// Engine file with a page map:
//   1 catalog page, lid 1027: marker; "A" -> lid 1029 slot 0; "Q" -> lid 1500 (unknown)
//   2 stale copy of lid 1027 holding a stale row
//   3 data page of table 9, lid 1028 (current); 4 stale copy of it
//   5 catalog page, lid 1029: fragment "B" (not a row start)
//   6 map page: 1027 -> 1, 1028 -> 3, 1029 -> 5;  7 root
std::vector<ByteVector> MapFile() {
    ByteVector header = Header();
    PutU32(header, 0x2C, 7);
    PageBuilder p1 = CatalogPage(3, 1027);
    p1.Add(B("A"), LogicalLink(1029, 0));
    p1.Add(B("Q"), LogicalLink(1500, 0));
    PageBuilder p2 = CatalogPage(3, 1027);
    p2.Add(B("stale"));
    PageBuilder p5(0x40, 3, 1029);
    p5.Add(B("B"), 0, false);
    return {header, p1.Build(), p2.Build(), PageBuilder(0x40, 9, 1028).Build(), PageBuilder(0x40, 9, 1028).Build(),
            p5.Build(), MapPage({1, 3, 5}), MapRootPage({6})};
}

TEST(CatalogScannerTest, MapFileWalksCurrentPagesAndFollowsLogicalLinks) {
    Scan scan(MapFile());
    ASSERT_TRUE(scan.directory->HasPageMap());
    EXPECT_EQ(scan.Rows(), (std::vector<std::string>{"__SysObjects", "AB", "Q"}));
    TableDef t("T", 9);
    scan.scanner.AssignDataPages(scan.storage, {{9, &t}});
    EXPECT_EQ(t.DataPageNumbers(), (std::vector<std::uint64_t>{3}));
}

TEST(CatalogScannerTest, SameFileWithoutItsMapReadsEveryPage) {
    std::vector<ByteVector> pages = MapFile();
    PutU32(pages[0], 0x2C, 0);
    Scan scan(pages);
    ASSERT_FALSE(scan.directory->HasPageMap());
    // Lid 1029 read as a plain link names page 7, the root: no slot 0 there.
    EXPECT_EQ(scan.Rows(), (std::vector<std::string>{"__SysObjects", "A", "Q", "__SysObjects", "stale"}));
    TableDef t("T", 9);
    scan.scanner.AssignDataPages(scan.storage, {{9, &t}});
    EXPECT_EQ(t.DataPageNumbers(), (std::vector<std::uint64_t>{3, 4}));
}


// A catalog record the slot walk skips (its entry claims a record that
// overlaps another or runs past the page) loses a catalog row: it is
// reported with its page and slot, as a table's skipped record is. Free and
// never-used slots are no damage.
TEST(CatalogScannerTest, SkippedCatalogRecordsAreReportedWithTheirPageAndSlot) {
    PageBuilder p1 = CatalogPage();  // slot 0
    const unsigned grown = p1.Add(B("A"));
    p1.Add(B("B"));                           // slot 2: inside slot 1's grown record
    p1.Entry(4000u | (200u << 12) | (1u << 25));  // slot 3: runs past the page
    p1.Entry((1u << 24) | (5u << 12));            // slot 4: free
    p1.Entry(0);                                  // slot 5: never used
    p1.Add(B("C"));                               // slot 6
    // Slot 1's size 5 -> 10: its record now covers slot 2's.
    const std::uint32_t entry = testing::ReadU32ForTest(p1.Bytes(), 4092 - 4 * grown);
    PutU32(p1.Bytes(), 4092 - 4 * grown, (entry & ~(0xFFFu << 12)) | (10u << 12));
    PageBuilder p2 = CatalogPage();  // a sound catalog page
    p2.Add(B("D"));
    Scan scan({Header(), p1.Build(), p2.Build()});

    domain::DamageLog log;
    std::vector<std::string> rows;
    for (const ByteVector& r : scan.scanner.CollectCatalogRows(scan.storage, &log)) rows.emplace_back(r.begin(), r.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"__SysObjects", std::string("A\0\0\0\0B", 6), "C", "__SysObjects", "D"}));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> skipped;
    for (const domain::DamageEvent& e : log.Events()) {
        EXPECT_EQ(e.kind, domain::DamageKind::SkippedRecord) << e.message;
        skipped.emplace_back(e.page, e.slot);
    }
    EXPECT_EQ(skipped, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {1, 3}}));
}

}  // namespace
}  // namespace sdf::parsing
