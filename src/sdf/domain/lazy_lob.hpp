#pragma once

// Large text and binary values (ntext, image), read only when asked for.

#include <cstdint>
#include <memory>
#include <string>

#include "sdf/domain/byte_span.hpp"

namespace sdf::domain {

// Where a large value's bytes lie. The value is chunks 0..ChunkCount()-1
// joined in order. TotalLength and ChunkCount never read the file.
class ILazyLobSource {
public:
    virtual ~ILazyLobSource() = default;
    virtual std::uint64_t TotalLength() const = 0;
    virtual std::uint64_t ChunkCount() const = 0;
    virtual ByteVector ReadChunk(std::uint64_t index) const = 0;
    // True for a value whose pointer names pages that cannot be found: the
    // source then holds the pointer's own bytes, and StoredLength is the
    // length the pointer gives.
    virtual bool Unresolved() const { return false; }
    virtual std::uint64_t StoredLength() const { return TotalLength(); }
};

class LazyLobChunkRange {
public:
    // Input iterator over the chunks: a chunk is read at the first
    // dereference and released when the iterator steps.
    class Iterator {
    public:
        Iterator() = default;
        Iterator(std::shared_ptr<const ILazyLobSource> source, std::uint64_t index);

        const ByteVector& operator*() const;
        const ByteVector* operator->() const;
        Iterator& operator++();
        Iterator operator++(int);
        bool operator==(const Iterator& other) const { return index_ == other.index_; }
        bool operator!=(const Iterator& other) const { return !(*this == other); }

    private:
        void EnsureLoaded() const;

        std::shared_ptr<const ILazyLobSource> source_;
        std::uint64_t index_ = 0;
        mutable ByteVector chunk_;
        mutable bool loaded_ = false;
    };

    explicit LazyLobChunkRange(std::shared_ptr<const ILazyLobSource> source);
    Iterator begin() const;
    Iterator end() const;

private:
    std::shared_ptr<const ILazyLobSource> source_;
};

// A copyable handle to a large value; copies share the source.
class LazyLob {
public:
    LazyLob(std::shared_ptr<const ILazyLobSource> source, bool isText, bool oneByte);

    std::uint64_t TotalLength() const;
    bool IsText() const { return isText_; }
    bool Unresolved() const { return source_->Unresolved(); }
    std::uint64_t StoredLength() const { return source_->StoredLength(); }
    ByteVector ReadBytes() const;
    std::string ReadText() const;
    LazyLobChunkRange ReadChunks() const;

private:
    std::shared_ptr<const ILazyLobSource> source_;
    bool isText_;
    bool oneByte_;
};

}  // namespace sdf::domain
