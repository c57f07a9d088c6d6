/*
 * Walks a table's rows lazily. Each step asks a TableScan for the next row's bytes; the scan is
 * made on the first step, or after a copy. The row decoder decodes those bytes into the current
 * row or into a spare one, and when the walk runs out, the rows read are compared with the count
 * the table page stores. Damage found along the way goes to a heap-held WalkDamage, which tallies
 * it and forwards it, with table, row, page and slot filled in, to an optional sink.
 */
#include "sdf/application/table_row_range.hpp"

#include <string>
#include <utility>

#include "sdf/parsing/table_page.hpp"

namespace sdf::application {

using parsing::RowCursor;

TableRowRange::Iterator::Iterator(const domain::IPageStorage* storage, const domain::TableDef* table,
                                  parsing::IRowDecoder* rowDecoder, const parsing::PageDirectory* directory,
                                  bool isEnd, domain::IDamageSink* damage)
    : storage_(storage), table_(table), rowDecoder_(rowDecoder), directory_(directory) {
    if (isEnd) return;  // an end iterator walks nothing and allocates nothing
    walk_ = std::make_unique<WalkDamage>();
    walk_->target = damage;
    walk_->table = table;
    // Reads the first row here, so begin() already holds the first row, or, on a table with no
    // rows, holds none and compares equal to end().
    LoadCurrentRow();
}

const domain::DamageTally& TableRowRange::Iterator::Damage() const {
    // End iterators have no walk_, so they answer with an empty tally instead of dereferencing
    // null.
    static const domain::DamageTally kNothing;
    return walk_ ? walk_->tally : kNothing;
}

// Only places the event leaves at kNoPlace are filled in, so a location the scan or decoder
// already gave is kept; the tally counts every event even when there is no target.
void TableRowRange::Iterator::WalkDamage::Report(const domain::DamageEvent& event) {
    tally.Report(event);
    if (target == nullptr) return;
    domain::DamageEvent located = event;
    if (located.table.empty() && table != nullptr) located.table = table->Name();
    // A skipped record belongs to no row read.
    if (located.row == domain::kNoPlace && event.kind != domain::DamageKind::SkippedRecord) located.row = row;
    if (located.page == domain::kNoPlace) located.page = page;
    if (located.slot == domain::kNoPlace) located.slot = slot;
    target->Report(located);
}

// The scan is not copied: the copy builds its own on its next step, starting after cursor_ (see
// FindRow). The WalkDamage is copied, so the copy's tally starts from the same counts.
TableRowRange::Iterator::Iterator(const Iterator& other)
    : storage_(other.storage_),
      table_(other.table_),
      rowDecoder_(other.rowDecoder_),
      directory_(other.directory_),
      cursor_(other.cursor_),
      currentRow_(other.currentRow_),
      walk_(other.walk_ ? std::make_unique<WalkDamage>(*other.walk_) : nullptr),
      rowsRead_(other.rowsRead_),
      storedCount_(other.storedCount_) {}

TableRowRange::Iterator& TableRowRange::Iterator::operator=(const Iterator& other) {
    if (this != &other) {
        storage_ = other.storage_;
        table_ = other.table_;
        rowDecoder_ = other.rowDecoder_;
        directory_ = other.directory_;
        cursor_ = other.cursor_;
        currentRow_ = other.currentRow_;
        walk_ = other.walk_ ? std::make_unique<WalkDamage>(*other.walk_) : nullptr;
        rowsRead_ = other.rowsRead_;
        storedCount_ = other.storedCount_;
        spareFilled_ = false;  // the spare row may hold another table's names
        // With no scan, this iterator's next step resumes after the copied cursor rather than from
        // its own old position.
        scan_.reset();
    }
    return *this;
}

TableRowRange::Iterator& TableRowRange::Iterator::operator++() {
    LoadCurrentRow();
    return *this;
}

TableRowRange::Iterator TableRowRange::Iterator::operator++(int) {
    // The copy is taken before stepping, so it returns the old row and cursor; it builds a scan
    // only if it is itself stepped.
    Iterator previous(*this);
    LoadCurrentRow();
    return previous;
}

bool TableRowRange::Iterator::operator==(const Iterator& other) const {
    // Rowless iterators, whether made by end() or finished walks, equal each other and no iterator
    // that holds a row.
    if (!currentRow_ || !other.currentRow_) return !currentRow_ && !other.currentRow_;
    return cursor_ == other.cursor_;
}

bool TableRowRange::Iterator::FindRow(RowCursor& cursor, domain::ByteSpan& bytes) {
    // An end iterator that is stepped gets a walk with no sink here, so its damage is tallied but
    // not forwarded.
    if (!walk_) {
        walk_ = std::make_unique<WalkDamage>();
        walk_->table = table_;
    }
    if (!scan_) {
        // A new walk, or a copy resuming after its cursor's row.
        const RowCursor start = cursor_ ? RowCursor{cursor_->pageListIndex, cursor_->sliceIndex + 1} : RowCursor{};
        // A cursor of {3, 5}, for instance, resumes the scan at {3, 6}. The scan reports into
        // walk_, which is why walk_ must stay at one address.
        scan_ = std::make_unique<parsing::TableScan>(*storage_, *directory_, table_->DataPageNumbers(), start,
                                                     walk_.get());
    }
    // Records skipped on the way belong to no row; a broken chain names
    // its row's page and slot itself.
    walk_->row = rowsRead_;
    walk_->page = walk_->slot = domain::kNoPlace;
    if (!scan_->Next()) return false;
    cursor = scan_->Cursor();
    bytes = scan_->RowBytes();
    walk_->page = scan_->Page();
    walk_->slot = scan_->Slot();
    return true;
}

void TableRowRange::Iterator::LoadCurrentRow() {
    RowCursor cursor;
    domain::ByteSpan bytes;
    if (!FindRow(cursor, bytes)) {
        const bool walked = scan_ != nullptr;
        cursor_.reset();
        currentRow_.reset();
        scan_.reset();
        // The stored count is checked only when the walk runs out, so a walk the caller stops
        // early reports no row-count mismatch.
        if (walked) CompareStoredCount();
        return;
    }
    cursor_ = cursor;
    // The first row decodes into a fresh Row; false tells the decoder the target holds nothing
    // from this table to reuse.
    if (!currentRow_) {
        currentRow_.emplace();
        rowDecoder_->DecodeInto(*table_, bytes, *currentRow_, false, walk_.get());
        // The count rises only after the decode returns, so a decode that throws leaves rowsRead_
        // unchanged.
        ++rowsRead_;
        return;
    }
    // Decoded into the spare row, whose pairs and names are reused, then
    // swapped in: a decode that throws leaves the current row as it was.
    rowDecoder_->DecodeInto(*table_, bytes, spareRow_, spareFilled_, walk_.get());
    std::swap(*currentRow_, spareRow_);
    spareFilled_ = true;  // the row just swapped out came from this table
    ++rowsRead_;
}

void TableRowRange::Iterator::CompareStoredCount() {
    const std::optional<parsing::TablePage> page = parsing::ReadTablePage(*storage_, *directory_, table_->TablePageId());
    const std::optional<std::uint32_t> stored =
        page ? std::optional<std::uint32_t>(page->rowCount) : std::nullopt;
    // Kept even when it matches, so StoredRowCount is set after a walk that ran out on a table
    // whose page could be read.
    storedCount_ = stored;
    if (!stored || *stored == rowsRead_) return;
    domain::DamageEvent event;
    event.kind = domain::DamageKind::RowCount;
    event.row = event.page = event.slot = domain::kNoPlace;
    // With 7 rows read against a stored 10, the message is "7 of 10 rows readable"; with 12 read
    // against 10, it is "12 rows read, but the table page counts 10".
    event.message = (*stored > rowsRead_ ? std::to_string(rowsRead_) + " of " + std::to_string(*stored) +
                                               " rows readable"
                                         : std::to_string(rowsRead_) + " rows read, but the table page counts " +
                                               std::to_string(*stored));
    // Clearing the places makes Report leave row, page and slot at kNoPlace: the mismatch concerns
    // the whole table, not one row.
    walk_->row = walk_->page = walk_->slot = domain::kNoPlace;
    walk_->Report(event);
}

// Runs its own scan from the first row with no damage sink and no decoding, so nothing is reported
// and no iterator state is touched.
std::uint64_t TableRowRange::CountRows() const {
    parsing::TableScan scan(*storage_, *directory_, table_->DataPageNumbers());
    std::uint64_t count = 0;
    while (scan.Next()) ++count;
    return count;
}

}  // namespace sdf::application
