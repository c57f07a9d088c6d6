#include "sdf/application/column_builder.hpp"

#include "sdf/infrastructure/block_pool.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace sdf::application {

namespace {

constexpr std::size_t kMinCapacity = 64;
static_assert(infrastructure::BlockPool::kAlignment == 64);

void FreeBytes(std::uint8_t* p, std::size_t capacity) { infrastructure::BlockPool::Shared().Free(p, capacity); }

// What an exported array owns: its buffers and the pointer arrays the
// struct refers to.
struct ArrayHolder {
    std::vector<ArrowBuffer> buffers;
    std::vector<const void*> bufferPointers;
    std::vector<std::unique_ptr<ArrowArray>> children;
    std::vector<ArrowArray*> childPointers;
};

void ReleaseArray(ArrowArray* array) {
    if (array == nullptr || array->release == nullptr) return;
    auto* holder = static_cast<ArrayHolder*>(array->private_data);
    for (auto& child : holder->children) {
        if (child->release != nullptr) child->release(child.get());
    }
    delete holder;
    array->release = nullptr;
}

void FillArray(ArrowArray* out, std::int64_t length, std::int64_t nullCount, std::unique_ptr<ArrayHolder> holder) {
    for (const ArrowBuffer& buffer : holder->buffers) {
        // Null only for a validity bitmap left out: the builders allocate
        // every other buffer, even an empty one, since a consumer may read
        // through it.
        holder->bufferPointers.push_back(buffer.data());
    }
    for (auto& child : holder->children) holder->childPointers.push_back(child.get());
    out->length = length;
    out->null_count = nullCount;
    out->offset = 0;
    out->n_buffers = static_cast<std::int64_t>(holder->bufferPointers.size());
    out->n_children = static_cast<std::int64_t>(holder->childPointers.size());
    out->buffers = holder->bufferPointers.data();
    out->children = holder->childPointers.empty() ? nullptr : holder->childPointers.data();
    out->dictionary = nullptr;
    out->release = &ReleaseArray;
    out->private_data = holder.release();
}

}  // namespace

// ---- ArrowBuffer --------------------------------------------------------------

ArrowBuffer& ArrowBuffer::operator=(ArrowBuffer&& other) noexcept {
    if (this != &other) {
        FreeBytes(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

ArrowBuffer::~ArrowBuffer() { FreeBytes(data_, capacity_); }

void ArrowBuffer::Reserve(std::size_t bytes) {
    if (bytes > capacity_) Grow(bytes);
}

void ArrowBuffer::Grow(std::size_t atLeast) {
    std::size_t capacity = std::max({atLeast, capacity_ * 2, kMinCapacity});
    std::uint8_t* bytes = infrastructure::BlockPool::Shared().Allocate(capacity);
    if (size_ != 0) std::memcpy(bytes, data_, size_);
    infrastructure::BlockPool::Discard(data_);
    data_ = bytes;
    capacity_ = capacity;
}

// ---- ColumnBuilder --------------------------------------------------------------

ColumnBuilder::ColumnBuilder(ArrowColumnType type, std::size_t expectedRows)
    : type_(type), width_(type.ValueWidth()), large_(type.IsLarge()), expectedRows_(expectedRows) {
    Reset();
    Start();
}

void ColumnBuilder::Reset() {
    validity_ = ArrowBuffer();
    values_ = ArrowBuffer();
    data_ = ArrowBuffer();
    length_ = 0;
    nullCount_ = 0;
    // Every buffer exists, even empty: a consumer may read through it.
    values_.Reserve(1);
    if (type_.IsVariable()) {
        data_.Reserve(1);
        const std::size_t offsetWidth = type_.IsLarge() ? 8 : 4;
        values_.Append(std::string(offsetWidth, '\0').data(), offsetWidth);  // the first offset, 0
    }
}

void ColumnBuilder::Start() {
    validity_.Reserve((expectedRows_ + 7) / 8);
    if (type_.IsVariable()) {
        values_.Reserve((expectedRows_ + 1) * (type_.IsLarge() ? 8 : 4));
        data_.Reserve(DataRoom());
    } else if (type_.kind == ArrowKind::Bool) {
        values_.Reserve((expectedRows_ + 7) / 8);
    } else {
        values_.Reserve(expectedRows_ * width_);
    }
}

std::size_t ColumnBuilder::DataRoom() const {
    if (lastLength_ == 0) return expectedRows_ * 8;
    // As much as the last batch took a slot, and an eighth more: the values
    // of a column tend to be alike from batch to batch, and a buffer grown
    // from too little is copied at each doubling. No more than a batch holds
    // (the scan ends one once it passes 8 MiB, so with part of a value
    // beyond); more is grown if a batch needs it.
    constexpr std::size_t kMostRoom = std::size_t{9} << 20;
    std::size_t room = lastDataSize_;
    if (static_cast<std::size_t>(lastLength_) >= expectedRows_) {
        const std::size_t perSlot = lastDataSize_ / static_cast<std::size_t>(lastLength_) + 1;
        room = std::min(perSlot, kMostRoom / std::max<std::size_t>(expectedRows_, 1)) * expectedRows_;
    }
    // else the last batch ended early, at the scan's bound on its bytes
    // most likely: the next will end there too.
    return std::min(room + room / 8, kMostRoom);
}

void ColumnBuilder::AppendNull() {
    if (type_.IsVariable()) {
        PushOffset();
    } else if (type_.kind == ArrowKind::Bool) {
        if (length_ % 8 == 0) *values_.Extend(1) = 0;
    } else {
        std::memset(values_.Extend(width_), 0, width_);
    }
    if (nullCount_ == 0) {
        // The first NULL: the bitmap, every slot before it valid.
        const auto before = static_cast<std::size_t>(length_);
        std::uint8_t* bits = validity_.Extend((before + 7) / 8);
        if (before / 8 != 0) std::memset(bits, 0xFF, before / 8);  // no bytes yet: no buffer either
        if (before % 8 != 0) bits[before / 8] = static_cast<std::uint8_t>((1u << (before % 8)) - 1);
    }
    SetValidity(false);
    ++length_;
    ++nullCount_;
}

void ColumnBuilder::Finish(ArrowArray* out) {
    auto holder = std::make_unique<ArrayHolder>();
    if (nullCount_ == 0) validity_ = ArrowBuffer();  // no bitmap: every slot valid
    holder->buffers.push_back(std::move(validity_));
    holder->buffers.push_back(std::move(values_));
    if (length_ != 0) {
        lastLength_ = length_;
        lastDataSize_ = data_.size();
    }
    if (type_.IsVariable()) holder->buffers.push_back(std::move(data_));
    const std::int64_t length = length_;
    const std::int64_t nullCount = nullCount_;
    Reset();
    FillArray(out, length, nullCount, std::move(holder));
}

void FinishBatch(std::vector<ColumnBuilder>& columns, std::int64_t rows, ArrowArray* out) {
    auto holder = std::make_unique<ArrayHolder>();
    holder->buffers.emplace_back();  // a struct's validity: none, every row is there
    for (ColumnBuilder& column : columns) {
        auto child = std::make_unique<ArrowArray>();
        child->release = nullptr;
        holder->children.push_back(std::move(child));
        column.Finish(holder->children.back().get());
    }
    FillArray(out, rows, 0, std::move(holder));
}

}  // namespace sdf::application
