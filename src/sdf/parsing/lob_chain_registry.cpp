#include "sdf/parsing/lob_chain_registry.hpp"

#include <algorithm>

#include "sdf/infrastructure/little_endian.hpp"
#include "sdf/parsing/page_layout.hpp"

namespace sdf::parsing {

using domain::ByteSpan;
using domain::ByteVector;

namespace {

constexpr std::uint64_t kWordSize = 8;

std::uint64_t ChunkCountFor(std::uint64_t length) {
    return length / lob::kChunkSize + (length % lob::kChunkSize != 0 ? 1 : 0);
}

// A page holds one chunk of one value: a list that names a page twice is
// damaged. Checking it keeps a value within what the file can hold (its
// length is at most the number of pages times 4080), so no read, and no
// buffer sized by the length, grows past the file.
bool DistinctPages(const std::vector<std::uint64_t>& pages) {
    std::vector<std::uint64_t> sorted = pages;
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

}  // namespace

ByteVector LobChainRegistry::InlineLobSource::ReadChunk(std::uint64_t /*index*/) const { return bytes_; }

ByteVector LobChainRegistry::ChainLobSource::ReadChunk(std::uint64_t index) const {
    if (index >= pages_.size()) return {};
    ByteSpan page = storage_->PageBytes(pages_[index]);
    const std::uint64_t start = index * lob::kChunkSize;
    if (start >= length_ || page.size() <= lob::kPageDataOffset) return {};
    const std::uint64_t count = std::min<std::uint64_t>(length_ - start, page.size() - lob::kPageDataOffset);
    const std::uint8_t* begin = page.data() + lob::kPageDataOffset;
    return ByteVector(begin, begin + count);
}

LobChainRegistry::LobChainRegistry(const domain::IPageStorage& storage,
                                   std::shared_ptr<const PageDirectory> directory)
    : storage_(storage), directory_(std::move(directory)) {}

std::optional<std::uint64_t> LobChainRegistry::PhysicalPageOf(std::uint32_t id) const {
    if (!directory_) return std::nullopt;
    return directory_->PhysicalPageOf(id);
}

std::vector<std::uint32_t> LobChainRegistry::ReadPackedSlots(ByteSpan data, std::uint64_t byteOffset,
                                                             std::uint64_t maxCount) {
    std::vector<std::uint32_t> ids;
    if (byteOffset >= data.size()) return ids;
    const std::uint64_t words = (data.size() - byteOffset) / kWordSize;
    ids.reserve(static_cast<std::size_t>(std::min(maxCount, words * layout::kPackedIdsPerWord)));
    for (std::uint64_t k = 0; k < maxCount; ++k) {
        const std::uint64_t word = k / layout::kPackedIdsPerWord;
        if (word >= words) break;
        const unsigned shift = static_cast<unsigned>(k % layout::kPackedIdsPerWord) * layout::kPackedIdBits;
        const auto id = static_cast<std::uint32_t>(
            (infrastructure::ReadUInt64LE(data, byteOffset + word * kWordSize) >> shift) & layout::kPackedIdMask);
        if (id == lob::kEndOfList) break;
        ids.push_back(id);
    }
    return ids;
}

std::shared_ptr<const domain::ILazyLobSource> LobChainRegistry::ResolveLob(ByteSpan payload,
                                                                           std::uint64_t totalLength) {
    if (totalLength <= lob::kMaxInlineLength) {
        return std::make_shared<InlineLobSource>(payload.subspan(0, totalLength).ToVector(), totalLength, false);
    }

    const std::uint64_t needed = ChunkCountFor(totalLength);
    std::vector<std::uint32_t> ids;
    if (needed > storage_.PageCount()) {
        // More chunks than the file has pages: no list of distinct pages can
        // describe it, so nothing is read.
    } else if (totalLength <= lob::kMaxDirectLength) {
        ids = ReadPackedSlots(payload, 0, std::min(needed, lob::kMaxDirectIds));
    } else if (needed <= lob::kMaxIndexIds) {
        // Indirect: the pointer's first id names an index page listing the
        // chunk ids. The ids are taken out of the page before anything else is
        // read, since the storage's page view does not survive the next read.
        const std::vector<std::uint32_t> first = ReadPackedSlots(payload, 0, 1);
        const std::optional<std::uint64_t> indexPage =
            first.empty() ? std::nullopt : PhysicalPageOf(first.front());
        if (indexPage) {
            ByteSpan page = storage_.PageBytes(*indexPage);
            if (page.size() > layout::kPageTypeOffset && directory_ &&
                directory_->TypeOf(page[layout::kPageTypeOffset]) == layout::kLobIndexPageType) {
                ids = ReadPackedSlots(page, lob::kPageDataOffset, needed);
            }
        }
    }
    // (A value longer than an index page can describe has no page list.)

    std::vector<std::uint64_t> pages;
    pages.reserve(ids.size());
    for (std::uint32_t id : ids) {
        std::optional<std::uint64_t> page = PhysicalPageOf(id);
        if (!page) break;
        pages.push_back(*page);
    }
    if (pages.size() == needed && DistinctPages(pages)) {
        return std::make_shared<ChainLobSource>(&storage_, std::move(pages), totalLength);
    }
    // Unresolvable page list: the payload is all the value there is.
    return std::make_shared<InlineLobSource>(payload.ToVector(), totalLength, true);
}

}  // namespace sdf::parsing
