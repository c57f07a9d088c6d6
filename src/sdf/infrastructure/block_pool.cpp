#include "sdf/infrastructure/block_pool.hpp"

#include <algorithm>
#include <new>
#include <pthread.h>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define SDF_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SDF_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(SDF_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
// A kept block is marked unaddressable, so that a use after free is still
// caught under the address sanitizer although the memory stays allocated.
#define SDF_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SDF_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define SDF_POISON(p, n) ((void)(p), (void)(n))
#define SDF_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace sdf::infrastructure {

namespace {

constexpr std::align_val_t kAlign{BlockPool::kAlignment};

void Release(std::uint8_t* block) noexcept { ::operator delete(block, kAlign); }

}  // namespace

BlockPool::BlockPool(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

BlockPool::~BlockPool() {
    Bins all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        TakeAll(all);
    }
    GiveBack(all);
}

namespace {
BlockPool* shared = nullptr;  // set once, by Shared()
}  // namespace

BlockPool& BlockPool::Shared() {
    static BlockPool* pool = [] {
        shared = new BlockPool(kSharedLimits);
        pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockAfterFork);
        return shared;
    }();
    return *pool;
}

void BlockPool::LockForFork() noexcept { shared->mu_.lock(); }

void BlockPool::UnlockAfterFork() noexcept { shared->mu_.unlock(); }

std::uint8_t* BlockPool::Allocate(std::size_t& capacity) {
    if (capacity < kSmallestPooled) {
        capacity = (capacity + kAlignment - 1) & ~(kAlignment - 1);
        if (capacity == 0) capacity = kAlignment;
        return static_cast<std::uint8_t*>(::operator new(capacity, kAlign));
    }
    const std::size_t index = ClassOf(capacity);
    if (index == kClasses) throw std::bad_alloc();
    capacity = kSmallestPooled << index;
    std::vector<Leaving> leaving;
    std::uint8_t* reused = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        TakeStale(clock_(), leaving);
        auto& bin = kept_[index];
        if (!bin.empty()) {
            reused = bin.back().block;  // the most recently freed: its pages are the likeliest resident
            bin.pop_back();
            keptBytes_ -= capacity;
            SDF_UNPOISON(reused, capacity);
        }
    }
    GiveBack(leaving);
    if (reused != nullptr) return reused;
    try {
        return static_cast<std::uint8_t*>(::operator new(capacity, kAlign));
    } catch (const std::bad_alloc&) {
        // What is kept may be what is missing.
        Bins all;
        {
            std::lock_guard<std::mutex> lock(mu_);
            TakeAll(all);
        }
        GiveBack(all);
        return static_cast<std::uint8_t*>(::operator new(capacity, kAlign));
    }
}

void BlockPool::Free(std::uint8_t* block, std::size_t capacity) noexcept {
    if (block == nullptr) return;
    if (capacity < kSmallestPooled) {
        Release(block);
        return;
    }
    std::vector<Leaving> leaving;
    bool kept = false;
    try {
        std::lock_guard<std::mutex> lock(mu_);
        const auto now = clock_();
        TakeStale(now, leaving);
        if (users_ != 0 && keptBytes_ + capacity <= limits_.maxKeptBytes) {
            auto& bin = kept_[ClassOf(capacity)];
            // The one step that may throw, taken before the block is marked.
            if (bin.size() == bin.capacity()) bin.reserve(std::max<std::size_t>(8, 2 * bin.capacity()));
            // Marked while the lock is held: once it is in its bin, another
            // thread may take the block and unmark it.
            SDF_POISON(block, capacity);
            bin.push_back(Kept{block, now});
            keptBytes_ += capacity;
            kept = true;
        }
    } catch (...) {
        // No room to note the block: it is given back below.
    }
    GiveBack(leaving);
    if (!kept) Release(block);
}

void BlockPool::Discard(std::uint8_t* block) noexcept {
    if (block != nullptr) Release(block);
}

BlockPool::User::User(BlockPool& pool) : pool_(pool) {
    std::lock_guard<std::mutex> lock(pool_.mu_);
    ++pool_.users_;
}

BlockPool::User::~User() {
    Bins all;
    {
        std::lock_guard<std::mutex> lock(pool_.mu_);
        if (--pool_.users_ == 0) pool_.TakeAll(all);
    }
    GiveBack(all);
}

std::size_t BlockPool::KeptBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return keptBytes_;
}

std::size_t BlockPool::ClassOf(std::size_t capacity) {
    std::size_t index = 0;
    while (index < kClasses && (kSmallestPooled << index) < capacity) ++index;
    return index;
}

void BlockPool::TakeStale(std::chrono::steady_clock::time_point now, std::vector<Leaving>& out) {
    if (keptBytes_ == 0) return;
    // Counted first (each bin is oldest first), so that a call with nothing
    // stale, the usual one, allocates nothing; and room is made before any
    // bin is changed, so that nothing below throws.
    std::array<std::size_t, kClasses> stale{};
    std::size_t count = 0;
    for (std::size_t index = 0; index < kClasses; ++index) {
        const auto& bin = kept_[index];
        while (stale[index] < bin.size() && now - bin[stale[index]].freedAt >= limits_.keepFor) ++stale[index];
        count += stale[index];
    }
    if (count == 0) return;
    out.reserve(out.size() + count);
    for (std::size_t index = 0; index < kClasses; ++index) {
        if (stale[index] == 0) continue;
        auto& bin = kept_[index];
        const std::size_t capacity = kSmallestPooled << index;
        for (std::size_t i = 0; i < stale[index]; ++i) out.push_back(Leaving{bin[i].block, capacity});
        bin.erase(bin.begin(), bin.begin() + static_cast<std::ptrdiff_t>(stale[index]));
        keptBytes_ -= stale[index] * capacity;
    }
}

void BlockPool::TakeAll(Bins& out) noexcept {
    for (std::size_t index = 0; index < kClasses; ++index) out[index].swap(kept_[index]);
    keptBytes_ = 0;
}

void BlockPool::GiveBack(std::vector<Leaving>& blocks) noexcept {
    for (const Leaving& leaving : blocks) {
        SDF_UNPOISON(leaving.block, leaving.capacity);
        Release(leaving.block);
    }
    blocks.clear();
}

void BlockPool::GiveBack(Bins& bins) noexcept {
    for (std::size_t index = 0; index < kClasses; ++index) {
        const std::size_t capacity = kSmallestPooled << index;
        for (const Kept& kept : bins[index]) {
            SDF_UNPOISON(kept.block, capacity);
            Release(kept.block);
        }
        bins[index].clear();
    }
}

}  // namespace sdf::infrastructure
