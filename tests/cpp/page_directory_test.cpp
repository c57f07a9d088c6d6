#include "sdf/parsing/page_directory.hpp"

#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "catalog_test_support.hpp"
#include "sdf/infrastructure/file_storage.hpp"
#include "sdf/infrastructure/memory_storage.hpp"

namespace sdf::parsing {
namespace {

using domain::ByteVector;
using testing::LogicalLink;
using testing::MessageOf;
using testing::MapPage;
using testing::MapRootPage;
using testing::MemoryStorage;
using testing::PageBuilder;
using testing::PlainLink;
using testing::PutU32;

std::vector<std::uint64_t> AllPages(std::uint64_t n) {
    std::vector<std::uint64_t> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

// A small engine-style file:
//   0 file header, root pointer at 0x2C -> 5
//   1 catalog data page, lid 1027, counter 4
//   2 data page of table 5, lid 1028, counter 5 (current)
//   3 stale copy of lid 1028, counter 99 (higher, yet not current)
//   4 map page: 1027 -> 1, 1028 -> 2
//   5 root: one map page, page 4
std::vector<ByteVector> MapFile() {
    std::vector<ByteVector> pages;
    ByteVector header(4096, 0);
    PutU32(header, 0x2C, 5);
    pages.push_back(header);
    pages.push_back(PageBuilder(0x40, 3, 1027, 4).Put(200, "__SysObjects").Build());
    pages.push_back(PageBuilder(0x40, 5, 1028, 5).Build());
    pages.push_back(PageBuilder(0x40, 5, 1028, 99).Build());
    pages.push_back(MapPage({1, 2}));
    pages.push_back(MapRootPage({4}));
    return pages;
}

TEST(PageDirectoryTest, SummarisesEveryPage) {
    std::vector<ByteVector> pages;
    pages.push_back(ByteVector(4096, 0));
    pages.push_back(PageBuilder(0x40, 3, 1027, 7).Put(24 + 90, "__SysObjects").Build());
    pages.push_back(PageBuilder(0x40, 6, 0x1ABC, 0xFFFFFFFF).Put(4093, "__S").Build());  // marker cut by the page end
    pages.push_back(PageBuilder(0x30, 3, 1029).Put(300, "__Sys").Build());              // not a data page
    pages.push_back(PageBuilder(0x40, 9, 1030).Put(4091, "__Sys").Build());             // in the slot array
    PutU32(pages[0], 0x2C, 0);
    MemoryStorage storage(pages);
    PageDirectory dir(storage);

    ASSERT_EQ(dir.PageCount(), 5u);
    EXPECT_EQ(dir.Summary(1).type, 0x40);
    EXPECT_EQ(dir.Summary(1).owner, 3);
    EXPECT_EQ(dir.Summary(1).lid, 1027u);
    EXPECT_EQ(dir.Summary(1).counter, 7u);
    EXPECT_TRUE(dir.Summary(1).hasSysMarker);
    EXPECT_EQ(dir.Summary(2).lid, 0x1ABCu);
    EXPECT_EQ(dir.Summary(2).counter, 0xFFFFFFFFu);
    EXPECT_FALSE(dir.Summary(2).hasSysMarker);
    EXPECT_FALSE(dir.Summary(3).hasSysMarker);
    EXPECT_TRUE(dir.Summary(4).hasSysMarker);
    // One read per page, nothing more, when there is no page map.
    EXPECT_EQ(storage.Reads(), 5u);
}

TEST(PageDirectoryTest, WithoutMapEveryPageIsWalkedAndLaterPagesWin) {
    std::vector<ByteVector> pages = MapFile();
    PutU32(pages[0], 0x2C, 0);
    MemoryStorage storage(pages);
    PageDirectory dir(storage);

    EXPECT_FALSE(dir.HasPageMap());
    EXPECT_EQ(dir.WalkPages(), AllPages(6));
    EXPECT_EQ(dir.PhysicalPageOf(1028), 3u);  // the later of pages 2 and 3
    EXPECT_EQ(dir.PhysicalPageOf(1027), 1u);
    EXPECT_EQ(dir.PhysicalPageOf(4000), std::nullopt);
    EXPECT_EQ(dir.ResolveLink(PlainLink(2, 7)), 2u);
    EXPECT_EQ(dir.ResolveLink(0xFFFFFFFF), 1047553u);  // beyond the file: callers check
    EXPECT_EQ(dir.ResolveLink(0x3FEFFF), std::nullopt);
    for (std::uint64_t i = 0; i < 6; ++i) EXPECT_TRUE(dir.Summary(i).isCurrent);
}

TEST(PageDirectoryTest, MapNamesTheCurrentPages) {
    MemoryStorage storage(MapFile());
    PageDirectory dir(storage);

    ASSERT_TRUE(dir.HasPageMap());
    EXPECT_EQ(dir.WalkPages(), (std::vector<std::uint64_t>{1, 2}));
    // The stale copy has the higher counter; the map still decides.
    EXPECT_EQ(dir.PhysicalPageOf(1028), 2u);
    EXPECT_EQ(dir.PhysicalPageOf(1027), 1u);
    EXPECT_EQ(dir.PhysicalPageOf(1029), std::nullopt);
    EXPECT_TRUE(dir.Summary(2).isCurrent);
    EXPECT_FALSE(dir.Summary(3).isCurrent);
    EXPECT_FALSE(dir.Summary(4).isCurrent);
    EXPECT_EQ(dir.ResolveLink(LogicalLink(1028, 3)), 2u);
    EXPECT_EQ(dir.ResolveLink(LogicalLink(1500, 0)), std::nullopt);
    // The pass over every page, then the root and the map page once more.
    EXPECT_EQ(storage.Reads(), 6u + 2u);
}

struct GuardCase {
    const char* what;
    std::function<void(std::vector<ByteVector>&)> damage;
};

class PageMapGuardTest : public ::testing::TestWithParam<GuardCase> {};

// Each damage makes the map unusable: the directory must fall back to
// walking every page with the later page winning each lid.
TEST_P(PageMapGuardTest, FailingGuardMeansNoMap) {
    std::vector<ByteVector> pages = MapFile();
    GetParam().damage(pages);
    MemoryStorage storage(pages);
    PageDirectory dir(storage);
    EXPECT_FALSE(dir.HasPageMap()) << GetParam().what;
    EXPECT_EQ(dir.WalkPages(), AllPages(pages.size())) << GetParam().what;
    EXPECT_EQ(dir.PhysicalPageOf(1028), 3u) << GetParam().what;
    EXPECT_EQ(dir.ResolveLink(PlainLink(2, 0)), 2u) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Guards, PageMapGuardTest,
    ::testing::Values(
        GuardCase{"root pointer 0", [](auto& p) { PutU32(p[0], 0x2C, 0); }},
        GuardCase{"root pointer past the file", [](auto& p) { PutU32(p[0], 0x2C, 6); }},
        GuardCase{"root with lid 3", [](auto& p) { p[5][4] = 3; }},
        GuardCase{"root with type 0x11", [](auto& p) { p[5][6] = 0x11; }},
        GuardCase{"map page is a data page", [](auto& p) { p[4][6] = 0x40; }},
        GuardCase{"map page 0 with lid 5", [](auto& p) { p[4][4] = 5; }},
        GuardCase{"map page number 0", [](auto& p) { p[5] = MapRootPage({0}); }},
        GuardCase{"root lists no map page", [](auto& p) { p[5] = MapRootPage({}); }},
        GuardCase{"count word disagrees", [](auto& p) { PutU32(p[4], 4088, 3); }},
        GuardCase{"map page 0 empty", [](auto& p) { p[4] = MapPage({}); }},
        GuardCase{"half the entries invalid", [](auto& p) { p[4] = MapPage({1, 4}); }},
        GuardCase{"entry past the file", [](auto& p) { p[4] = MapPage({1, 0, 0, 77, 99}); }}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

class RootListTest : public ::testing::TestWithParam<GuardCase> {};

// The root's list up to its first 0 names the map pages; its count word does
// not decide, and a repeated later entry is no map page of its own.
TEST_P(RootListTest, RootListDecidesNotItsCount) {
    std::vector<ByteVector> pages = MapFile();
    GetParam().damage(pages);
    MemoryStorage storage(pages);
    PageDirectory dir(storage);
    ASSERT_TRUE(dir.HasPageMap()) << GetParam().what;
    EXPECT_EQ(dir.PhysicalPageOf(1028), 2u) << GetParam().what;  // the map's answer, not the later page
    EXPECT_EQ(dir.WalkPages(), (std::vector<std::uint64_t>{1, 2})) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    RootCounts, RootListTest,
    ::testing::Values(
        GuardCase{"count 0", [](auto& p) { PutU32(p[5], 4088, 0); }},
        GuardCase{"count 1528", [](auto& p) { PutU32(p[5], 4088, 1528); }},
        GuardCase{"count 5 for one page", [](auto& p) { PutU32(p[5], 4088, 5); }},
        GuardCase{"the same map page twice", [](auto& p) { p[5] = MapRootPage({4, 4}); }}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(PageDirectoryTest, MoreThanHalfValidKeepsTheMapAndFallsBackPerLid) {
    std::vector<ByteVector> pages = MapFile();
    // lid 1029 is mapped to page 1, which carries lid 1027: invalid. Pages 6
    // and 7 carry 1029 with the same counter, page 8 with a lower one.
    pages[4] = MapPage({1, 2, 1});
    pages.push_back(PageBuilder(0x40, 5, 1029, 40).Build());
    pages.push_back(PageBuilder(0x40, 5, 1029, 40).Build());
    pages.push_back(PageBuilder(0x40, 5, 1029, 39).Build());
    MemoryStorage storage(pages);
    PageDirectory dir(storage);

    ASSERT_TRUE(dir.HasPageMap());
    EXPECT_EQ(dir.PhysicalPageOf(1027), 1u);
    EXPECT_EQ(dir.PhysicalPageOf(1029), 7u);  // highest counter, the later page on a tie
    EXPECT_EQ(dir.WalkPages(), (std::vector<std::uint64_t>{1, 2, 7}));
}

TEST(PageDirectoryTest, FallbackUsesTheCounterAndNeverTheRootOrMapPages) {
    std::vector<ByteVector> pages = MapFile();
    // lid 1030 is named by an entry pointing past the file. The only pages
    // carrying that lid: page 6 (counter 1) and page 7 (counter 50).
    pages[4] = MapPage({1, 2, 0, 999});
    pages.push_back(PageBuilder(0x40, 5, 1030, 1).Build());
    pages.push_back(PageBuilder(0x40, 5, 1030, 50).Build());
    MemoryStorage storage(pages);
    PageDirectory dir(storage);
    ASSERT_TRUE(dir.HasPageMap());
    EXPECT_EQ(dir.PhysicalPageOf(1030), 7u);
    EXPECT_EQ(dir.PhysicalPageOf(1), std::nullopt);
    EXPECT_EQ(dir.PhysicalPageOf(2), std::nullopt);
}

// Two map pages; the root lists them as plain u32 values, which the packed
// reading does not name as map pages.
std::vector<ByteVector> TwoMapPageFile(bool secondReadable) {
    std::vector<ByteVector> pages = MapFile();
    const std::uint32_t lid = 1027 + 1527 + 4;  // entry 4 of map page 1
    pages.push_back(PageBuilder(0x40, 7, lid, 9).Build());  // 6
    pages.push_back(PageBuilder(0x40, 7, lid, 3).Build());  // 7
    std::vector<std::uint32_t> entries(5, 0);
    entries[4] = 7;
    pages.push_back(MapPage(entries, 3));  // 8
    if (!secondReadable) PutU32(pages.back(), 4088, 2);
    pages[5] = PageBuilder(0x10, 0, 1).Build();
    PutU32(pages[5], 16, 4);
    PutU32(pages[5], 20, 8);
    PutU32(pages[5], 4088, 2);
    return pages;
}

TEST(PageDirectoryTest, SecondMapPageContinuesTheLids) {
    MemoryStorage storage(TwoMapPageFile(true));
    PageDirectory dir(storage);
    ASSERT_TRUE(dir.HasPageMap());
    EXPECT_EQ(dir.PhysicalPageOf(1027 + 1527 + 4), 7u);  // the map's answer, not the higher counter
    EXPECT_EQ(dir.WalkPages(), (std::vector<std::uint64_t>{1, 2, 7}));
}

TEST(PageDirectoryTest, UnreadableSecondMapPageFallsBackForItsLids) {
    MemoryStorage storage(TwoMapPageFile(false));
    PageDirectory dir(storage);
    ASSERT_TRUE(dir.HasPageMap());
    EXPECT_EQ(dir.PhysicalPageOf(1027 + 1527 + 4), 6u);  // highest counter
    EXPECT_EQ(dir.PhysicalPageOf(1028), 2u);
}

// An engine page: byte 6 carries the type over lid bits 16-19, and u32@16
// the owner's table-page lid with unrelated high bits.
ByteVector EnginePage(std::uint8_t type, std::uint32_t lid, std::uint32_t ownerWord = 0, std::uint32_t counter = 0) {
    ByteVector page = PageBuilder(static_cast<std::uint8_t>(type | (lid >> 16)), 0, lid, counter).Build();
    PutU32(page, 16, ownerWord);
    return page;
}

// Appends the map pages for `mapped` (lid -> page), 1527 lids per map page
// from lid 1027, and the root listing them, whose count word says
// `rootCount`; page 0 points at the root.
using LidPages = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
std::vector<ByteVector> WithMap(std::vector<ByteVector> pages, const LidPages& mapped, std::uint32_t rootCount) {
    std::uint32_t maxLid = 1027;
    for (const auto& e : mapped) maxLid = std::max(maxLid, e.first);
    std::vector<std::uint32_t> mapPages;
    for (std::uint32_t j = 0; j <= (maxLid - 1027) / 1527; ++j) {
        std::vector<std::uint32_t> entries(1527, 0);
        for (const auto& [lid, page] : mapped) {
            if ((lid - 1027) / 1527 == j) entries[(lid - 1027) % 1527] = page;
        }
        mapPages.push_back(static_cast<std::uint32_t>(pages.size()));
        pages.push_back(MapPage(entries, 2 + j));
    }
    PutU32(pages[0], 0x2C, static_cast<std::uint32_t>(pages.size()));
    pages.push_back(MapRootPage(mapPages));
    PutU32(pages.back(), 4088, rootCount);
    return pages;
}

constexpr std::uint32_t kFarLid = 1027 + 3 * 1527 + 9;  // covered by map page 3

std::vector<ByteVector> FourMapPageFile(std::uint32_t rootCount) {
    std::vector<ByteVector> pages{ByteVector(4096, 0)};
    pages.push_back(EnginePage(0x40, kFarLid, 0, 1));   // 1, current
    pages.push_back(EnginePage(0x40, 1028, 0, 1));      // 2
    pages.push_back(EnginePage(0x40, kFarLid, 0, 99));  // 3, stale with a higher counter
    return WithMap(pages, {{kFarLid, 1}, {1028, 2}}, rootCount);
}

TEST(PageDirectoryTest, EveryMapPageTheRootListsIsReadWhateverItsCount) {
    for (std::uint32_t count : {0u, 1u, 4u, 9u}) {
        MemoryStorage storage(FourMapPageFile(count));
        PageDirectory dir(storage);
        ASSERT_TRUE(dir.HasPageMap()) << count;
        EXPECT_EQ(dir.PhysicalPageOf(kFarLid), 1u) << count;
        EXPECT_EQ(dir.WalkPages(), (std::vector<std::uint64_t>{1, 2})) << count;
    }
}

TEST(PageDirectoryTest, ALaterMapPageThatIsNotOneFallsBackForItsLids) {
    const std::vector<std::pair<const char*, std::function<void(ByteVector&)>>> damages{
        {"another lid", [](ByteVector& p) { PutU32(p, 4, 0x200000 | 9); }},
        {"another type", [](ByteVector& p) { p[6] = 0x40; }},
    };
    for (const auto& [what, damage] : damages) {
        std::vector<ByteVector> pages = FourMapPageFile(1);
        damage(pages[4 + 3]);  // map page 3
        MemoryStorage storage(pages);
        PageDirectory dir(storage);
        ASSERT_TRUE(dir.HasPageMap()) << what;
        EXPECT_EQ(dir.PhysicalPageOf(kFarLid), 3u) << what;  // highest counter
        EXPECT_EQ(dir.PhysicalPageOf(1028), 2u) << what;     // map page 0 still answers
    }
    // The root naming map page 1 where map page 3 belongs: a repeated entry.
    std::vector<ByteVector> pages = FourMapPageFile(1);
    pages.back() = MapRootPage({4, 5, 6, 5});
    MemoryStorage storage(pages);
    PageDirectory dir(storage);
    ASSERT_TRUE(dir.HasPageMap());
    EXPECT_EQ(dir.PhysicalPageOf(kFarLid), 3u);
}

// Past lid 65,535 the low nibble of byte 6 holds lid bits 16-19: under a page
// map the type is the high nibble; without one, the whole byte as before.
// Owners are the 20-bit lids of table pages when every data page names one.
TEST(PageDirectoryTest, HighLidsKeepTheirTypeAndOwnersAreTablePageLids) {
    std::vector<ByteVector> pages{ByteVector(4096, 0)};
    pages.push_back(EnginePage(0x30, 0x10005));                         // 1 table page
    pages.push_back(EnginePage(0x40, 0x10006, 0x98710005));             // 2 its data, high bits set
    pages.push_back(EnginePage(0x90, 0x1FFFF));                         // 3 index page
    pages.push_back(EnginePage(0x30, 0x418));                           // 4 table page
    pages.push_back(EnginePage(0x40, 0x419, 0x98700418));               // 5 its data
    std::vector<ByteVector> file = WithMap(pages, {{0x10005, 1}, {0x10006, 2}, {0x1FFFF, 3}, {0x418, 4}, {0x419, 5}}, 1);
    {
        MemoryStorage storage(file);
        PageDirectory dir(storage);
        ASSERT_TRUE(dir.HasPageMap());
        EXPECT_TRUE(dir.WideOwners());
        EXPECT_EQ(dir.Summary(1).type, 0x30);
        EXPECT_EQ(dir.Summary(2).type, 0x40);
        EXPECT_EQ(dir.Summary(3).type, 0x90);
        EXPECT_EQ(dir.Summary(2).lid, 0x10006u);
        EXPECT_EQ(dir.Summary(2).owner, 0x10005u);
        EXPECT_EQ(dir.Summary(5).owner, 0x418u);
        EXPECT_EQ(dir.TypeOf(0x91), 0x90);
        EXPECT_EQ(dir.PhysicalPageOf(0x1FFFF), 3u);
    }
    // One data page naming no table page: owners are one byte again.
    std::vector<ByteVector> odd = file;
    PutU32(odd[5], 16, 0x507);
    {
        MemoryStorage storage(odd);
        PageDirectory dir(storage);
        ASSERT_TRUE(dir.HasPageMap());
        EXPECT_FALSE(dir.WideOwners());
        EXPECT_EQ(dir.Summary(2).owner, 0x05u);
        EXPECT_EQ(dir.Summary(5).owner, 0x07u);
        EXPECT_EQ(dir.Summary(2).type, 0x40);  // the type rule holds under any map
    }
    // No map: the whole byte is the type and byte 16 the owner.
    PutU32(file[0], 0x2C, 0);
    MemoryStorage storage(file);
    PageDirectory dir(storage);
    EXPECT_FALSE(dir.HasPageMap());
    EXPECT_FALSE(dir.WideOwners());
    EXPECT_EQ(dir.Summary(2).type, 0x41);
    EXPECT_EQ(dir.Summary(2).owner, 0x05u);
    EXPECT_EQ(dir.TypeOf(0x91), 0x91);
}

TEST(PageDirectoryTest, EmptyStorage) {
    MemoryStorage storage({});
    PageDirectory dir(storage);
    EXPECT_FALSE(dir.HasPageMap());
    EXPECT_TRUE(dir.WalkPages().empty());
    EXPECT_EQ(dir.PhysicalPageOf(0), std::nullopt);
}

// A file large enough to be split in parts: data pages of four owners with
// lids from 1027, stale copies of some of them, markers in a few (one at the
// very end of a page, one cut by the page end), and a two-page map at the end.
// At most 3054 data pages: the two map pages hold 1527 lids each.
ByteVector SplitFile(std::uint64_t dataPages) {
    std::vector<ByteVector> pages;
    ByteVector header(4096, 0);
    pages.push_back(header);
    std::vector<std::uint32_t> entries;
    for (std::uint64_t i = 0; i < dataPages; ++i) {
        const std::uint32_t lid = static_cast<std::uint32_t>(1027 + entries.size());
        PageBuilder page(0x40, static_cast<std::uint8_t>(10 + i % 4), lid, static_cast<std::uint32_t>(i));
        if (i % 997 == 5) page.Put(4091, "__Sys");
        if (i % 1009 == 7) page.Put(4093, "__S");
        if (i % 13 == 3) {  // a stale copy first, with the higher counter
            pages.push_back(PageBuilder(0x40, static_cast<std::uint8_t>(10 + i % 4), lid, 1u << 30).Build());
        }
        entries.push_back(static_cast<std::uint32_t>(pages.size()));
        pages.push_back(page.Build());
    }
    const std::uint32_t firstMap = static_cast<std::uint32_t>(pages.size());
    pages.push_back(MapPage(std::vector<std::uint32_t>(entries.begin(), entries.begin() + 1527)));
    pages.push_back(MapPage(std::vector<std::uint32_t>(entries.begin() + 1527, entries.end()), 3));
    pages.push_back(MapRootPage({firstMap, firstMap + 1}));
    PutU32(pages[0], 0x2C, static_cast<std::uint32_t>(pages.size() - 1));
    ByteVector image;
    for (const ByteVector& page : pages) image.insert(image.end(), page.begin(), page.end());
    return image;
}

void ExpectSameDirectory(const PageDirectory& a, const PageDirectory& b, const std::string& what) {
    ASSERT_EQ(a.PageCount(), b.PageCount()) << what;
    EXPECT_EQ(a.HasPageMap(), b.HasPageMap()) << what;
    EXPECT_EQ(a.WalkPages(), b.WalkPages()) << what;
    for (std::uint64_t i = 0; i < a.PageCount(); ++i) {
        const PageSummary& x = a.Summary(i);
        const PageSummary& y = b.Summary(i);
        ASSERT_TRUE(x.type == y.type && x.owner == y.owner && x.lid == y.lid && x.counter == y.counter &&
                    x.hasSysMarker == y.hasSysMarker && x.isCurrent == y.isCurrent)
            << what << ", page " << i;
    }
    for (std::uint32_t lid = 1027; lid < 1027 + 3100; ++lid) {
        ASSERT_EQ(a.PhysicalPageOf(lid), b.PhysicalPageOf(lid)) << what << ", lid " << lid;
    }
}

// The pass split across threads sees exactly what one walk sees.
TEST(PageDirectoryTest, PartsGiveTheSameDirectory) {
    infrastructure::MemoryPageStorage storage(SplitFile(3000));
    ASSERT_GE(storage.PageCount(), 3 * PageDirectory::kMinPagesPerPart);
    const PageDirectory single(storage, 1);
    ASSERT_TRUE(single.HasPageMap());
    std::uint64_t markers = 0;
    for (std::uint64_t i = 0; i < single.PageCount(); ++i) markers += single.Summary(i).hasSysMarker;
    EXPECT_EQ(markers, 4u);  // data pages 5, 1002, 1999, 2996
    for (unsigned threads : {0u, 2u, 3u, 4u, 9u}) {
        ExpectSameDirectory(single, PageDirectory(storage, threads), "threads " + std::to_string(threads));
    }
}

// The same through the file storage, whose parts read the file with pread
// side by side.
TEST(PageDirectoryTest, PartsOverAFileGiveTheSameDirectory) {
    testing::TempFile file(SplitFile(3000));
    infrastructure::FileStorage storage(file.Path());
    ExpectSameDirectory(PageDirectory(storage, 1), PageDirectory(storage, 3), "file, threads 3");
}

// Fails to read the pages in `bad`, whichever way they are asked for.
class FailingStorage final : public domain::IPageStorage {
public:
    FailingStorage(const domain::IPageStorage& inner, std::set<std::uint64_t> bad) : inner_(inner), bad_(std::move(bad)) {}
    std::uint64_t PageCount() const override { return inner_.PageCount(); }
    domain::ByteSpan PageBytes(std::uint64_t page) const override {
        Check(page);
        return inner_.PageBytes(page);
    }
    std::uint64_t CopyPages(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const override {
        (void)count;
        Check(first);
        return inner_.CopyPages(first, 1, out);
    }
    bool ConcurrentCopies() const override { return true; }

private:
    void Check(std::uint64_t page) const {
        if (bad_.count(page) != 0) throw std::runtime_error("cannot read page " + std::to_string(page));
    }
    const domain::IPageStorage& inner_;
    std::set<std::uint64_t> bad_;
};

// Parts in any order of finishing report the lowest failing page, as one
// walk does.
TEST(PageDirectoryTest, PartsReportTheLowestFailingPage) {
    infrastructure::MemoryPageStorage inner(SplitFile(3000));
    const std::uint64_t n = inner.PageCount();
    for (const std::set<std::uint64_t>& bad : std::vector<std::set<std::uint64_t>>{
             {n - 1}, {n / 2, n - 1}, {10, n - 1}, {0}, {n / 4 + 1, n / 2 + 1}}) {
        FailingStorage storage(inner, bad);
        const std::string expected = "cannot read page " + std::to_string(*bad.begin());
        EXPECT_EQ(MessageOf([&] { PageDirectory(storage, 1); }), expected);
        for (unsigned threads : {2u, 3u}) {
            EXPECT_EQ(MessageOf([&] { PageDirectory(storage, threads); }), expected) << "threads " << threads;
        }
    }
}

// A storage that does not allow concurrent copies is walked on the calling
// thread alone, however many threads are asked for.
TEST(PageDirectoryTest, StorageWithoutConcurrentCopiesIsNotSplit) {
    class ThreadRecordingStorage final : public domain::IPageStorage {
    public:
        explicit ThreadRecordingStorage(ByteVector image) : inner_(std::move(image)) {}
        std::uint64_t PageCount() const override { return inner_.PageCount(); }
        domain::ByteSpan PageBytes(std::uint64_t page) const override {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.insert(std::this_thread::get_id());
            return inner_.PageBytes(page);
        }
        std::set<std::thread::id> Threads() const { return threads_; }

    private:
        infrastructure::MemoryPageStorage inner_;
        mutable std::mutex mutex_;
        mutable std::set<std::thread::id> threads_;
    };
    ThreadRecordingStorage storage(SplitFile(3000));
    const PageDirectory dir(storage, 4);
    EXPECT_TRUE(dir.HasPageMap());
    EXPECT_EQ(storage.Threads(), std::set<std::thread::id>{std::this_thread::get_id()});
}


// The kind, page and message of each event, to compare in one go.
std::vector<std::string> Described(const std::vector<domain::DamageEvent>& events) {
    std::vector<std::string> out;
    for (const domain::DamageEvent& e : events) {
        out.push_back(std::string(domain::NameOf(e.kind)) + " @" +
                      (e.page == domain::kNoPlace ? std::string("-") : std::to_string(e.page)) + ": " + e.message);
    }
    return out;
}

struct LostRootCase {
    const char* what;
    std::function<void(std::vector<ByteVector>&)> damage;
    std::vector<std::string> expected;
};

class LostRootTest : public ::testing::TestWithParam<LostRootCase> {};

// A file that holds map pages but whose page 0 names no root is read
// whole, stale copies too, as before; that it is damaged is reported. A
// file without map pages (the plain form) keeps noise at page 0's pointer.
TEST_P(LostRootTest, RootNamingNoRootIsDamageOnlyWhenMapPagesExist) {
    std::vector<ByteVector> pages = MapFile();
    GetParam().damage(pages);
    MemoryStorage storage(pages);
    PageDirectory dir(storage);
    EXPECT_FALSE(dir.HasPageMap()) << GetParam().what;
    EXPECT_EQ(dir.PhysicalPageOf(1028), 3u) << GetParam().what;  // the later page, as without a map
    EXPECT_EQ(Described(dir.Damage()), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Roots, LostRootTest,
    ::testing::Values(
        LostRootCase{"root zeroed", [](auto& p) { p[5] = ByteVector(4096, 0); },
                     {"invalid_page @5: the page map cannot be used (page 5, named as its root, is zeroed): "
                      "every page is read, stale copies too"}},
        LostRootCase{"root pointer names a data page", [](auto& p) { PutU32(p[0], 0x2C, 2); },
                     {"invalid_page @2: the page map cannot be used (page 2, named as its root, is not a root "
                      "page but carries id 1028 (type 0x40)): every page is read, stale copies too"}},
        LostRootCase{"root pointer 0", [](auto& p) { PutU32(p[0], 0x2C, 0); },
                     {"invalid_page @0: the page map cannot be used (page 0, named as its root, is the file "
                      "header): every page is read, stale copies too"}},
        LostRootCase{"no map page, root pointer names a data page",
                     [](auto& p) {
                         p[4] = PageBuilder(0x40, 5, 1029).Build();
                         PutU32(p[0], 0x2C, 2);
                     },
                     {}},
        LostRootCase{"no map page, root zeroed",
                     [](auto& p) {
                         p[4] = PageBuilder(0x40, 5, 1029).Build();
                         p[5] = ByteVector(4096, 0);
                     },
                     {}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Four current data pages (lids 1027..1030), a map page naming them and,
// for lids 1031 on, the pages in `pastEnd`, and the root: 7 pages.
std::vector<ByteVector> MapFileNaming(const std::vector<std::uint32_t>& pastEnd) {
    std::vector<ByteVector> pages;
    ByteVector header(4096, 0);
    PutU32(header, 0x2C, 6);
    pages.push_back(header);
    for (std::uint32_t k = 0; k < 4; ++k) pages.push_back(PageBuilder(0x40, 5, 1027 + k).Build());
    std::vector<std::uint32_t> entries{1, 2, 3, 4};
    entries.insert(entries.end(), pastEnd.begin(), pastEnd.end());
    pages.push_back(MapPage(entries));
    pages.push_back(MapRootPage({5}));
    return pages;
}

struct PastEndCase {
    std::vector<std::uint32_t> pastEnd;
    std::vector<std::string> expected;
};

class MapPastEndTest : public ::testing::TestWithParam<PastEndCase> {};

// Entries naming pages past the end tell how far the file went when they
// name the pages that followed its end; a lone entry far beyond them is a
// damaged entry, not a file cut to a sliver of itself.
TEST_P(MapPastEndTest, EntriesPastTheEndAreATruncationOnlyWhenTheyFollowTheEnd) {
    MemoryStorage storage(MapFileNaming(GetParam().pastEnd));
    PageDirectory dir(storage);
    ASSERT_TRUE(dir.HasPageMap());
    EXPECT_EQ(dir.PhysicalPageOf(1030), 4u);
    EXPECT_EQ(Described(dir.Damage()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, MapPastEndTest,
    ::testing::Values(
        PastEndCase{{7}, {"truncated @-: file is truncated: 1 of 8 pages missing"}},
        PastEndCase{{8, 12, 20}, {"truncated @-: file is truncated: 14 of 21 pages missing"}},
        // Below twice the length, but after a gap no cut file leaves.
        PastEndCase{{12, 20, 38},
                    {"truncated @-: file is truncated: 14 of 21 pages missing",
                     "invalid_page @-: the page map names page 38 for id 1033, far past the end of the file "
                     "(7 pages)"}},
        PastEndCase{{600000},
                    {"invalid_page @-: the page map names page 600000 for id 1031, far past the end of the file "
                     "(7 pages)"}},
        PastEndCase{{8, 600000},
                    {"truncated @-: file is truncated: 2 of 9 pages missing",
                     "invalid_page @-: the page map names page 600000 for id 1032, far past the end of the file "
                     "(7 pages)"}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A file that ends part-way through a page: its whole pages are read and the
// cut is reported as a truncation, joined with the map's when the map names
// the lost page.
TEST(PageDirectoryTest, FileEndingInsideAPageIsTruncated) {
    struct Case {
        std::vector<std::uint32_t> pastEnd;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{}, {"truncated @7: file is truncated: its last page holds 100 of 4096 bytes"}},
        {{7},
         {"truncated @-: file is truncated: 1 of 8 pages missing; its last page holds 100 of 4096 bytes"}},
    };
    for (const Case& c : cases) {
        ByteVector bytes;
        for (const ByteVector& page : MapFileNaming(c.pastEnd)) bytes.insert(bytes.end(), page.begin(), page.end());
        bytes.resize(bytes.size() + 100, 0xAB);
        testing::TempFile file(bytes);
        infrastructure::FileStorage storage(file.Path());
        PageDirectory dir(storage);
        EXPECT_TRUE(dir.HasPageMap());
        EXPECT_EQ(dir.PageCount(), 7u);
        EXPECT_EQ(Described(dir.Damage()), c.expected);
    }
}

}  // namespace
}  // namespace sdf::parsing
