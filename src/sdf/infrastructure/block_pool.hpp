#pragma once

// Large blocks of memory for column buffers, kept for reuse a short while
// after they are freed.
//
// A scan fills a new set of buffers for every batch, and a consumer that
// holds a whole table frees them all at once when it lets go of it. glibc
// keeps such memory for the main thread, whose heap only shrinks from its
// top; but a thread's heap is given back to the system as soon as it is
// empty, so a scan run from a thread faulted every page of its table in
// afresh, each time: a third of its time spent in the kernel clearing pages,
// and two threads no faster than one. Blocks kept here are reused by the
// next batches instead, on any thread.
//
// What is kept is bounded three ways: no more than `maxKeptBytes` in all;
// a block unused for `keepFor` is given back at the pool's next call; and
// nothing is kept while the pool has no user (an open database), so
// memory freed after the last database closes goes straight back.
//
// Blocks of kSmallestPooled bytes or more come in powers of two, so that
// a freed block fits the next request of its class exactly; smaller ones
// are ordinary allocations, never kept. Every block is kAlignment-aligned.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace sdf::infrastructure {

class BlockPool {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t kAlignment = 64;
    static constexpr std::size_t kSmallestPooled = std::size_t{1} << 16;

    struct Limits {
        std::size_t maxKeptBytes;
        std::chrono::milliseconds keepFor;
    };
    // What the shared pool keeps: enough for the tables of a few threads
    // to be read again at once, for as long as a program reading table
    // after table takes between two.
    static constexpr Limits kSharedLimits{std::size_t{256} << 20, std::chrono::milliseconds(1000)};

    explicit BlockPool(Limits limits, Clock clock = &std::chrono::steady_clock::now);
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    // Gives back every block kept; blocks still out must not be freed here
    // afterwards.
    ~BlockPool();

    // The process's pool, never destroyed: a consumer may free a batch
    // from any thread at any time, even while the process exits.
    static BlockPool& Shared();

    // A block of at least `capacity` bytes; `capacity` becomes the block's
    // size, which Free must be given back. Throws std::bad_alloc.
    std::uint8_t* Allocate(std::size_t& capacity);
    // Takes back a block Allocate returned (null is ignored).
    void Free(std::uint8_t* block, std::size_t capacity) noexcept;
    // The same, but never kept: for a block its buffer outgrew, a size the
    // buffer's next batch will not ask for again.
    static void Discard(std::uint8_t* block) noexcept;

    // While one user at least holds the pool, freed blocks are kept; when
    // the last one leaves, every kept block is given back.
    class User {
    public:
        explicit User(BlockPool& pool = Shared());
        User(const User&) = delete;
        User& operator=(const User&) = delete;
        ~User();

    private:
        BlockPool& pool_;
    };

    std::size_t KeptBytes() const;

private:
    struct Kept {
        std::uint8_t* block;
        std::chrono::steady_clock::time_point freedAt;
    };
    // One class per power of two from kSmallestPooled up.
    static constexpr std::size_t kClasses = 48;

    // The smallest class whose blocks hold `capacity` bytes (at least
    // kSmallestPooled); kClasses when none does.
    static std::size_t ClassOf(std::size_t capacity);

    struct Leaving {
        std::uint8_t* block;
        std::size_t capacity;
    };

    using Bins = std::array<std::vector<Kept>, kClasses>;

    // Moves the blocks unused for keepFor to `out`, to be given back once
    // the lock is released. Caller holds mu_. Throws std::bad_alloc before
    // it changes anything.
    void TakeStale(std::chrono::steady_clock::time_point now, std::vector<Leaving>& out);
    // Moves every kept block to `out` without allocating. Caller holds mu_.
    void TakeAll(Bins& out) noexcept;
    // Gives the blocks back to the system and empties the list.
    static void GiveBack(std::vector<Leaving>& blocks) noexcept;
    static void GiveBack(Bins& bins) noexcept;
    // Keeps the lock of the shared pool whole across fork(): a child forked
    // while another thread held it would otherwise wait for it forever.
    static void LockForFork() noexcept;
    static void UnlockAfterFork() noexcept;

    const Limits limits_;
    const Clock clock_;
    mutable std::mutex mu_;
    Bins kept_;  // each oldest first
    std::size_t keptBytes_ = 0;
    std::size_t users_ = 0;
};

}  // namespace sdf::infrastructure
