#include "sdf/parsing/chain_pages.hpp"

#include <algorithm>

namespace sdf::parsing {

ChainPages::ChainPages(const domain::IPageStorage& storage, std::size_t capacity) : storage_(storage) {
    const std::uint64_t pages = storage.PageCount();
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(capacity, 1), pages));
    entries_.resize(std::max<std::size_t>(size, 1));
}

std::optional<ContinuedRowSlice> ChainPages::Find(std::uint64_t page, std::uint64_t slot) {
    Entry& entry = entries_[static_cast<std::size_t>(page % entries_.size())];
    if (entry.page != page) {
        const domain::ByteSpan bytes = storage_.PageBytes(page);
        ++reads_;
        if (bytes.size() < domain::kPageSize) {
            entry.page = ~std::uint64_t{0};
            return std::nullopt;
        }
        entry.bytes.assign(bytes.data(), bytes.data() + domain::kPageSize);
        entry.listed = PageView(domain::ByteSpan(entry.bytes)).ListedSlots();
        entry.page = page;
    }
    return PageView(domain::ByteSpan(entry.bytes)).SlotWithContinuation(slot, entry.listed);
}

}  // namespace sdf::parsing
