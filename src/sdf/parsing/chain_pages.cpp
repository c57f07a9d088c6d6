/*
 * Looks up the record in one slot of a page for a chain walk, keeping copies of the pages it reads
 * in a direct-mapped table. Page p goes to entry p modulo the capacity.
 */
#include "sdf/parsing/chain_pages.hpp"

#include <algorithm>

namespace sdf::parsing {

// The capacity is clamped to the page count, and is at least 1 even when the storage has no pages.
ChainPages::ChainPages(const domain::IPageStorage& storage, std::size_t capacity)
    : storage_(storage),
      capacity_(static_cast<std::size_t>(
          std::max<std::uint64_t>(1, std::min<std::uint64_t>(capacity, storage.PageCount())))) {}

std::optional<ContinuedRowSlice> ChainPages::Find(std::uint64_t page, std::uint64_t slot) {
    if (entries_.empty()) entries_.resize(capacity_);  // a walk without chains allocates nothing
    Entry& entry = entries_[static_cast<std::size_t>(page % entries_.size())];
    // A miss replaces whatever page held this entry.
    if (entry.page != page) {
        const domain::ByteSpan bytes = storage_.PageBytes(page);
        ++reads_;
        if (bytes.size() < domain::kPageSize) {
            // A short page leaves the entry empty, so a later call reads it again.
            entry.page = ~std::uint64_t{0};
            return std::nullopt;
        }
        // The returned slice views this copy, so it stays valid until the entry is replaced.
        entry.bytes.assign(bytes.data(), bytes.data() + domain::kPageSize);
        entry.listed = PageView(domain::ByteSpan(entry.bytes)).ListedSlots();
        entry.page = page;
    }
    return PageView(domain::ByteSpan(entry.bytes)).SlotWithContinuation(slot, entry.listed);
}

}  // namespace sdf::parsing
