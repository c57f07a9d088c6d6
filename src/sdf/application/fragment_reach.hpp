#pragma once

// Row fragments that no row's chain reaches.
//
// A row stored in fragments begins at a record whose slot entry has the
// row-start flag; every other record of a table's data pages is a fragment
// that some row's chain reaches through the continuation links
// (page_layout.hpp). A walk reads rows from their starts only, so when a link
// is damaged into one that ends the chain (any value below the continuation
// range, or a link to another slot), the row simply comes out shorter and the
// fragments after the damaged link are read by nothing. Counting the rows does
// not show it: the row is still there. A sound file has no such fragment: the
// slots of a row that is deleted or rewritten are freed, so every record a
// table's pages list belongs to a row that reads it.
//
// FragmentReach stands between a table walk and the storage it reads pages
// from. It lists each page the walk reads (its data pages and the pages its
// chains hop to) the first time it passes by, keeping per page only the
// listed slots, their row-start flags and their links, and afterwards follows
// every row's links from its start, as the walk's chain walker does, to find
// the fragments on the table's data pages that no row reaches. It reads no
// page itself: it looks at the bytes of the reads the walk makes anyway.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/page_view.hpp"

namespace sdf::application {

class FragmentReach final : public domain::IPageStorage {
public:
    // `tablePages` are the table's data pages: the walk starts rows on them,
    // and only fragments on them are judged. Everything given must outlive
    // this object.
    FragmentReach(const domain::IPageStorage& storage, const parsing::PageDirectory& directory,
                  const std::vector<std::uint64_t>& tablePages);

    std::uint64_t PageCount() const override { return storage_.PageCount(); }
    domain::ByteSpan PageBytes(std::uint64_t pageIndex) const override;
    std::uint64_t TrailingBytes() const override { return storage_.TrailingBytes(); }

    // Reports, once the walk is done, each page of the table holding
    // fragments that no row's chain reaches: one broken_chain event per page
    // at the first such slot, naming the slots.
    void Report(domain::IDamageSink& sink, const std::string& table) const;

private:
    // One page as its slot walk lists it.
    struct ListedPage {
        parsing::PageView::SlotSet listed;
        parsing::PageView::SlotSet rowStart;
        std::vector<std::pair<std::uint16_t, std::uint32_t>> links;  // (slot, link) of records that continue, by slot
    };

    void Note(std::uint64_t page, domain::ByteSpan bytes) const;
    // The link of `slot` on `page` when it continues, else 0.
    static std::uint32_t LinkOf(const ListedPage& page, std::uint64_t slot);

    const domain::IPageStorage& storage_;
    const parsing::PageDirectory& directory_;
    const std::vector<std::uint64_t>& tablePages_;
    using ListedPages = std::unordered_map<std::uint64_t, ListedPage>;
    mutable ListedPages pages_;  // by physical page number
    mutable std::vector<parsing::ContinuedRowSlice> slices_;  // reused for each page listed
};

}  // namespace sdf::application
