// The pool of large blocks behind column buffers: what it keeps, for how
// long, and when it gives memory back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sdf/infrastructure/block_pool.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define SDF_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SDF_TEST_ASAN 1
#endif
#endif

namespace sdf::infrastructure {
namespace {

using std::chrono::milliseconds;
using Time = std::chrono::steady_clock::time_point;

constexpr std::size_t kBig = BlockPool::kSmallestPooled;

// A pool on a clock the test moves.
struct TestPool {
    Time now{};
    BlockPool pool;
    explicit TestPool(std::size_t maxKept = 4 * kBig, milliseconds keepFor = milliseconds(1000))
        : pool(BlockPool::Limits{maxKept, keepFor}, [this] { return now; }) {}
};

TEST(BlockPool, SizesAndAlignment) {
    TestPool t;
    struct Case {
        std::size_t asked;
        std::size_t given;
    };
    for (const Case c : {Case{0, 64}, Case{1, 64}, Case{65, 128}, Case{kBig - 1, kBig}, Case{kBig, kBig},
                         Case{kBig + 1, 2 * kBig}, Case{3 * kBig, 4 * kBig}, Case{8 * kBig, 8 * kBig}}) {
        std::size_t capacity = c.asked;
        std::uint8_t* block = t.pool.Allocate(capacity);
        EXPECT_EQ(capacity, c.given) << c.asked;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % BlockPool::kAlignment, 0u) << c.asked;
        std::memset(block, 0xab, capacity);  // the whole block is usable
        t.pool.Free(block, capacity);
    }
    std::size_t huge = ~std::size_t{0} / 2 + 2;
    EXPECT_THROW(t.pool.Allocate(huge), std::bad_alloc);
}

TEST(BlockPool, AFreedBlockServesTheNextRequestOfItsSize) {
    TestPool t;
    BlockPool::User user(t.pool);
    std::size_t capacity = kBig + 10;
    std::uint8_t* first = t.pool.Allocate(capacity);
    t.pool.Free(first, capacity);
    EXPECT_EQ(t.pool.KeptBytes(), 2 * kBig);

    std::size_t other = kBig;  // another size: a new block
    std::uint8_t* small = t.pool.Allocate(other);
    EXPECT_NE(small, first);
    std::size_t same = 2 * kBig;
    EXPECT_EQ(t.pool.Allocate(same), first);
    EXPECT_EQ(t.pool.KeptBytes(), 0u);
    t.pool.Free(first, same);
    t.pool.Free(small, other);
    EXPECT_EQ(t.pool.KeptBytes(), 3 * kBig);
}

TEST(BlockPool, WhatIsNotKept) {
    {
        TestPool t;  // no user: nothing is kept
        std::size_t capacity = kBig;
        t.pool.Free(t.pool.Allocate(capacity), capacity);
        EXPECT_EQ(t.pool.KeptBytes(), 0u);
    }
    {
        TestPool t;  // small blocks are the allocator's own
        BlockPool::User user(t.pool);
        std::size_t capacity = kBig - 64;
        t.pool.Free(t.pool.Allocate(capacity), capacity);
        EXPECT_EQ(t.pool.KeptBytes(), 0u);
    }
    {
        TestPool t;  // a block discarded
        BlockPool::User user(t.pool);
        std::size_t capacity = kBig;
        BlockPool::Discard(t.pool.Allocate(capacity));
        EXPECT_EQ(t.pool.KeptBytes(), 0u);
    }
    {
        TestPool t(3 * kBig);  // no more than the limit
        BlockPool::User user(t.pool);
        std::vector<std::uint8_t*> blocks;
        for (int i = 0; i < 4; ++i) {
            std::size_t capacity = kBig;
            blocks.push_back(t.pool.Allocate(capacity));
        }
        for (std::uint8_t* block : blocks) t.pool.Free(block, kBig);
        EXPECT_EQ(t.pool.KeptBytes(), 3 * kBig);
        std::size_t capacity = 4 * kBig;  // larger than all the room
        t.pool.Free(t.pool.Allocate(capacity), capacity);
        EXPECT_EQ(t.pool.KeptBytes(), 3 * kBig);
    }
}

TEST(BlockPool, BlocksUnusedForAWhileAreGivenBack) {
    TestPool t(64 * kBig, milliseconds(1000));
    BlockPool::User user(t.pool);
    std::size_t a = kBig, b = 2 * kBig;
    std::uint8_t* older = t.pool.Allocate(a);
    std::uint8_t* newer = t.pool.Allocate(b);
    t.pool.Free(older, a);
    t.now += milliseconds(600);
    t.pool.Free(newer, b);
    EXPECT_EQ(t.pool.KeptBytes(), 3 * kBig);

    // Given back at the pool's next call once their time is up, oldest first.
    t.now += milliseconds(399);
    std::size_t c = 4 * kBig;
    std::uint8_t* other = t.pool.Allocate(c);
    EXPECT_EQ(t.pool.KeptBytes(), 3 * kBig);
    t.now += milliseconds(1);
    std::size_t e = 16 * kBig;
    std::uint8_t* another = t.pool.Allocate(e);  // an allocation gives them back as well
    EXPECT_EQ(t.pool.KeptBytes(), 2 * kBig);
    t.pool.Free(another, e);
    t.pool.Free(other, c);
    EXPECT_EQ(t.pool.KeptBytes(), 2 * kBig + 16 * kBig + 4 * kBig);
    t.now += milliseconds(600);
    std::size_t d = 8 * kBig;
    t.pool.Free(t.pool.Allocate(d), d);
    EXPECT_EQ(t.pool.KeptBytes(), 16 * kBig + 4 * kBig + 8 * kBig);
}

TEST(BlockPool, TheLastUserLeavingGivesEverythingBack) {
    TestPool t(16 * kBig);
    auto first = std::make_unique<BlockPool::User>(t.pool);
    {
        BlockPool::User second(t.pool);
        std::size_t capacity = kBig;
        t.pool.Free(t.pool.Allocate(capacity), capacity);
    }
    EXPECT_EQ(t.pool.KeptBytes(), kBig);  // one user still holds it
    first.reset();
    EXPECT_EQ(t.pool.KeptBytes(), 0u);
}

TEST(BlockPool, ThreadsShareIt) {
    TestPool t(8 * kBig);
    BlockPool::User user(t.pool);
    auto work = [&t](unsigned seed) {
        std::vector<std::pair<std::uint8_t*, std::size_t>> held;
        for (int i = 0; i < 2000; ++i) {
            std::size_t capacity = kBig << ((seed + static_cast<unsigned>(i)) % 3);
            std::uint8_t* block = t.pool.Allocate(capacity);
            block[0] = static_cast<std::uint8_t>(i);
            block[capacity - 1] = static_cast<std::uint8_t>(i);
            held.emplace_back(block, capacity);
            if (held.size() > 3) {
                t.pool.Free(held.front().first, held.front().second);
                held.erase(held.begin());
            }
        }
        for (const auto& [block, capacity] : held) t.pool.Free(block, capacity);
    };
    std::thread a(work, 0u), b(work, 1u);
    a.join();
    b.join();
    EXPECT_LE(t.pool.KeptBytes(), 8 * kBig);
    EXPECT_GT(t.pool.KeptBytes(), 0u);
}

#if !defined(SDF_TEST_ASAN)
// (The address sanitizer stops the process on a size this large rather
// than throw.)
TEST(BlockPool, AnAllocationTheSystemRefusesThrowsOnceWhatIsKeptIsGivenBack) {
    TestPool t(16 * kBig);
    BlockPool::User user(t.pool);
    std::size_t capacity = 16 * kBig;
    t.pool.Free(t.pool.Allocate(capacity), capacity);
    t.now += milliseconds(2000);  // stale, given back at the next call
    std::size_t huge = std::size_t{1} << 62;
    EXPECT_THROW(t.pool.Allocate(huge), std::bad_alloc);
    EXPECT_EQ(t.pool.KeptBytes(), 0u);
    capacity = kBig;  // and the pool still works
    std::uint8_t* block = t.pool.Allocate(capacity);
    t.pool.Free(block, capacity);
    EXPECT_EQ(t.pool.KeptBytes(), kBig);
}
#endif

// A child forked while another thread is inside the shared pool finds its
// lock free: it can still allocate.
TEST(BlockPool, AChildForkedWhileAThreadUsesThePoolCanUseItToo) {
    auto& pool = BlockPool::Shared();
    BlockPool::User user;
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            std::size_t capacity = kBig;
            pool.Free(pool.Allocate(capacity), capacity);
        }
    });
    int hung = 0;
    for (int i = 0; i < 50; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(5);  // a child that waits on a lock nobody will release dies of it
            std::size_t capacity = 2 * kBig;
            pool.Free(pool.Allocate(capacity), capacity);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++hung;
            break;
        }
    }
    stop = true;
    busy.join();
    EXPECT_EQ(hung, 0);
}

#if defined(SDF_TEST_ASAN)
// The memory of a kept block stays allocated, but a use of it after its
// free is still caught.
TEST(BlockPoolDeathTest, AKeptBlockIsNotAddressable) {
    TestPool t;
    BlockPool::User user(t.pool);
    std::size_t capacity = kBig;
    auto* volatile block = t.pool.Allocate(capacity);
    t.pool.Free(block, capacity);
    EXPECT_DEATH(block[100] = 1, "use-after-poison");
}
#endif

}  // namespace
}  // namespace sdf::infrastructure
