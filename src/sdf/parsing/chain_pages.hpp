#pragma once

// Pages that continuation chains lead to, kept for the length of one walk.
//
// A hop of a chain names one slot of some page. Reading that page and listing
// all of its slots on every hop costs a page read (with its decryption, in an
// encrypted file) and a walk over up to 1024 slot entries, and a file whose
// chains keep coming back to the same pages (a loop, or every row of a page
// chaining through the same few pages) would pay that on each of its up to 64
// hops per row. A walk therefore keeps a copy of the pages it hops to, with
// the set of slots each page lists, and reads only the one slot entry a hop
// names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/parsing/page_view.hpp"

namespace sdf::parsing {

class ChainPages {
public:
    // Copies kept at most: 4 MiB. A chain visits at most 65 pages, so its own
    // loops always hit; pages shared by many rows' chains hit while they fit.
    static constexpr std::size_t kMaxPages = 1024;

    // Keeps up to min(capacity, storage.PageCount()) pages, at least one.
    explicit ChainPages(const domain::IPageStorage& storage, std::size_t capacity = kMaxPages);

    // The record in slot `slot` of page `page` exactly as the page's slot walk
    // (PageView::RowsWithContinuation) lists it, or nothing when the walk does
    // not list that slot. `page` must lie below the storage's page count. The
    // slice views a kept copy of the page: valid until the next call.
    std::optional<ContinuedRowSlice> Find(std::uint64_t page, std::uint64_t slot);

    // Pages read from the storage so far.
    std::uint64_t PageReads() const { return reads_; }

private:
    struct Entry {
        std::uint64_t page = ~std::uint64_t{0};
        domain::ByteVector bytes;   // allocated on first use
        PageView::SlotSet listed;   // the slots the page's walk lists
    };

    const domain::IPageStorage& storage_;
    std::size_t capacity_;
    std::vector<Entry> entries_;  // made on first use; page p is kept in entries_[p % capacity_]
    std::uint64_t reads_ = 0;
};

}  // namespace sdf::parsing
