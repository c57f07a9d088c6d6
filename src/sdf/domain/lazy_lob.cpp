#include "sdf/domain/lazy_lob.hpp"

#include <stdexcept>
#include <utility>

#include "sdf/domain/stored_text.hpp"

namespace sdf::domain {

LazyLobChunkRange::Iterator::Iterator(std::shared_ptr<const ILazyLobSource> source, std::uint64_t index)
    : source_(std::move(source)), index_(index) {}

void LazyLobChunkRange::Iterator::EnsureLoaded() const {
    if (loaded_) return;
    // Sources index their chunk list without a check of their own, so an
    // iterator standing past the last chunk (or a default one) must not reach
    // them.
    if (!source_ || index_ >= source_->ChunkCount()) {
        throw std::out_of_range("large value chunk index out of range");
    }
    // If the read throws, the iterator stays unloaded and a later dereference
    // tries again.
    chunk_ = source_->ReadChunk(index_);
    loaded_ = true;
}

const ByteVector& LazyLobChunkRange::Iterator::operator*() const {
    EnsureLoaded();
    return chunk_;
}

const ByteVector* LazyLobChunkRange::Iterator::operator->() const {
    EnsureLoaded();
    return &chunk_;
}

LazyLobChunkRange::Iterator& LazyLobChunkRange::Iterator::operator++() {
    ++index_;
    loaded_ = false;
    // Swap with an empty vector so the chunk's storage is freed now, not
    // kept as capacity: only the chunk under the iterator is held.
    ByteVector().swap(chunk_);
    return *this;
}

LazyLobChunkRange::Iterator LazyLobChunkRange::Iterator::operator++(int) {
    Iterator previous = *this;
    ++*this;
    return previous;
}

LazyLobChunkRange::LazyLobChunkRange(std::shared_ptr<const ILazyLobSource> source) : source_(std::move(source)) {}

LazyLobChunkRange::Iterator LazyLobChunkRange::begin() const { return Iterator(source_, 0); }

LazyLobChunkRange::Iterator LazyLobChunkRange::end() const { return Iterator(source_, source_->ChunkCount()); }

LazyLob::LazyLob(std::shared_ptr<const ILazyLobSource> source, bool isText, bool oneByte)
    : source_(std::move(source)), isText_(isText), oneByte_(oneByte) {}

std::uint64_t LazyLob::TotalLength() const { return source_->TotalLength(); }

ByteVector LazyLob::ReadBytes() const {
    ByteVector bytes;
    bytes.reserve(static_cast<std::size_t>(source_->TotalLength()));
    const std::uint64_t count = source_->ChunkCount();
    for (std::uint64_t i = 0; i < count; ++i) {
        const ByteVector chunk = source_->ReadChunk(i);
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    return bytes;
}

std::string LazyLob::ReadText() const {
    const ByteVector bytes = ReadBytes();
    return DecodeText(ByteSpan(bytes), oneByte_);
}

LazyLobChunkRange LazyLob::ReadChunks() const { return LazyLobChunkRange(source_); }

}  // namespace sdf::domain
