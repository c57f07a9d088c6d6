#pragma once

// A lazy range over the rows of one table: each step finds the next row on
// the table's data pages, joins its fragments and decodes it, so only one
// decoded row is held at a time.

#include <cstdint>
#include <memory>
#include <optional>

#include "sdf/domain/column_types.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/domain/values.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/row_decoder.hpp"
#include "sdf/parsing/row_fragment_reassembler.hpp"

namespace sdf::application {

// Every pointer is borrowed from the database the range came from, which
// must outlive the range and its iterators.
//
// With a page directory the rows are found by a TableScan, which reads and
// lists each data page once per walk; without one, by the reassembler's
// FindFirst / FindNext, which read the cursor's page again for every row.
// Both give the same rows in the same order.
class TableRowRange {
public:
    class Iterator {
    public:
        Iterator() = default;
        Iterator(const domain::IPageStorage* storage, const domain::TableDef* table, parsing::IRowDecoder* rowDecoder,
                 const parsing::IRowFragmentReassembler* fragmentReassembler, const parsing::PageDirectory* directory,
                 bool isEnd);

        // A copy holds the same row and cursor; its own scan resumes from
        // the cursor when it is stepped.
        Iterator(const Iterator& other);
        Iterator& operator=(const Iterator& other);
        Iterator(Iterator&&) noexcept = default;
        Iterator& operator=(Iterator&&) noexcept = default;
        ~Iterator() = default;

        const domain::Row& operator*() const { return *currentRow_; }
        const domain::Row* operator->() const { return &*currentRow_; }
        Iterator& operator++();
        Iterator operator++(int);

        // Two iterators without a row are equal; two with a row are equal
        // when their cursors are.
        bool operator==(const Iterator& other) const;
        bool operator!=(const Iterator& other) const { return !(*this == other); }

        const std::optional<parsing::RowCursor>& Cursor() const { return cursor_; }

    private:
        void LoadCurrentRow();
        // The next row's cursor and bytes, or false at the end of the table.
        bool FindRow(parsing::RowCursor& cursor, domain::ByteVector& scratch, domain::ByteSpan& bytes);

        const domain::IPageStorage* storage_ = nullptr;
        const domain::TableDef* table_ = nullptr;
        parsing::IRowDecoder* rowDecoder_ = nullptr;
        const parsing::IRowFragmentReassembler* fragmentReassembler_ = nullptr;
        const parsing::PageDirectory* directory_ = nullptr;
        std::optional<parsing::RowCursor> cursor_;
        std::optional<domain::Row> currentRow_;
        domain::Row spareRow_;  // storage for decoding the next row; not a row of the walk
        bool spareFilled_ = false;  // spareRow_ was decoded from table_ by rowDecoder_
        std::unique_ptr<parsing::TableScan> scan_;  // lazily made; never copied
    };

    TableRowRange(const domain::IPageStorage* storage, const domain::TableDef* table,
                  parsing::IRowDecoder* rowDecoder, const parsing::IRowFragmentReassembler* fragmentReassembler,
                  const parsing::PageDirectory* directory = nullptr)
        : storage_(storage),
          table_(table),
          rowDecoder_(rowDecoder),
          fragmentReassembler_(fragmentReassembler),
          directory_(directory) {}

    // A fresh walk from the first row, which it reads.
    Iterator begin() const {
        return Iterator(storage_, table_, rowDecoder_, fragmentReassembler_, directory_, false);
    }
    // Holds no row; reads nothing.
    Iterator end() const { return Iterator(storage_, table_, rowDecoder_, fragmentReassembler_, directory_, true); }

    // The number of rows, found as a walk finds them but not decoded.
    std::uint64_t CountRows() const;

    const domain::TableDef& Table() const { return *table_; }

private:
    const domain::IPageStorage* storage_;
    const domain::TableDef* table_;
    parsing::IRowDecoder* rowDecoder_;
    const parsing::IRowFragmentReassembler* fragmentReassembler_;
    const parsing::PageDirectory* directory_;
};

}  // namespace sdf::application
