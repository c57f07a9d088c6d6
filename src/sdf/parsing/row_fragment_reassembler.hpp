#pragma once

// Finding a table's rows on its data pages and joining rows stored in
// fragments.
//
// A row that does not fit in one record is a chain of records: the first one
// has the row-start flag in its slot entry, and each record's 4-byte
// continuation link (page_layout.hpp) names the page and slot of the next.
// Links are resolved through the page directory: in files with a page map the
// link names a logical page id, otherwise a physical page + 1022. A chain is
// followed for at most 64 hops; a link to a slot the page does not list, to a
// page past the end of the file or to an id the map does not know ends the
// chain, and the row keeps the fragments joined so far.
//
// Rows come out page by page in the order of the table's page list, and on a
// page in slot order; only records with the row-start flag begin a row.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/parsing/chain_walker.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/page_view.hpp"

namespace sdf::parsing {

// Where a row's first fragment lies: a position in the table's page list and
// a position in that page's slice list (not a page or slot number).
struct RowCursor {
    std::uint64_t pageListIndex = 0;
    std::uint64_t sliceIndex = 0;

    bool operator==(const RowCursor& other) const {
        return pageListIndex == other.pageListIndex && sliceIndex == other.sliceIndex;
    }
    bool operator!=(const RowCursor& other) const { return !(*this == other); }
};

struct AssembledRow {
    RowCursor cursor;
    domain::ByteVector rowBytes;
};

class IRowFragmentReassembler {
public:
    virtual ~IRowFragmentReassembler() = default;
    // The first row whose first fragment lies at the cursor or after it.
    virtual std::optional<AssembledRow> FindFirst(const domain::IPageStorage& storage,
                                                  const std::vector<std::uint64_t>& pages,
                                                  RowCursor cursor) const = 0;
    // The first row whose first fragment lies after the cursor.
    virtual std::optional<AssembledRow> FindNext(const domain::IPageStorage& storage,
                                                 const std::vector<std::uint64_t>& pages,
                                                 RowCursor cursor) const = 0;
};

class RowFragmentReassembler final : public IRowFragmentReassembler {
public:
    // The directory resolves continuation links.
    explicit RowFragmentReassembler(std::shared_ptr<const PageDirectory> directory);

    std::optional<AssembledRow> FindFirst(const domain::IPageStorage& storage,
                                          const std::vector<std::uint64_t>& pages,
                                          RowCursor cursor) const override;
    std::optional<AssembledRow> FindNext(const domain::IPageStorage& storage,
                                         const std::vector<std::uint64_t>& pages,
                                         RowCursor cursor) const override;

    // Stateless scan step: reads the cursor's page on every call. TableScan
    // gives the same rows reading each page once.
    std::optional<AssembledRow> FindAtOrAfter(const domain::IPageStorage& storage,
                                              const std::vector<std::uint64_t>& pages, RowCursor cursor) const;

    // The bytes of the chain starting at slices[sliceIndex] (slices listed
    // from one page, still valid in the storage's page buffer).
    domain::ByteVector AssembleRowBytes(const domain::IPageStorage& storage, std::uint64_t sliceIndex,
                                        const std::vector<ContinuedRowSlice>& slices) const;

    const std::shared_ptr<const PageDirectory>& Directory() const { return directory_; }

private:
    std::shared_ptr<const PageDirectory> directory_;
};

// A scan over one table that reads and lists each data page once: it keeps a
// copy of the current page and its slice list, and yields the rows in exactly
// the order of FindFirst / FindNext. Continuation pages are read as the chains
// need them and kept for the rest of the walk (ChainPages); a continuation on
// the current page is taken from its copy.
//
// Work is bounded by the file's size: in a well-formed file every record
// belongs to one row, so the continuation fragments of all rows of a table
// together hold fewer bytes than the file. A walk appends continuation bytes
// up to the file's size in total; past that, chains are fed by loops or by
// records shared between rows, and a row keeps the fragments joined before
// the fragment that would exceed the budget. Rows keep their place and count.
// (The stateless FindFirst / FindNext keep no state between rows and have no
// such budget; they join every chain in full.)
//
// The storage, the directory and the page list must outlive the scan.
class TableScan {
public:
    // With `damage`, the records the page walk skips as malformed and the
    // chains that break off are reported there, with their page and slot.
    TableScan(const domain::IPageStorage& storage, const PageDirectory& directory,
              const std::vector<std::uint64_t>& pages, RowCursor start = {},
              domain::IDamageSink* damage = nullptr);

    // The slices point into the page copy's heap buffer: moving keeps it,
    // copying would not.
    TableScan(const TableScan&) = delete;
    TableScan& operator=(const TableScan&) = delete;
    TableScan(TableScan&&) = default;

    // Moves to the next row (the first one at or after the start cursor on the
    // first call). False when the table has no further row.
    bool Next();

    // The current row; valid until the next call of Next.
    const RowCursor& Cursor() const { return cursor_; }
    domain::ByteSpan RowBytes() const { return rowView_; }
    // Physical page and slot of the current row's first fragment.
    std::uint64_t Page() const { return pages_[cursor_.pageListIndex]; }
    std::uint64_t Slot() const { return slices_[cursor_.sliceIndex].slot; }

private:
    void LoadPage(std::uint64_t pageNumber);

    const domain::IPageStorage& storage_;
    const std::vector<std::uint64_t>& pages_;
    domain::IDamageSink* damage_;

    std::uint64_t pageIndex_;        // position in pages_ being scanned
    std::uint64_t nextSlice_;        // next slice position to examine there
    bool pageReady_ = false;         // page_ and slices_ hold pages_[pageIndex_]
    std::optional<std::uint64_t> heldPage_;  // physical number of the page in page_
    domain::ByteVector page_;  // copy of the page; slices_ point into it
    std::vector<ContinuedRowSlice> slices_;     // of page_
    ChainWalker chain_;                         // with the walk's budget: the file's size
    domain::ByteVector row_;   // a row joined from fragments
    domain::ByteSpan rowView_;  // the current row: in the page copy, or row_
    RowCursor cursor_;
};

}  // namespace sdf::parsing
