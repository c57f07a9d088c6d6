/*
 * Tests the interruption hook. A function installed through ScopedInterruptionCheck is called from
 * storage reads only while its guard is alive, and only once every several reads. A throw from
 * that function ends the read. CountAndMaybeStop and the tests share the globals g_checks and
 * g_stopAfter, so each test resets them before installing a check. A stopped walk also makes
 * another thread's CopyPages fail, and it ends PageDirectory's pass over a large file at the first
 * check.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

#include "sdf/domain/interruption.hpp"
#include "sdf/infrastructure/file_storage.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "test_support.hpp"

namespace {

using namespace sdf;
using sdf::testing::TempFile;

// A type of its own, outside runtime_error, so EXPECT_THROW can tell the check's throw apart from
// the storage's own errors.
struct Stop : std::exception {};

int g_checks = 0;
int g_stopAfter = 0;

// Counts every call and throws once the count reaches g_stopAfter; with g_stopAfter = 1 the very
// first call throws.
void CountAndMaybeStop() {
    if (++g_checks >= g_stopAfter) throw Stop();
}

domain::ByteVector ZeroPages(std::size_t count) { return domain::ByteVector(count * domain::kPageSize, 0); }

TEST(Interruption, ChecksOnlyWhereInstalledAndNotOnEveryRead) {
    TempFile file(ZeroPages(4));
    infrastructure::FileStorage storage(file.Path());
    g_checks = 0;
    // 1 << 30 is far beyond any number of reads these tests make, so this check never throws.
    g_stopAfter = 1 << 30;
    for (int i = 0; i < 64; ++i) storage.PageBytes(i % 4);
    EXPECT_EQ(g_checks, 0);  // nothing installed: nothing checked
    {
        domain::ScopedInterruptionCheck check(&CountAndMaybeStop);
        for (int i = 0; i < 4096; ++i) storage.PageBytes(i % 4);
    }
    EXPECT_GT(g_checks, 0);
    EXPECT_LT(g_checks, 4096);  // every few runs, not on each
    const int seen = g_checks;
    storage.PageBytes(0);
    EXPECT_EQ(g_checks, seen);  // removed with its guard
}

TEST(Interruption, StopsTheReadAndHelpersOnOtherThreads) {
    TempFile file(ZeroPages(4));
    infrastructure::FileStorage storage(file.Path());
    g_checks = 0;
    g_stopAfter = 1;
    {
        domain::ScopedInterruptionCheck check(&CountAndMaybeStop);
        EXPECT_THROW(
            {
                for (int i = 0; i < 4096; ++i) storage.PageBytes(0);
            },
            Stop);
    }
    // A thread reading for the same walk, with no check of its own, stops too.
    bool helperStopped = false;
    // The helper thread installs no check of its own. It still fails with a runtime_error rather
    // than Stop.
    std::thread helper([&] {
        std::uint8_t page[domain::kPageSize];
        try {
            storage.CopyPages(1, 1, page);
        } catch (const std::runtime_error&) {
            helperStopped = true;
        }
    });
    helper.join();
    EXPECT_TRUE(helperStopped);
    // The next read of the interrupted thread that passes its check reads again.
    g_stopAfter = 1 << 30;
    // With the limit raised and a fresh check installed, the same storage reads normally again.
    domain::ScopedInterruptionCheck check(&CountAndMaybeStop);
    for (int i = 0; i < 1024; ++i) EXPECT_NO_THROW(storage.PageBytes(0));
    std::uint8_t page[domain::kPageSize];
    EXPECT_EQ(storage.CopyPages(1, 1, page), 1u);
}

TEST(Interruption, EndsThePagePassOfALargeFile) {
    TempFile file(ZeroPages(1));
    // The file grows to 1 GiB, 262144 pages, without its data being written. The directory pass
    // stops at its first check, after exactly one call.
    ASSERT_EQ(::truncate(file.Path().c_str(), off_t{1} << 30), 0);  // 1 GiB, sparse
    infrastructure::FileStorage storage(file.Path());
    g_checks = 0;
    g_stopAfter = 1;
    domain::ScopedInterruptionCheck check(&CountAndMaybeStop);
    EXPECT_THROW(parsing::PageDirectory directory(storage), Stop);
    EXPECT_EQ(g_checks, 1);
}

}  // namespace
