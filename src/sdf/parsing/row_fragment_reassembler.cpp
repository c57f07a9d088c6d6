/*
 * Finds a table's rows on its data pages, in page-list order and then slot order, and joins rows
 * stored in fragments by following continuation links. The stateless path (FindFirst, FindNext,
 * FindAtOrAfter) rereads the cursor's page on every call and joins each chain without a byte
 * budget. TableScan keeps one page copy and its slice list, moving pageIndex_ and nextSlice_
 * forward so that each page is read once. Both paths skip pages shorter than kPageSize and start a
 * row only at a slice with the row-start flag.
 */
#include "sdf/parsing/row_fragment_reassembler.hpp"

#include <algorithm>

namespace sdf::parsing {

using domain::ByteSpan;
using domain::ByteVector;
using domain::IPageStorage;

// ---- Stateless scan -----------------------------------------------------------------

RowFragmentReassembler::RowFragmentReassembler(std::shared_ptr<const PageDirectory> directory)
    : directory_(std::move(directory)) {}

std::optional<AssembledRow> RowFragmentReassembler::FindFirst(const IPageStorage& storage,
                                                              const std::vector<std::uint64_t>& pages,
                                                              RowCursor cursor) const {
    return FindAtOrAfter(storage, pages, cursor);
}

std::optional<AssembledRow> RowFragmentReassembler::FindNext(const IPageStorage& storage,
                                                             const std::vector<std::uint64_t>& pages,
                                                             RowCursor cursor) const {
    // One slice past the cursor; when that is past the page's last slice, the inner loop of
    // FindAtOrAfter does nothing and the scan goes on at slice 0 of the next page.
    return FindAtOrAfter(storage, pages, RowCursor{cursor.pageListIndex, cursor.sliceIndex + 1});
}

std::optional<AssembledRow> RowFragmentReassembler::FindAtOrAfter(const IPageStorage& storage,
                                                                  const std::vector<std::uint64_t>& pages,
                                                                  RowCursor cursor) const {
    std::uint64_t first = cursor.sliceIndex;
    // Only the cursor's own page starts at its slice index; the loop step resets `first` to 0 for
    // every later page.
    for (std::uint64_t p = cursor.pageListIndex; p < pages.size(); ++p, first = 0) {
        const ByteSpan bytes = storage.PageBytes(pages[p]);
        // A partial page holds no records here; it is skipped, not reported as a failure.
        if (bytes.size() < domain::kPageSize) continue;
        const std::vector<ContinuedRowSlice> slices = PageView(bytes).RowsWithContinuation();
        for (std::uint64_t s = first; s < slices.size(); ++s) {
            if (slices[s].isRowStart) return AssembledRow{RowCursor{p, s}, AssembleRowBytes(storage, s, slices)};
        }
    }
    return std::nullopt;
}

ByteVector RowFragmentReassembler::AssembleRowBytes(const IPageStorage& storage, std::uint64_t sliceIndex,
                                                    const std::vector<ContinuedRowSlice>& slices) const {
    ByteVector out;
    if (sliceIndex >= slices.size()) return out;
    const ContinuedRowSlice& first = slices[sliceIndex];
    out.assign(first.bytes.begin(), first.bytes.end());
    if (!first.hasContinuation) return out;
    // The slices view the storage's buffer, which the chain's reads replace;
    // the first fragment is copied and its link is in `start`, a copy.
    const ContinuedRowSlice start = first;
    // No byte budget, unlike TableScan's walker, whose budget is the file's size.
    ChainWalker chain(storage, *directory_, ChainWalker::kUnlimited, ChainWalker::kMaxHops + 1);
    chain.Join(start, out);
    return out;
}

// ---- Page-once scan ---------------------------------------------------------------

TableScan::TableScan(const IPageStorage& storage, const PageDirectory& directory,
                     const std::vector<std::uint64_t>& pages, RowCursor start, domain::IDamageSink* damage)
    : storage_(storage),
      pages_(pages),
      damage_(damage),
      pageIndex_(start.pageListIndex),
      nextSlice_(start.sliceIndex),
      chain_(storage, directory, storage.PageCount() * domain::kPageSize) {}

void TableScan::LoadPage(std::uint64_t pageNumber) {
    // The same physical page is already copied and listed, so the page is not read or parsed
    // again.
    if (heldPage_ == pageNumber) return;
    heldPage_.reset();
    const ByteSpan bytes = storage_.PageBytes(pageNumber);
    if (bytes.size() < domain::kPageSize) {
        slices_.clear();  // not a whole page: no records, as in FindAtOrAfter
    } else {
        // The page is copied because later reads, such as those made for continuation chains, can
        // replace the storage's buffer, and slices_ must stay valid until the page changes.
        page_.assign(bytes.data(), bytes.data() + domain::kPageSize);
        if (damage_ == nullptr) {
            PageView(ByteSpan(page_)).RowsWithContinuation(slices_);
        } else {
            PageView::SlotSet malformed;
            PageView(ByteSpan(page_)).RowsWithContinuation(slices_, &malformed);
            // With a sink, the records the listing skipped as malformed are reported against this
            // page.
            ReportSkippedRecords(*damage_, malformed, pageNumber, "record");
        }
    }
    heldPage_ = pageNumber;
}

bool TableScan::Next() {
    while (pageIndex_ < pages_.size()) {
        // False on the first call and after each move to the next page-list position.
        if (!pageReady_) {
            LoadPage(pages_[pageIndex_]);
            pageReady_ = true;
        }
        for (std::uint64_t s = nextSlice_; s < slices_.size(); ++s) {
            if (!slices_[s].isRowStart) continue;
            cursor_ = RowCursor{pageIndex_, s};
            // Set before returning, so the next call resumes after this row.
            nextSlice_ = s + 1;
            if (!slices_[s].hasContinuation) {
                // A row in one piece is read where it lies in the page copy.
                rowView_ = slices_[s].bytes;
                return true;
            }
            row_.assign(slices_[s].bytes.begin(), slices_[s].bytes.end());
            // HeldPage lets the chain take a continuation on the current page from the copy. A
            // chain that breaks off is reported at the first fragment's page and slot.
            const HeldPage held{*heldPage_, &slices_};
            ReportChainEnd(damage_, chain_.Join(slices_[s], row_, &held), *heldPage_, slices_[s].slot, "row");
            rowView_ = domain::ByteSpan(row_);
            return true;
        }
        ++pageIndex_;
        nextSlice_ = 0;
        pageReady_ = false;
    }
    // At the end no row remains, and RowBytes gives an empty view.
    row_.clear();
    rowView_ = domain::ByteSpan();
    return false;
}

}  // namespace sdf::parsing
