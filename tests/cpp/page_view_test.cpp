/*
 * Checks how PageView reads a raw page: the header fields, the slot directory at the page end that
 * points into the record area, and the link word in front of each record body. PageBuilder lays
 * out the header, bodies and slot entries, and each test parses the result. Rows and
 * RowsWithContinuation must agree on which slots they list. Their slices point into the page
 * buffer rather than into copies. Parameterized suites walk single slot entries and single link
 * words through their edge cases.
 */
#include "sdf/parsing/page_view.hpp"

#include <gtest/gtest.h>

#include "catalog_test_support.hpp"

namespace sdf::parsing {
namespace {

using domain::ByteSpan;
using domain::ByteVector;
using testing::PageBuilder;
using testing::PutU32;

// Turns a brace list of bytes into a record body for PageBuilder::Add.
ByteVector Body(std::initializer_list<std::uint8_t> bytes) { return ByteVector(bytes); }

TEST(PageViewTest, HeaderFields) {
    PageBuilder b(0x40, 9);
    PutU32(b.Bytes(), 20, 0xABCDE005);  // bits above 11 are not the count
    ByteVector page = b.Build();
    PageView view(page);
    EXPECT_EQ(view.PageType(), 0x40);
    EXPECT_EQ(view.OwnerObjectId(), 9);
    EXPECT_TRUE(view.IsDataPage());
    EXPECT_EQ(view.SlotCount(), 5u);

    ByteVector other = PageBuilder(0x41, 9).Build();
    EXPECT_FALSE(PageView(other).IsDataPage());
}

TEST(PageViewTest, EmptyPageHasNoRecords) {
    ByteVector page = PageBuilder(0x40, 3).Build();
    PageView view(page);
    EXPECT_TRUE(view.Rows().empty());
    EXPECT_TRUE(view.RowsWithContinuation().empty());
    EXPECT_TRUE(view.IsDataPage());
}

// Each case is one slot entry over a page whose record area holds a link of
// 0 followed by the bytes 1, 2, 3, ...
struct SlotCase {
    const char* what;
    std::uint32_t entry;
    bool listed;
    std::uint64_t bodyStart;  // page offset of the body when listed
    std::uint64_t bodyLength;
};

class SlotWalkTest : public ::testing::TestWithParam<SlotCase> {};

// A listed body starts after the 4-byte link. Offset 16 therefore gives 24 + 16 + 4 = 44 as the
// body's page offset, and size 5 leaves a one-byte body. Sizes of 4 or less hold only the link and
// are not listed.
TEST_P(SlotWalkTest, ListsOrSkips) {
    const SlotCase& c = GetParam();
    PageBuilder b(0x40, 1);
    for (std::size_t i = 28; i < 4000; ++i) b.Bytes()[i] = static_cast<std::uint8_t>(i);
    b.Entry(c.entry);
    ByteVector page = b.Build();
    PageView view(page);
    auto rows = view.Rows();
    auto cont = view.RowsWithContinuation();
    ASSERT_EQ(rows.size(), c.listed ? 1u : 0u) << c.what;
    ASSERT_EQ(cont.size(), rows.size()) << c.what;
    if (!c.listed) return;
    EXPECT_EQ(rows[0].bytes.data(), page.data() + c.bodyStart) << c.what;
    EXPECT_EQ(rows[0].bytes.size(), c.bodyLength) << c.what;
    EXPECT_EQ(cont[0].bytes.data(), rows[0].bytes.data());
    // The offset is the raw low 12 bits of the entry, not the page offset of the body.
    EXPECT_EQ(cont[0].offset, c.entry & 0xFFF);
    EXPECT_EQ(cont[0].isRowStart, ((c.entry >> 25) & 1) != 0);
}

// For the page-end cases, 24 + 4067 + 4 = 4095, so the single body byte is the page's last. With
// offset 4068 the body would need byte 4096, so that slot is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlotWalkTest,
    ::testing::Values(SlotCase{"offset 16 size 5 row start", 16 | (5 << 12) | (1u << 25), true, 44, 1},
                      SlotCase{"not a row start", 16 | (5 << 12), true, 44, 1},
                      SlotCase{"size 4: link only", 16 | (4 << 12), false, 0, 0},
                      SlotCase{"size 0", 16, false, 0, 0},
                      SlotCase{"size 3", 16 | (3 << 12), false, 0, 0},
                      SlotCase{"free flag", 16 | (5 << 12) | (1u << 24) | (1u << 25), false, 0, 0},
                      SlotCase{"offset 0xFFF runs past the page", 0xFFF | (5 << 12), false, 0, 0},
                      SlotCase{"ends exactly at the page end", 4067 | (5 << 12), true, 4095, 1},
                      SlotCase{"one byte past the page end", 4068 | (5 << 12), false, 0, 0},
                      SlotCase{"upper flag bits ignored", 16 | (5 << 12) | 0xFC000000u, true, 44, 1}));

TEST(PageViewTest, SkippedSlotsLeaveNoPlaceholder) {
    PageBuilder b(0x40, 1);
    b.Add(Body({1}));
    unsigned free = b.Add(Body({2}));
    b.Add(Body({3}));
    // Rewrites the middle record's entry with bit 24, the free flag, set while keeping size 5.
    PutU32(b.Bytes(), 4092 - 4 * free, (1u << 24) | (5 << 12));
    ByteVector page = b.Build();
    auto rows = PageView(page).Rows();
    ASSERT_EQ(rows.size(), 2u);
    // Listed slices keep their directory slot numbers, so the third record still reports slot 2
    // after slot 1 is dropped.
    EXPECT_EQ(rows[0].slot, 0u);
    EXPECT_EQ(rows[1].slot, 2u);
    EXPECT_EQ(rows[1].bytes[0], 3);
}

struct LinkCase {
    std::uint32_t link;
    bool continues;
    std::uint64_t page;
    std::uint64_t slot;
};

class LinkDecodeTest : public ::testing::TestWithParam<LinkCase> {};

// In these cases a link continues exactly when bits 12 to 21 are all set, and the next slot is the
// low 12 bits. 0x3FEFFF, whose bit 12 is clear, does not continue.
TEST_P(LinkDecodeTest, Decodes) {
    const LinkCase& c = GetParam();
    PageBuilder b(0x40, 1);
    // The false argument leaves the row-start flag clear, which the isRowStart check below relies
    // on.
    b.Add(Body({7, 8}), c.link, false);
    ByteVector page = b.Build();
    auto slices = PageView(page).RowsWithContinuation();
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].link, c.link);
    EXPECT_EQ(slices[0].hasContinuation, c.continues);
    EXPECT_EQ(slices[0].nextPage, c.page);
    EXPECT_EQ(slices[0].nextSlot, c.slot);
    EXPECT_FALSE(slices[0].isRowStart);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkDecodeTest,
                         ::testing::Values(LinkCase{(1023u << 12) | 5, true, 1, 5},
                                           LinkCase{0x3FF000, true, 1, 0},
                                           LinkCase{0x3FEFFF, false, 0, 0},
                                           LinkCase{0, false, 0, 0},
                                           LinkCase{0xFFFFFFFF, true, 1047553, 4095}));

TEST(PageViewTest, SlotCountBeyondThePageStopsAt1024) {
    PageBuilder b(0x00, 0);
    // Entries 0, 500 and 1016 name records of their own (offsets 0, 5, 10,
    // size 5); the others are zero and read as empty. Entries 1017..1022 lie
    // over the header and the first link; entry 1023 lies over bytes 0-3 and
    // is decoded like any other.
    PutU32(b.Bytes(), 4092 - 4 * 0, 5u << 12);
    PutU32(b.Bytes(), 4092 - 4 * 500, 5u << 12 | 5);
    PutU32(b.Bytes(), 4092 - 4 * 1016, 5u << 12 | 10);
    PutU32(b.Bytes(), 0, 5u << 12 | 15);
    b.SetSlotCount(2000);
    ByteVector page = b.Build();
    auto rows = PageView(page).Rows();
    // The claimed count of 2000 is cut to the 1024 entries that fit in the page. The four rows
    // listed are slots 0, 500, 1016 and 1023, the last decoded from bytes 0 to 3 as offset 15 and
    // size 5.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].slot, 1016u);
    EXPECT_EQ(rows.back().slot, 1023u);
    EXPECT_EQ(PageView(page).RowsWithContinuation().size(), 4u);
}

TEST(PageViewTest, ReusedVectorIsRefilled) {
    PageBuilder a(0x40, 1);
    a.Add(Body({1}));
    a.Add(Body({2}));
    PageBuilder b(0x40, 1);
    b.Add(Body({9, 9, 9}), testing::PlainLink(4, 2));
    ByteVector pa = a.Build(), pb = b.Build();
    std::vector<ContinuedRowSlice> out;
    // The out-parameter form refills the caller's vector. After the second call it holds only the
    // second page's one slice, not the two slices left from the first page plus one more.
    PageView(pa).RowsWithContinuation(out);
    EXPECT_EQ(out.size(), 2u);
    PageView(pb).RowsWithContinuation(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes.size(), 3u);
    EXPECT_TRUE(out[0].hasContinuation);
    EXPECT_EQ(out[0].nextPage, 4u);
    EXPECT_EQ(out[0].nextSlot, 2u);
}

}  // namespace
}  // namespace sdf::parsing
