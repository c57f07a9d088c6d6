// Finding rows on a table's pages and joining their fragments: the stateless
// FindFirst / FindNext and the page-once TableScan must yield the same rows.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

#include "rows_test_support.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/row_fragment_reassembler.hpp"

namespace sdf::parsing {
namespace {

using domain::ByteVector;
using testing::MemoryStorage;
using testing::PutU32;
using namespace testing::rows;

struct Found {
    RowCursor cursor;
    ByteVector bytes;
    bool operator==(const Found& o) const { return cursor == o.cursor && bytes == o.bytes; }
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
    os << "(" << f.cursor.pageListIndex << "," << f.cursor.sliceIndex << ") [";
    for (std::uint8_t b : f.bytes) os << static_cast<int>(b) << " ";
    return os << "]";
}

// A file, the table's page list and the rows the table holds.
struct Scenario {
    std::vector<ByteVector> pages;
    std::vector<std::uint64_t> list;
    std::vector<Found> rows;
};

std::vector<ByteVector> BlankPages(std::size_t n) { return std::vector<ByteVector>(n, BlankPage()); }

ByteVector Body(std::uint8_t tag, std::size_t n = 3) { return ByteVector(n, tag); }

// Rows on three pages: a record without the row-start flag and a free slot
// are skipped, a page without row starts gives nothing.
Scenario SinglePages() {
    Scenario s{BlankPages(1), {1, 2, 3}, {}};
    PageBuilder p1, p2, p3;
    p1.Add(Body(1));
    p1.Add(Body(9), 0, false);
    p1.AddEntry(kFree | (8u << 12));
    p1.Add(Body(2));
    p2.Add(Body(9), 0, false);
    p3.Add(Body(3));
    s.pages.push_back(p1.Bytes());
    s.pages.push_back(p2.Bytes());
    s.pages.push_back(p3.Bytes());
    s.rows = {{{0, 0}, Body(1)}, {{0, 2}, Body(2)}, {{2, 0}, Body(3)}};
    return s;
}

// A row of three fragments on pages 5, 9 and 5; page 9 also starts a row.
Scenario ChainAcrossPages() {
    Scenario s{BlankPages(5), {5, 9}, {}};
    PageBuilder p5, p9;
    p5.Add(Body(1), PlainLink(9, 1));
    p5.Add(Body(3), 0, false);
    p9.Add(Body(4));
    p9.Add(Body(2), PlainLink(5, 1), false);
    s.pages.push_back(p5.Bytes());
    s.pages.resize(9, BlankPage());
    s.pages.push_back(p9.Bytes());
    s.rows = {{{0, 0}, Cat({Body(1), Body(2), Body(3)})}, {{1, 0}, Body(4)}};
    return s;
}

// Links to a slot the page does not list (free), to a page past the end of
// the file: the row keeps what was joined and the scan goes on.
Scenario BrokenChains() {
    Scenario s{BlankPages(1), {1}, {}};
    PageBuilder p1, p2;
    p1.Add(Body(1), PlainLink(2, 1));
    p1.Add(Body(2), PlainLink(2, 0));
    p1.Add(Body(3), PlainLink(500, 0));
    p1.Add(Body(4));
    p2.Add(Body(5), PlainLink(2, 1), false);
    p2.AddEntry(kFree | (8u << 12));
    s.pages.push_back(p1.Bytes());
    s.pages.push_back(p2.Bytes());
    s.rows = {{{0, 0}, Body(1)}, {{0, 1}, Cat({Body(2), Body(5)})}, {{0, 2}, Body(3)}, {{0, 3}, Body(4)}};
    return s;
}

// A chain whose links go round in a circle stops after 64 continuations.
Scenario LoopingChain() {
    Scenario s{BlankPages(1), {1}, {}};
    PageBuilder p1, p2;
    p1.Add(Body(1, 1), PlainLink(2, 0));
    p1.Add(Body(3, 1), PlainLink(2, 0), false);
    p1.Add(Body(7, 1));
    p2.Add(Body(2, 1), PlainLink(1, 1), false);
    s.pages.push_back(p1.Bytes());
    s.pages.push_back(p2.Bytes());
    ByteVector looped = Body(1, 1);
    for (int hop = 0; hop < 64; ++hop) looped.push_back(hop % 2 == 0 ? 2 : 3);
    s.rows = {{{0, 0}, looped}, {{0, 2}, Body(7, 1)}};
    return s;
}

// Engine file: links name logical page ids, which the page map resolves. Page
// 3 is a stale copy of lid 1030 (the highest-numbered page with that id, the
// choice without a map); the plain formula would give page 8, past the end.
// An id the map does not know ends the chain.
Scenario LogicalLinks() {
    Scenario s{BlankPages(1), {1}, {}};
    PageBuilder p1(1027), current(1030), stale(1030);
    p1.Add(Body(1), LogicalLink(1030, 0));
    p1.Add(Body(2), LogicalLink(1099, 0));
    current.Add(Body(9), 0, false);
    stale.Add(Body(8), 0, false);
    s.pages.push_back(p1.Bytes());       // 1
    s.pages.push_back(current.Bytes());  // 2
    s.pages.push_back(stale.Bytes());    // 3
    AddPageMap(s.pages, {1, 2});
    s.rows = {{{0, 0}, Cat({Body(1), Body(9)})}, {{0, 1}, Body(2)}};
    return s;
}

struct Fixture {
    std::unique_ptr<MemoryStorage> storage;
    std::shared_ptr<PageDirectory> directory;
    RowFragmentReassembler reassembler;

    explicit Fixture(const Scenario& s)
        : storage(std::make_unique<MemoryStorage>(s.pages)),
          directory(std::make_shared<PageDirectory>(*storage)),
          reassembler(directory) {}

    std::vector<Found> Stateless(const std::vector<std::uint64_t>& list, RowCursor start = {}) const {
        std::vector<Found> out;
        for (auto row = reassembler.FindFirst(*storage, list, start); row;
             row = reassembler.FindNext(*storage, list, row->cursor)) {
            out.push_back({row->cursor, row->rowBytes});
        }
        return out;
    }

    std::vector<Found> Scanned(const std::vector<std::uint64_t>& list, RowCursor start = {}) const {
        std::vector<Found> out;
        TableScan scan(*storage, *directory, list, start);
        while (scan.Next()) out.push_back({scan.Cursor(), scan.RowBytes().ToVector()});
        return out;
    }
};

struct NamedScenario {
    const char* name;
    Scenario (*make)();
};

class ReassemblerScenarioTest : public ::testing::TestWithParam<NamedScenario> {};

TEST_P(ReassemblerScenarioTest, BothScansYieldTheTableRows) {
    const Scenario s = GetParam().make();
    Fixture f(s);
    EXPECT_EQ(f.Stateless(s.list), s.rows);
    EXPECT_EQ(f.Scanned(s.list), s.rows);
}

// Starting anywhere gives the rows at or after that place, in both scans.
TEST_P(ReassemblerScenarioTest, StartCursorsAgree) {
    const Scenario s = GetParam().make();
    Fixture f(s);
    for (std::uint64_t p = 0; p <= s.list.size(); ++p) {
        for (std::uint64_t r = 0; r < 6; ++r) {
            SCOPED_TRACE(::testing::Message() << "start " << p << "," << r);
            std::vector<Found> expected;
            for (const Found& row : s.rows) {
                const RowCursor& c = row.cursor;
                if (c.pageListIndex > p || (c.pageListIndex == p && c.sliceIndex >= r)) expected.push_back(row);
            }
            EXPECT_EQ(f.Stateless(s.list, {p, r}), expected);
            EXPECT_EQ(f.Scanned(s.list, {p, r}), expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ReassemblerScenarioTest,
                         ::testing::Values(NamedScenario{"SinglePages", SinglePages},
                                           NamedScenario{"ChainAcrossPages", ChainAcrossPages},
                                           NamedScenario{"BrokenChains", BrokenChains},
                                           NamedScenario{"LoopingChain", LoopingChain},
                                           NamedScenario{"LogicalLinks", LogicalLinks}),
                         [](const ::testing::TestParamInfo<NamedScenario>& info) { return info.param.name; });

TEST(ReassemblerTest, EmptyPageListHasNoRows) {
    Fixture f(SinglePages());
    const std::uint64_t before = f.storage->Reads();
    EXPECT_TRUE(f.Stateless({}).empty());
    EXPECT_TRUE(f.Scanned({}).empty());
    EXPECT_EQ(f.storage->Reads(), before);
}

TEST(ReassemblerTest, AssembleRowBytesJoinsFromAnySlice) {
    const Scenario s = ChainAcrossPages();
    Fixture f(s);
    const std::vector<ContinuedRowSlice> slices = PageView(f.storage->PageBytes(5)).RowsWithContinuation();
    EXPECT_EQ(f.reassembler.AssembleRowBytes(*f.storage, 0, slices), s.rows[0].bytes);
    // A continuation record joined from its own place gives its own tail.
    EXPECT_EQ(f.reassembler.AssembleRowBytes(*f.storage, 1, slices), Body(3));
    EXPECT_TRUE(f.reassembler.AssembleRowBytes(*f.storage, 2, slices).empty());
}

// The stateless scan reads the cursor's page again for every row; the table
// scan reads each page of the list once, and reads another page only for a
// continuation that lies there.
TEST(ReassemblerTest, TableScanReadsEachPageOnce) {
    Scenario s{BlankPages(1), {1, 2}, {}};
    PageBuilder p1, p2, p3;
    for (std::uint8_t i = 0; i < 5; ++i) p1.Add(Body(i));
    p1.Add(Body(5), PlainLink(1, 7));     // continues on its own page
    p1.Add(Body(6), PlainLink(3, 0));     // continues on page 3
    p1.Add(Body(7), 0, false);
    p2.Add(Body(8));
    p3.Add(Body(9), 0, false);
    s.pages = {BlankPage(), p1.Bytes(), p2.Bytes(), p3.Bytes()};
    Fixture f(s);

    std::uint64_t before = f.storage->Reads();
    const std::vector<Found> scanned = f.Scanned(s.list);
    EXPECT_EQ(f.storage->Reads() - before, 3u);  // pages 1 and 2, and page 3 for one chain

    before = f.storage->Reads();
    EXPECT_EQ(f.Stateless(s.list), scanned);
    EXPECT_GT(f.storage->Reads() - before, 8u);  // at least once per row
    ASSERT_EQ(scanned.size(), 8u);
    EXPECT_EQ(scanned[5].bytes, Cat({Body(5), Body(7)}));
    EXPECT_EQ(scanned[6].bytes, Cat({Body(6), Body(9)}));
}

// A page listed twice in a row is still scanned twice (its rows appear once
// per listing), without reading it again.
TEST(ReassemblerTest, RepeatedPageInList) {
    PageBuilder p1;
    p1.Add(Body(1));
    Scenario s{{BlankPage(), p1.Bytes()}, {1, 1}, {}};
    Fixture f(s);
    const std::vector<Found> expected = {{{0, 0}, Body(1)}, {{1, 0}, Body(1)}};
    EXPECT_EQ(f.Stateless(s.list), expected);
    const std::uint64_t before = f.storage->Reads();
    EXPECT_EQ(f.Scanned(s.list), expected);
    EXPECT_EQ(f.storage->Reads() - before, 1u);
}

TEST(ReassemblerTest, StorageFailurePropagates) {
    Fixture f(SinglePages());
    const std::vector<std::uint64_t> list = {1, 42};
    EXPECT_THROW(f.Stateless(list), std::out_of_range);
    EXPECT_THROW(f.Scanned(list), std::out_of_range);
}

// Pages of random records, flags and links (to other pages, back to the same
// page, past the end of the file, or none): the page-once scan still agrees
// with the stateless one, from every start.
TEST(ReassemblerTest, RandomPagesBothScansAgree) {
    std::mt19937 rng(20240611);
    std::size_t rowsSeen = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::vector<ByteVector> pages{BlankPage()};
        for (int p = 1; p <= 6; ++p) {
            ByteVector page = BlankPage(0, 0x40, 1);
            for (std::size_t b = 24; b < 4096; ++b) page[b] = static_cast<std::uint8_t>(rng());
            const std::uint32_t slots = rng() % 8;
            PutU32(page, 20, slots);
            for (std::uint32_t j = 0; j < slots; ++j) {
                const std::uint32_t offset = rng() % 3000;
                const std::uint32_t size = rng() % 40;
                const std::uint32_t flags = (rng() % 4 == 0 ? kFree : 0) | (rng() % 2 == 0 ? kRowStart : 0);
                PutU32(page, 4092 - 4 * j, offset | (size << 12) | flags);
                const std::uint32_t choice = rng() % 4;
                const std::uint32_t link = choice == 0   ? 0
                                           : choice == 1 ? PlainLink(rng() % 7, rng() % 8)
                                           : choice == 2 ? PlainLink(p, rng() % 8)
                                                         : PlainLink(100 + rng() % 5, 0);
                PutU32(page, 24 + offset, link);
            }
            pages.push_back(page);
        }
        Scenario s{pages, {1, 2, 3, 4, 5, 6}, {}};
        Fixture f(s);
        for (std::uint64_t start = 0; start < 4; ++start) {
            const std::vector<Found> scanned = f.Scanned(s.list, {start, start});
            EXPECT_EQ(scanned, f.Stateless(s.list, {start, start}));
            rowsSeen += scanned.size();
        }
    }
    EXPECT_GT(rowsSeen, 100u);  // the pages did hold rows
}

}  // namespace
}  // namespace sdf::parsing
