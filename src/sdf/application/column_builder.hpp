#pragma once

// One column of a record batch being built: its Arrow buffers, filled one
// value at a time and handed over, without a copy, as an ArrowArray.
//
//   validity   one bit per slot, set when the slot holds a value (omitted
//              from the array when no slot is null)
//   values     fixed-width types: ValueWidth() bytes per slot; bool: one
//              bit per slot
//   offsets    variable types: int32 (int64 for the large ones) per slot
//              plus one; slot i is data[offsets[i] .. offsets[i+1])
//   data       variable types: the bytes of every value, back to back
//
// Buffers start 64-byte aligned, as Arrow recommends.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "sdf/application/arrow_abi.hpp"
#include "sdf/application/arrow_column_type.hpp"

namespace sdf::application {

// A growable, 64-byte aligned block of bytes. Its memory comes from the
// shared BlockPool, so the buffers of one batch reuse those of the last.
class ArrowBuffer {
public:
    ArrowBuffer() = default;
    ArrowBuffer(const ArrowBuffer&) = delete;
    ArrowBuffer& operator=(const ArrowBuffer&) = delete;
    ArrowBuffer(ArrowBuffer&& other) noexcept { *this = std::move(other); }
    ArrowBuffer& operator=(ArrowBuffer&& other) noexcept;
    ~ArrowBuffer();

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    void Reserve(std::size_t bytes);
    // `bytes` more bytes at the end, uninitialised; the pointer to them.
    std::uint8_t* Extend(std::size_t bytes) {
        if (size_ + bytes > capacity_) Grow(size_ + bytes);
        std::uint8_t* at = data_ + size_;
        size_ += bytes;
        return at;
    }
    void Append(const void* bytes, std::size_t n) {
        if (n != 0) std::memcpy(Extend(n), bytes, n);
    }
    template <std::size_t N>
    void Append(const void* bytes) {
        std::memcpy(Extend(N), bytes, N);
    }
    // Drops the last bytes (size only shrinks).
    void Truncate(std::size_t size) { size_ = size < size_ ? size : size_; }

private:
    void Grow(std::size_t atLeast);

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class ColumnBuilder {
public:
    // `expectedRows`: the slots room is made for at the start of each batch.
    // The first batch is started.
    ColumnBuilder(ArrowColumnType type, std::size_t expectedRows);

    // Makes room for a batch: expectedRows slots, and as much variable-length
    // data as the last batch took. Without it a batch still builds, its
    // buffers growing as they fill. Called as a batch gets its first value,
    // not when the last one is finished, so that its memory is taken once
    // the consumer has likely let an earlier batch go, and never for a batch
    // that gets no value.
    void Start();

    const ArrowColumnType& Type() const { return type_; }
    std::int64_t Length() const { return length_; }
    // Bytes held in the buffers so far.
    std::size_t ByteSize() const { return validity_.size() + values_.size() + data_.size(); }
    // Bytes a slot takes besides variable-length data, at most (validity bit
    // rounded up, value or offset).
    std::size_t SlotBytes() const { return 1 + (type_.IsVariable() ? (large_ ? 8 : 4) : width_ + 1); }
    // Bytes of variable-length data so far.
    std::size_t DataSize() const { return data_.size(); }

    void AppendNull();
    void AppendBool(bool value) {
        const auto bit = static_cast<std::size_t>(length_);
        if (bit % 8 == 0) *values_.Extend(1) = 0;
        if (value) values_.data()[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        MarkValid();
    }
    // A fixed-width value of ValueWidth() bytes, as Arrow lays it out.
    template <typename T>
    void AppendValue(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(values_.Extend(sizeof(T)), &value, sizeof(T));
        MarkValid();
    }
    // Room for one value of N bytes (ValueWidth()), which the caller then
    // writes in place.
    template <std::size_t N>
    std::uint8_t* AppendRoom() {
        std::uint8_t* at = values_.Extend(N);
        MarkValid();
        return at;
    }
    void AppendFixed(const void* value) {
        std::memcpy(values_.Extend(width_), value, width_);
        MarkValid();
    }
    // A variable-length value: the room for up to `maxBytes` of it, to be
    // written and then confirmed by FinishVariable with the bytes written.
    std::uint8_t* BeginVariable(std::size_t maxBytes) { return data_.Extend(maxBytes); }
    void FinishVariable(std::uint8_t* start, std::size_t written) {
        data_.Truncate(static_cast<std::size_t>(start - data_.data()) + written);
        PushOffset();
        MarkValid();
    }
    void AppendVariable(const void* bytes, std::size_t n) {
        std::uint8_t* start = BeginVariable(n);
        if (n != 0) std::memcpy(start, bytes, n);
        FinishVariable(start, n);
    }

    // Hands the slots built so far to `out` (which then owns them) and
    // begins an empty column, without room made for it (Start).
    void Finish(ArrowArray* out);

private:
    // Valid slots need no bit until the first NULL: the bitmap is made then
    // (every earlier slot valid), and a column without NULLs never has one.
    void MarkValid() {
        if (nullCount_ != 0) SetValidity(true);
        ++length_;
    }
    void SetValidity(bool valid) {
        const auto bit = static_cast<std::size_t>(length_);
        if (bit % 8 == 0) *validity_.Extend(1) = 0;
        if (valid) validity_.data()[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    void PushOffset() {
        // The scan ends a batch long before 2 GiB of data (ColumnarScan), so
        // 32-bit offsets cannot overflow.
        if (large_) {
            const auto offset = static_cast<std::int64_t>(data_.size());
            values_.Append<sizeof offset>(&offset);
        } else {
            const auto offset = static_cast<std::int32_t>(data_.size());
            values_.Append<sizeof offset>(&offset);
        }
    }
    void Reset();
    // The room for variable-length data made at the start of a batch.
    std::size_t DataRoom() const;

    ArrowColumnType type_;
    std::size_t width_;
    bool large_;
    std::size_t expectedRows_;
    ArrowBuffer validity_;
    ArrowBuffer values_;  // values, bits or offsets
    ArrowBuffer data_;
    std::int64_t length_ = 0;
    std::int64_t nullCount_ = 0;
    // The last batch's slots and variable-length bytes, from which the next
    // one's room is judged.
    std::int64_t lastLength_ = 0;
    std::size_t lastDataSize_ = 0;
};

// A struct array of the given columns, all of the same length, for one
// record batch: each builder hands its slots over and starts anew.
void FinishBatch(std::vector<ColumnBuilder>& columns, std::int64_t rows, ArrowArray* out);

}  // namespace sdf::application
