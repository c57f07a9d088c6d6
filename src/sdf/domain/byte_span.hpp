#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sdf::domain {

using ByteVector = std::vector<std::uint8_t>;

// A read-only view of bytes owned elsewhere (pointer and length). The owner
// must outlive the view; page views from a storage live only until its next
// page read.
class ByteSpan {
public:
    constexpr ByteSpan() noexcept = default;
    constexpr ByteSpan(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
    ByteSpan(const ByteVector& bytes) noexcept : data_(bytes.data()), size_(bytes.size()) {}  // NOLINT: implicit by design

    constexpr const std::uint8_t* data() const noexcept { return data_; }
    constexpr std::size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr const std::uint8_t* begin() const noexcept { return data_; }
    constexpr const std::uint8_t* end() const noexcept { return data_ + size_; }
    constexpr std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

    // The bytes [offset, offset + count), clamped to the view.
    constexpr ByteSpan subspan(std::size_t offset, std::size_t count = static_cast<std::size_t>(-1)) const noexcept {
        if (offset > size_) offset = size_;
        std::size_t rest = size_ - offset;
        return ByteSpan(data_ + offset, count < rest ? count : rest);
    }

    ByteVector ToVector() const { return ByteVector(data_, data_ + size_); }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace sdf::domain
