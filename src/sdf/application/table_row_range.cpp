#include "sdf/application/table_row_range.hpp"

#include <utility>

namespace sdf::application {

using parsing::RowCursor;

TableRowRange::Iterator::Iterator(const domain::IPageStorage* storage, const domain::TableDef* table,
                                  parsing::IRowDecoder* rowDecoder,
                                  const parsing::IRowFragmentReassembler* fragmentReassembler,
                                  const parsing::PageDirectory* directory, bool isEnd)
    : storage_(storage),
      table_(table),
      rowDecoder_(rowDecoder),
      fragmentReassembler_(fragmentReassembler),
      directory_(directory) {
    if (!isEnd) LoadCurrentRow();
}

TableRowRange::Iterator::Iterator(const Iterator& other)
    : storage_(other.storage_),
      table_(other.table_),
      rowDecoder_(other.rowDecoder_),
      fragmentReassembler_(other.fragmentReassembler_),
      directory_(other.directory_),
      cursor_(other.cursor_),
      currentRow_(other.currentRow_) {}

TableRowRange::Iterator& TableRowRange::Iterator::operator=(const Iterator& other) {
    if (this != &other) {
        storage_ = other.storage_;
        table_ = other.table_;
        rowDecoder_ = other.rowDecoder_;
        fragmentReassembler_ = other.fragmentReassembler_;
        directory_ = other.directory_;
        cursor_ = other.cursor_;
        currentRow_ = other.currentRow_;
        spareFilled_ = false;  // the spare row may hold another table's names
        scan_.reset();
    }
    return *this;
}

TableRowRange::Iterator& TableRowRange::Iterator::operator++() {
    LoadCurrentRow();
    return *this;
}

TableRowRange::Iterator TableRowRange::Iterator::operator++(int) {
    Iterator previous(*this);
    LoadCurrentRow();
    return previous;
}

bool TableRowRange::Iterator::operator==(const Iterator& other) const {
    if (!currentRow_ || !other.currentRow_) return !currentRow_ && !other.currentRow_;
    return cursor_ == other.cursor_;
}

bool TableRowRange::Iterator::FindRow(RowCursor& cursor, domain::ByteVector& scratch, domain::ByteSpan& bytes) {
    const auto& pages = table_->DataPageNumbers();
    if (directory_ != nullptr) {
        if (!scan_) {
            // A new walk, or a copy resuming after its cursor's row.
            RowCursor start = cursor_ ? RowCursor{cursor_->pageListIndex, cursor_->sliceIndex + 1} : RowCursor{};
            scan_ = std::make_unique<parsing::TableScan>(*storage_, *directory_, pages, start);
        }
        if (!scan_->Next()) return false;
        cursor = scan_->Cursor();
        bytes = scan_->RowBytes();
        return true;
    }
    std::optional<parsing::AssembledRow> found = cursor_ ? fragmentReassembler_->FindNext(*storage_, pages, *cursor_)
                                                         : fragmentReassembler_->FindFirst(*storage_, pages, RowCursor{});
    if (!found) return false;
    cursor = found->cursor;
    scratch = std::move(found->rowBytes);
    bytes = domain::ByteSpan(scratch);
    return true;
}

void TableRowRange::Iterator::LoadCurrentRow() {
    RowCursor cursor;
    domain::ByteVector scratch;
    domain::ByteSpan bytes;
    if (!FindRow(cursor, scratch, bytes)) {
        cursor_.reset();
        currentRow_.reset();
        scan_.reset();
        return;
    }
    cursor_ = cursor;
    if (!currentRow_) {
        currentRow_ = rowDecoder_->Decode(*table_, bytes);
        return;
    }
    // Decoded into the spare row, whose pairs and names are reused, then
    // swapped in: a decode that throws leaves the current row as it was.
    rowDecoder_->DecodeInto(*table_, bytes, spareRow_, spareFilled_);
    std::swap(*currentRow_, spareRow_);
    spareFilled_ = true;  // the row just swapped out came from this table
}

std::uint64_t TableRowRange::CountRows() const {
    const auto& pages = table_->DataPageNumbers();
    std::uint64_t count = 0;
    if (directory_ != nullptr) {
        parsing::TableScan scan(*storage_, *directory_, pages);
        while (scan.Next()) ++count;
        return count;
    }
    for (auto found = fragmentReassembler_->FindFirst(*storage_, pages, RowCursor{}); found;
         found = fragmentReassembler_->FindNext(*storage_, pages, found->cursor)) {
        ++count;
    }
    return count;
}

}  // namespace sdf::application
