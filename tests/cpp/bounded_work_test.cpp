// Work a hostile file could multiply: slot entries that share one record's
// bytes, chains that keep coming back to the same pages, chains that join
// more bytes than the whole file holds, and large values that name one page
// many times. Each is bounded by the file's size.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "rows_test_support.hpp"
#include "sdf/parsing/catalog_page_scanner.hpp"
#include "sdf/parsing/chain_pages.hpp"
#include "sdf/parsing/lob_chain_registry.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/page_view.hpp"
#include "sdf/parsing/row_fragment_reassembler.hpp"
#include "test_support.hpp"

namespace {

using namespace sdf;
using namespace sdf::testing::rows;
using domain::ByteSpan;
using parsing::ContinuedRowSlice;
using parsing::PageView;
using sdf::testing::MemoryStorage;
using sdf::testing::PutU32;

std::uint32_t Entry(std::uint32_t offset, std::uint32_t size, std::uint32_t flags = kRowStart) {
    return offset | (size << 12) | flags;
}

std::vector<std::uint64_t> SlotsOf(const std::vector<ContinuedRowSlice>& slices) {
    std::vector<std::uint64_t> out;
    for (const auto& s : slices) out.push_back(s.slot);
    return out;
}

// ---- records that share bytes ----------------------------------------------------------

struct OverlapCase {
    const char* name;
    std::vector<std::uint32_t> entries;
    std::vector<std::uint64_t> listed;
};

class OverlapTest : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(OverlapTest, ARecordSharingBytesWithALowerSlotsRecordIsNotListed) {
    PageBuilder page;
    for (std::uint32_t e : GetParam().entries) page.AddEntry(e);
    const PageView view(ByteSpan(page.Bytes()));

    EXPECT_EQ(SlotsOf(view.RowsWithContinuation()), GetParam().listed);
    std::vector<std::uint64_t> rows;
    for (const auto& r : view.Rows()) rows.push_back(r.slot);
    EXPECT_EQ(rows, GetParam().listed);
    const PageView::SlotSet listed = view.ListedSlots();
    for (std::uint64_t j = 0; j < GetParam().entries.size(); ++j) {
        const bool expected = std::count(GetParam().listed.begin(), GetParam().listed.end(), j) == 1;
        EXPECT_EQ(listed.test(j), expected) << "slot " << j;
        EXPECT_EQ(view.SlotWithContinuation(j).has_value(), expected) << "slot " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, OverlapTest,
    ::testing::Values(
        OverlapCase{"SlotsNamingOneRecord", {Entry(0, 10), Entry(0, 10), Entry(0, 10)}, {0}},
        OverlapCase{"LastByteShared", {Entry(0, 10), Entry(9, 10)}, {0}},
        OverlapCase{"TouchingRecords", {Entry(0, 10), Entry(10, 10)}, {0, 1}},
        OverlapCase{"RecordInsideAnEarlierOne", {Entry(0, 100), Entry(50, 5)}, {0}},
        OverlapCase{"RecordAroundAnEarlierOne", {Entry(50, 5), Entry(0, 100)}, {0}},
        // The earlier record lies inside one of the 64-byte words between
        // the later one's first and last.
        OverlapCase{"RecordAroundAnEarlierOneAcrossWords", {Entry(80, 8), Entry(0, 200), Entry(200, 8)}, {0, 2}},
        OverlapCase{"FreeSlotClaimsNothing", {Entry(0, 10, kFree), Entry(0, 10)}, {1}},
        OverlapCase{"MalformedSlotClaimsNothing", {Entry(0, 4), Entry(4060, 40), Entry(0, 10)}, {2}},
        OverlapCase{"WordBoundaries", {Entry(40, 24), Entry(64, 64), Entry(127, 5), Entry(128, 64)}, {0, 1, 3}}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

TEST(SlotLookup, AgreesWithTheSlotWalkOnRandomPages) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        ByteVector page(domain::kPageSize);
        for (auto& b : page) b = static_cast<std::uint8_t>(random());
        // Small offsets and sizes in a third of the entries, so that many
        // slots are well-formed and some of them overlap.
        for (unsigned j = 0; j < 1024; ++j) {
            if (random() % 3 != 0) continue;
            const std::uint32_t offset = random() % 2000, size = 5 + random() % 300;
            PutU32(page, 4092 - 4 * j, Entry(offset, size, random() & kRowStart));
        }
        PutU32(page, 20, static_cast<std::uint32_t>(random() % 4096));
        const PageView view{ByteSpan(page)};
        const std::vector<ContinuedRowSlice> walked = view.RowsWithContinuation();
        std::size_t next = 0;
        for (std::uint64_t j = 0; j < 1024; ++j) {
            const std::optional<ContinuedRowSlice> one = view.SlotWithContinuation(j);
            const bool inWalk = next < walked.size() && walked[next].slot == j;
            ASSERT_EQ(one.has_value(), inWalk) << "round " << round << " slot " << j;
            if (!inWalk) continue;
            const ContinuedRowSlice& w = walked[next++];
            EXPECT_EQ(one->offset, w.offset);
            EXPECT_EQ(one->bytes.data(), w.bytes.data());
            EXPECT_EQ(one->bytes.size(), w.bytes.size());
            EXPECT_EQ(one->isRowStart, w.isRowStart);
            EXPECT_EQ(one->link, w.link);
            EXPECT_EQ(one->nextPage, w.nextPage);
            EXPECT_EQ(one->nextSlot, w.nextSlot);
        }
        EXPECT_EQ(next, walked.size());
    }
}

// ---- chains that come back to the same pages -------------------------------------------

// Page 1 (owner 5) holds `rows` row starts of one byte, each linking to page
// 2, slot 0; pages 2 and 3 (owner 6) hold one fragment each, linking to one
// another, so every row's chain runs 64 hops between them. Blank pages pad
// the file to `pageCount` pages.
std::vector<ByteVector> LoopFile(int rows, std::size_t fragmentBytes, std::size_t pageCount) {
    std::vector<ByteVector> pages{BlankPage()};
    PageBuilder starts(0, 5);
    for (int r = 0; r < rows; ++r) starts.Add(U8(static_cast<std::uint64_t>(r)), PlainLink(2, 0));
    PageBuilder a(0, 6), b(0, 6);
    a.Add(Fill(fragmentBytes, 'a'), PlainLink(3, 0), false);
    b.Add(Fill(fragmentBytes, 'b'), PlainLink(2, 0), false);
    pages.push_back(starts.Bytes());
    pages.push_back(a.Bytes());
    pages.push_back(b.Bytes());
    while (pages.size() < pageCount) pages.push_back(BlankPage());
    return pages;
}

ByteVector LoopRow(int r, std::size_t fragmentBytes, int hops) {
    ByteVector row = U8(static_cast<std::uint64_t>(r));
    for (int h = 0; h < hops; ++h) {
        const ByteVector part = Fill(fragmentBytes, h % 2 == 0 ? 'a' : 'b');
        row.insert(row.end(), part.begin(), part.end());
    }
    return row;
}

TEST(ChainWork, TableWalkReadsEachContinuationPageOnce) {
    MemoryStorage storage(LoopFile(300, 1, 16));
    const parsing::PageDirectory directory(storage);
    const std::vector<std::uint64_t> list{1};
    const std::uint64_t before = storage.Reads();

    parsing::TableScan scan(storage, directory, list);
    int rows = 0;
    while (scan.Next()) {
        EXPECT_EQ(scan.RowBytes().ToVector(), LoopRow(rows, 1, 64)) << "row " << rows;
        ++rows;
    }
    EXPECT_EQ(rows, 300);
    // Page 1 once, and pages 2 and 3 once each for all 19,200 hops.
    EXPECT_EQ(storage.Reads() - before, 3u);
}

TEST(ChainWork, TableWalkJoinsNoMoreContinuationBytesThanTheFileHolds) {
    // Four pages: a 16 KB budget. A chain of 64 hops of 4000 bytes would join
    // 256 KB for each of 10 rows.
    MemoryStorage storage(LoopFile(10, 4000, 4));
    const parsing::PageDirectory directory(storage);
    const std::vector<std::uint64_t> list{1};

    parsing::TableScan scan(storage, directory, list);
    std::vector<ByteVector> rows;
    while (scan.Next()) rows.push_back(scan.RowBytes().ToVector());

    // Every row keeps its place; the first joins four fragments (16,000 of
    // the 16,384 bytes), the others only their own first fragment.
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0], LoopRow(0, 4000, 4));
    for (int r = 1; r < 10; ++r) EXPECT_EQ(rows[r], LoopRow(r, 4000, 0)) << "row " << r;

    // The stateless step keeps nothing between rows and joins the whole chain.
    const parsing::RowFragmentReassembler reassembler(std::make_shared<parsing::PageDirectory>(storage));
    const auto first = reassembler.FindFirst(storage, list, {});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->rowBytes, LoopRow(0, 4000, 64));
}

TEST(ChainWork, ChainPagesReadAPageOnceAndListSlotsAsTheWalkDoes) {
    MemoryStorage storage(LoopFile(3, 7, 4));
    parsing::ChainPages pages(storage);
    for (int round = 0; round < 50; ++round) {
        const auto a = pages.Find(2, 0);
        const auto b = pages.Find(3, 0);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->bytes.ToVector(), Fill(7, 'a'));
        EXPECT_EQ(b->link, PlainLink(2, 0));
        EXPECT_FALSE(pages.Find(2, 1).has_value());
    }
    EXPECT_EQ(pages.PageReads(), 2u);
    EXPECT_EQ(storage.Reads(), 2u);
}

TEST(ChainWork, CatalogChainsReadEachPageOnce) {
    std::vector<ByteVector> pages = LoopFile(200, 1, 4);
    // Page 1 becomes a catalog page: its owner's pages carry "__Sys".
    const ByteVector marker = Ascii("__Sys");
    std::copy(marker.begin(), marker.end(), pages[1].begin() + 3000);
    MemoryStorage storage(std::move(pages));
    auto directory = std::make_shared<parsing::PageDirectory>(storage);
    const parsing::CatalogPageScanner scanner(directory);
    const std::uint64_t before = storage.Reads();

    const std::vector<ByteVector> rows = scanner.CollectCatalogRows(storage);
    ASSERT_EQ(rows.size(), 200u);
    for (int r = 0; r < 200; ++r) EXPECT_EQ(rows[r], LoopRow(r, 1, 64)) << "row " << r;
    // The catalog page twice (link targets, then rows), pages 2 and 3 once.
    EXPECT_EQ(storage.Reads() - before, 4u);
}

// ---- large values naming one page many times -------------------------------------------

struct ListCase {
    const char* name;
    std::vector<std::uint32_t> ids;
    bool chained;
};

class LobListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(LobListTest, AValueHoldsEachPageOnce) {
    std::vector<ByteVector> pages{BlankPage()};
    for (std::uint32_t lid = 1030; lid < 1033; ++lid) {
        ByteVector page = BlankPage(lid, 0x30);
        std::fill(page.begin() + 16, page.end(), static_cast<std::uint8_t>(lid));
        pages.push_back(page);
    }
    MemoryStorage storage(std::move(pages));
    parsing::LobChainRegistry registry(storage, std::make_shared<parsing::PageDirectory>(storage));
    const ByteVector payload = PackIds(GetParam().ids);
    const std::uint64_t length = GetParam().ids.size() * parsing::lob::kChunkSize;

    const auto source = registry.ResolveLob(ByteSpan(payload), length);
    if (GetParam().chained) {
        EXPECT_EQ(source->TotalLength(), length);
        EXPECT_EQ(source->ChunkCount(), GetParam().ids.size());
    } else {
        // The fallback: the payload is the whole value.
        EXPECT_EQ(source->TotalLength(), payload.size());
        EXPECT_EQ(domain::LazyLob(source, false, false).ReadBytes(), payload);
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, LobListTest,
                         ::testing::Values(ListCase{"DistinctPages", {1030, 1031, 1032}, true},
                                           ListCase{"PageNamedTwice", {1030, 1031, 1030}, false},
                                           ListCase{"OnePageThroughout", {1031, 1031, 1031, 1031}, false}),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

}  // namespace
