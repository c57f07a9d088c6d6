#include "sdf/parsing/row_fragment_reassembler.hpp"

#include <algorithm>
#include <string>

namespace sdf::parsing {

using domain::ByteSpan;
using domain::ByteVector;
using domain::IPageStorage;

namespace {

constexpr int kMaxHops = 64;

// A page already listed in memory, consulted before the chain's own pages.
struct HeldPage {
    std::uint64_t number;
    const std::vector<ContinuedRowSlice>* slices;
};

// The page a continuation link names, or nothing when the chain is broken
// there: an id the page map does not know, or a page past the end of the file.
std::optional<std::uint64_t> LinkTarget(const PageDirectory* directory, const IPageStorage& storage,
                                        const ContinuedRowSlice& slice) {
    std::optional<std::uint64_t> page = directory ? directory->ResolveLink(slice.link)
                                                  : std::optional<std::uint64_t>(slice.nextPage);
    if (!page || *page >= storage.PageCount()) return std::nullopt;
    return page;
}

// Slices are listed in ascending slot order, each slot at most once.
const ContinuedRowSlice* FindSlot(const std::vector<ContinuedRowSlice>& slices, std::uint64_t slot) {
    auto it = std::lower_bound(slices.begin(), slices.end(), slot,
                               [](const ContinuedRowSlice& s, std::uint64_t value) { return s.slot < value; });
    return it != slices.end() && it->slot == slot ? &*it : nullptr;
}

void Append(ByteVector& out, ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// How a chain walk ended.
enum class ChainEnd {
    Complete,        // the last fragment has no continuation
    UnknownPage,     // a link names an id the page map does not know, or a page past the file
    MissingSlot,     // a link names a slot its page does not list
    TooLong,         // the hop limit was reached with links still to follow
    OverBudget,      // the walk's byte budget is spent: loops or records shared between rows
};

const char* Describe(ChainEnd end) {
    switch (end) {
        case ChainEnd::UnknownPage: return "continues on a page that is not in the file";
        case ChainEnd::MissingSlot: return "continues in a slot that holds no record";
        case ChainEnd::TooLong: return "continues past the chain limit of 64 fragments";
        case ChainEnd::OverBudget: return "continues through records already read (a loop or a shared record)";
        case ChainEnd::Complete: break;
    }
    return "is complete";
}

// Appends the continuation fragments that follow `current` (whose body is
// already in out), taking pages from `held` or `pages`. With a budget, a
// fragment is appended only while the budget holds its bytes, and its bytes
// are taken off the budget.
ChainEnd AppendContinuations(const IPageStorage& storage, const PageDirectory* directory, ContinuedRowSlice current,
                             ByteVector& out, ChainPages& pages, const HeldPage* held, std::uint64_t* budget) {
    for (int hop = 0; current.hasContinuation; ++hop) {
        if (hop >= kMaxHops) return ChainEnd::TooLong;
        const std::optional<std::uint64_t> page = LinkTarget(directory, storage, current);
        if (!page) return ChainEnd::UnknownPage;
        std::optional<ContinuedRowSlice> next;
        if (held && held->number == *page) {
            if (const ContinuedRowSlice* found = FindSlot(*held->slices, current.nextSlot)) next = *found;
        } else {
            next = pages.Find(*page, current.nextSlot);
        }
        if (!next) return ChainEnd::MissingSlot;
        if (budget) {
            if (next->bytes.size() > *budget) return ChainEnd::OverBudget;
            *budget -= next->bytes.size();
        }
        Append(out, next->bytes);
        current = *next;
    }
    return ChainEnd::Complete;
}

}  // namespace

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
    return FindAtOrAfter(storage, pages, RowCursor{cursor.pageListIndex, cursor.sliceIndex + 1});
}

std::optional<AssembledRow> RowFragmentReassembler::FindAtOrAfter(const IPageStorage& storage,
                                                                  const std::vector<std::uint64_t>& pages,
                                                                  RowCursor cursor) const {
    std::uint64_t first = cursor.sliceIndex;
    for (std::uint64_t p = cursor.pageListIndex; p < pages.size(); ++p, first = 0) {
        const ByteSpan bytes = storage.PageBytes(pages[p]);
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
    Append(out, first.bytes);
    if (!first.hasContinuation) return out;
    // The slices view the storage's buffer, which the chain's reads replace;
    // the first fragment is copied and its link is in `first`, a copy.
    const ContinuedRowSlice start = first;
    ChainPages pages(storage, kMaxHops + 1);
    AppendContinuations(storage, directory_.get(), start, out, pages, nullptr, nullptr);
    return out;
}

// ---- Page-once scan ---------------------------------------------------------------

TableScan::TableScan(const IPageStorage& storage, const PageDirectory& directory,
                     const std::vector<std::uint64_t>& pages, RowCursor start, domain::IDamageSink* damage)
    : storage_(storage),
      directory_(directory),
      pages_(pages),
      damage_(damage),
      pageIndex_(start.pageListIndex),
      nextSlice_(start.sliceIndex),
      chainPages_(storage),
      continuationBudget_(storage.PageCount() * domain::kPageSize) {}

void TableScan::LoadPage(std::uint64_t pageNumber) {
    if (heldPage_ == pageNumber) return;
    heldPage_.reset();
    const ByteSpan bytes = storage_.PageBytes(pageNumber);
    if (bytes.size() < domain::kPageSize) {
        slices_.clear();  // not a whole page: no records, as in FindAtOrAfter
    } else {
        page_.assign(bytes.data(), bytes.data() + domain::kPageSize);
        if (damage_ == nullptr) {
            PageView(ByteSpan(page_)).RowsWithContinuation(slices_);
        } else {
            PageView::SlotSet malformed;
            PageView(ByteSpan(page_)).RowsWithContinuation(slices_, &malformed);
            for (std::size_t j = 0; j < malformed.size(); ++j) {
                if (!malformed.test(j)) continue;
                domain::DamageEvent event;
                event.kind = domain::DamageKind::SkippedRecord;
                event.page = pageNumber;
                event.slot = j;
                event.message = "record skipped: its slot entry names bytes that cannot hold a record";
                damage_->Report(event);
            }
        }
    }
    heldPage_ = pageNumber;
}

bool TableScan::Next() {
    while (pageIndex_ < pages_.size()) {
        if (!pageReady_) {
            LoadPage(pages_[pageIndex_]);
            pageReady_ = true;
        }
        for (std::uint64_t s = nextSlice_; s < slices_.size(); ++s) {
            if (!slices_[s].isRowStart) continue;
            cursor_ = RowCursor{pageIndex_, s};
            nextSlice_ = s + 1;
            row_.assign(slices_[s].bytes.begin(), slices_[s].bytes.end());
            const HeldPage held{*heldPage_, &slices_};
            const ChainEnd end = AppendContinuations(storage_, &directory_, slices_[s], row_, chainPages_, &held,
                                                     &continuationBudget_);
            if (end != ChainEnd::Complete && damage_ != nullptr) {
                domain::DamageEvent event;
                event.kind = domain::DamageKind::BrokenChain;
                event.page = *heldPage_;
                event.slot = slices_[s].slot;
                event.message = std::string("row read in part: its chain ") + Describe(end);
                damage_->Report(event);
            }
            return true;
        }
        ++pageIndex_;
        nextSlice_ = 0;
        pageReady_ = false;
    }
    row_.clear();
    return false;
}

}  // namespace sdf::parsing
