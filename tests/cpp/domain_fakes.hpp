#pragma once

// Test doubles for the domain model: an in-memory large-value source that
// counts how often each operation reaches it.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "sdf/domain/lazy_lob.hpp"

namespace sdf::testing {

class CountingLobSource final : public domain::ILazyLobSource {
public:
    explicit CountingLobSource(std::vector<domain::ByteVector> chunks)
        : chunks_(std::move(chunks)), reads_(chunks_.size(), 0) {}

    std::uint64_t TotalLength() const override {
        std::uint64_t total = 0;
        for (const auto& chunk : chunks_) total += chunk.size();
        return total;
    }
    std::uint64_t ChunkCount() const override { return chunks_.size(); }
    domain::ByteVector ReadChunk(std::uint64_t index) const override {
        ++totalReads_;
        if (failuresLeft_ > 0) {
            --failuresLeft_;
            throw std::runtime_error("page read failed");
        }
        ++reads_.at(index);
        return chunks_.at(index);
    }

    // Reads that reached the source, successful or not.
    std::uint64_t TotalReads() const { return totalReads_; }
    // Successful reads of one chunk.
    std::uint64_t ReadsOf(std::uint64_t index) const { return reads_.at(index); }
    // The next `count` reads throw.
    void FailNextReads(int count) { failuresLeft_ = count; }

private:
    std::vector<domain::ByteVector> chunks_;
    mutable std::vector<std::uint64_t> reads_;
    mutable std::uint64_t totalReads_ = 0;
    mutable int failuresLeft_ = 0;
};

inline std::shared_ptr<CountingLobSource> MakeLobSource(std::vector<domain::ByteVector> chunks) {
    return std::make_shared<CountingLobSource>(std::move(chunks));
}

}  // namespace sdf::testing
