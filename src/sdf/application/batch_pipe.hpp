#pragma once

// A bounded queue of record batches between two threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "sdf/application/arrow_abi.hpp"

namespace sdf::application {

// Batches handed from the thread that scans to the one that uses them: at
// most kInFlight at a time, so memory stays bounded; either side may stop
// the other (an error, a value without an exact form, no more rows wanted).
class BatchPipe {
public:
    static constexpr std::size_t kInFlight = 2;

    struct Item {
        std::size_t table = 0;
        bool endOfTable = false;
        ArrowArray array{};
    };

    ~BatchPipe() {
        for (Item& item : queue_) {
            if (item.array.release != nullptr) item.array.release(&item.array);
        }
    }

    // False when the writer has stopped (the item is then released here).
    bool Push(Item item) {
        std::unique_lock<std::mutex> lock(mutex_);
        roomFor_.wait(lock, [&] { return queue_.size() < kInFlight || stopped_; });
        if (stopped_) {
            if (item.array.release != nullptr) item.array.release(&item.array);
            return false;
        }
        queue_.push_back(item);
        ready_.notify_one();
        return true;
    }
    // False once the scanning side has stopped and nothing is left.
    bool Pop(Item& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || stopped_; });
        return TakeFront(out);
    }
    // As Pop, running `waiting()` (which may throw) each time `every` passes
    // with no batch ready.
    template <typename Waiting>
    bool Pop(Item& out, std::chrono::milliseconds every, Waiting&& waiting) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ready_.wait_for(lock, every, [&] { return !queue_.empty() || stopped_; })) {
            lock.unlock();
            waiting();
            lock.lock();
        }
        return TakeFront(out);
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        ready_.notify_all();
        roomFor_.notify_all();
    }

private:
    // With the mutex held.
    bool TakeFront(Item& out) {
        if (queue_.empty()) return false;
        out = queue_.front();
        queue_.pop_front();
        roomFor_.notify_one();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable roomFor_;
    std::deque<Item> queue_;
    bool stopped_ = false;
};

}  // namespace sdf::application
