// Runs of consecutive pages (IPageStorage::PageRun): the same bytes as
// reading the pages one by one, clamped to the run size and the file end,
// decrypted page by page; and the page directory built through runs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sdf/infrastructure/file_storage.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "test_support.hpp"

namespace {

using namespace sdf;
using domain::ByteSpan;
using domain::ByteVector;
using domain::kPageSize;
using infrastructure::FileStorage;
using sdf::testing::TempFile;

// Page p: its number in bytes 100..103 and 4092..4095, type and owner bytes
// that differ per page, and a byte pattern in between.
ByteVector NumberedPages(std::size_t count) {
    ByteVector bytes(count * kPageSize);
    for (std::size_t p = 0; p < count; ++p) {
        std::uint8_t* page = bytes.data() + p * kPageSize;
        for (std::size_t i = 24; i < kPageSize; ++i) page[i] = static_cast<std::uint8_t>(i * 7 + p);
        page[6] = p % 3 == 0 ? 0x40 : 0x30;
        page[16] = static_cast<std::uint8_t>(p % 5);
        sdf::testing::PutU32(bytes, p * kPageSize + 100, static_cast<std::uint32_t>(p));
        sdf::testing::PutU32(bytes, p * kPageSize + 4092, static_cast<std::uint32_t>(p));
    }
    return bytes;
}

// Flips byte 200 of every page but page 0 and counts its calls; leaves the
// in-place form to the interface's default, which copies DecryptPage's result.
class CountingCipher final : public domain::IPageCipher {
public:
    bool VerifyPassword() const override { return true; }
    ByteVector DecryptPage(std::uint64_t pageIndex, ByteSpan page) const override {
        ++calls;
        ByteVector out = page.ToVector();
        if (pageIndex != 0) out[200] ^= 0xFF;
        return out;
    }
    mutable std::atomic<int> calls{0};
};

ByteVector Copy(ByteSpan bytes) { return bytes.ToVector(); }

struct RunCase {
    std::uint64_t first;
    std::uint64_t count;
    std::uint64_t expectedPages;
};

class PageRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(PageRunTest, SameBytesAsSinglePages) {
    const RunCase c = GetParam();
    TempFile file(NumberedPages(70));
    FileStorage storage(file.Path());
    const ByteVector run = Copy(storage.PageRun(c.first, c.count));
    ASSERT_EQ(run.size(), c.expectedPages * kPageSize);
    for (std::uint64_t k = 0; k < c.expectedPages; ++k) {
        const ByteVector single = Copy(storage.PageBytes(c.first + k));
        EXPECT_EQ(0, std::memcmp(run.data() + k * kPageSize, single.data(), kPageSize)) << "page " << c.first + k;
    }
}

INSTANTIATE_TEST_SUITE_P(Clamping, PageRunTest,
                         ::testing::Values(RunCase{0, 1000, FileStorage::kRunPages},  // the run size
                                           RunCase{3, 5, 5},                          // as asked
                                           RunCase{60, 1000, 10},                     // the file end
                                           RunCase{69, 4, 1},                         // the last page
                                           RunCase{7, 0, 1},                          // at least one page
                                           RunCase{0, 70, FileStorage::kRunPages}));

// CopyPages: the same bytes as single pages, decrypted, as many pages as
// asked up to the file end, and safe on two threads at once.
TEST(PageRun, CopyPagesFillsTheCallersBuffer) {
    const ByteVector stored = NumberedPages(150);
    TempFile file(stored);
    for (const bool encrypted : {false, true}) {
        auto cipher = std::make_shared<CountingCipher>();
        std::unique_ptr<FileStorage> storage = encrypted ? std::make_unique<FileStorage>(file.Path(), cipher)
                                                         : std::make_unique<FileStorage>(file.Path());
        std::vector<ByteVector> single;
        for (std::uint64_t p = 0; p < 150; ++p) single.push_back(Copy(storage->PageBytes(p)));
        ASSERT_TRUE(storage->ConcurrentCopies());

        auto copyAll = [&](std::uint64_t first, ByteVector& out) {
            out.assign((150 - first) * kPageSize, 0);
            return storage->CopyPages(first, 1000, out.data());
        };
        ByteVector a, b;
        std::uint64_t gotA = 0, gotB = 0;
        std::thread other([&] { gotB = copyAll(75, b); });
        gotA = copyAll(0, a);
        other.join();
        ASSERT_EQ(gotA, 150u);
        ASSERT_EQ(gotB, 75u);
        for (std::uint64_t p = 0; p < 150; ++p) {
            EXPECT_EQ(0, std::memcmp(a.data() + p * kPageSize, single[p].data(), kPageSize)) << encrypted << p;
            if (p >= 75) {
                EXPECT_EQ(0, std::memcmp(b.data() + (p - 75) * kPageSize, single[p].data(), kPageSize));
            }
        }
        EXPECT_EQ(single[1][200] != stored[kPageSize + 200], encrypted);  // decrypted only with the cipher
        ByteVector one(kPageSize);
        EXPECT_EQ(storage->CopyPages(149, 0, one.data()), 1u);  // at least one page
        EXPECT_THROW(storage->CopyPages(150, 1, one.data()), std::out_of_range);
    }
}

// Reads land on page boundaries: the kernel's copy from its page cache into
// a buffer a few bytes off that alignment is several times slower on some
// CPUs.
TEST(PageRun, BuffersArePageAligned) {
    TempFile file(NumberedPages(10));
    FileStorage storage(file.Path());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(storage.PageBytes(3).data()) % kPageSize, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(storage.PageRun(0, 10).data()) % kPageSize, 0u);
}

TEST(PageRun, PastTheEndThrowsLikePageBytes) {
    TempFile file(NumberedPages(3));
    FileStorage storage(file.Path());
    EXPECT_THROW(storage.PageRun(3, 1), std::out_of_range);
    EXPECT_THROW(storage.PageRun(100, 10), std::out_of_range);
}

TEST(PageRun, EveryPageOfARunIsDecrypted) {
    TempFile file(NumberedPages(10));
    auto cipher = std::make_shared<CountingCipher>();
    FileStorage storage(file.Path(), cipher);
    const ByteVector plain = NumberedPages(10);
    const ByteVector run = Copy(storage.PageRun(0, 10));
    ASSERT_EQ(run.size(), 10 * kPageSize);
    EXPECT_EQ(cipher->calls, 10);
    for (std::uint64_t p = 0; p < 10; ++p) {
        const std::uint8_t expected = p == 0 ? plain[200] : static_cast<std::uint8_t>(plain[p * kPageSize + 200] ^ 0xFF);
        EXPECT_EQ(run[p * kPageSize + 200], expected) << "page " << p;
        EXPECT_EQ(run[p * kPageSize + 201], plain[p * kPageSize + 201]);
        EXPECT_EQ(Copy(storage.PageBytes(p)), ByteVector(run.begin() + p * kPageSize, run.begin() + (p + 1) * kPageSize));
    }
}

// The directory reads the file in runs; a storage that hands out one page at
// a time (the interface's default) must give the same summaries.
TEST(PageRun, DirectoryFromRunsMatchesDirectoryFromSinglePages) {
    ByteVector bytes = NumberedPages(150);
    std::memcpy(bytes.data() + 63 * kPageSize + 4087, "__Sys", 5);  // the end of the first run's last page
    std::memcpy(bytes.data() + 66 * kPageSize + 24, "__Sys", 5);
    TempFile file(bytes);
    FileStorage storage(file.Path());
    std::vector<ByteVector> pages;
    for (std::size_t p = 0; p < 150; ++p) {
        pages.emplace_back(bytes.begin() + p * kPageSize, bytes.begin() + (p + 1) * kPageSize);
    }
    sdf::testing::MemoryStorage single(std::move(pages));
    const parsing::PageDirectory fromRuns(storage);
    const parsing::PageDirectory fromPages(single);
    ASSERT_EQ(fromRuns.PageCount(), 150u);
    ASSERT_EQ(fromPages.PageCount(), 150u);
    EXPECT_EQ(single.Reads(), 150u);
    for (std::uint64_t p = 0; p < 150; ++p) {
        const parsing::PageSummary& a = fromRuns.Summary(p);
        const parsing::PageSummary& b = fromPages.Summary(p);
        EXPECT_EQ(a.type, b.type) << p;
        EXPECT_EQ(a.owner, b.owner) << p;
        EXPECT_EQ(a.lid, b.lid) << p;
        EXPECT_EQ(a.counter, b.counter) << p;
        EXPECT_EQ(a.hasSysMarker, b.hasSysMarker) << p;
    }
    EXPECT_EQ(fromRuns.Summary(63).owner, 63 % 5);  // across the first run's end
    EXPECT_EQ(fromRuns.Summary(64).owner, 64 % 5);
    EXPECT_TRUE(fromRuns.Summary(63).hasSysMarker);
    EXPECT_TRUE(fromRuns.Summary(66).hasSysMarker);
    EXPECT_FALSE(fromRuns.Summary(0).hasSysMarker);
}

}  // namespace
