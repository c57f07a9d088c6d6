#pragma once

// A lazy range over the rows of one table: each step finds the next row on
// the table's data pages, joins its fragments and decodes it, so only one
// decoded row is held at a time.

#include <cstdint>
#include <memory>
#include <optional>

#include "sdf/domain/column_types.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/domain/values.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/row_decoder.hpp"
#include "sdf/parsing/row_fragment_reassembler.hpp"

namespace sdf::application {

// Every pointer is borrowed from the database the range came from, which
// must outlive the range and its iterators.
//
// The rows are found by a TableScan, which reads and lists each data page
// once per walk.
//
// A walk counts what it had to skip or could read only in part (Damage()):
// records skipped as malformed, chains that break off, large values that do
// not resolve, cells that do not decode, and, once the walk reaches the end
// of a table whose page stores its row count, a count that differs from the
// rows read. With a sink, each of these is also reported there, with the
// table, row, page and slot it concerns.
class TableRowRange {
public:
    class Iterator {
    public:
        Iterator() = default;
        Iterator(const domain::IPageStorage* storage, const domain::TableDef* table, parsing::IRowDecoder* rowDecoder,
                 const parsing::PageDirectory* directory, bool isEnd, domain::IDamageSink* damage = nullptr);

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

        // What this walk skipped so far, by kind.
        const domain::DamageTally& Damage() const;
        // Rows this walk has read so far, the current one included.
        std::uint64_t RowsRead() const { return rowsRead_; }
        // Once the walk has ended: the row count the table's page stores,
        // when the file has one.
        const std::optional<std::uint32_t>& StoredRowCount() const { return storedCount_; }

    private:
        // Counts every event and passes it on, located, to the walk's sink.
        struct WalkDamage final : domain::IDamageSink {
            domain::DamageTally tally;
            domain::IDamageSink* target = nullptr;
            const domain::TableDef* table = nullptr;
            std::uint64_t row = domain::kNoPlace, page = domain::kNoPlace, slot = domain::kNoPlace;
            void Report(const domain::DamageEvent& event) override;
        };

        void LoadCurrentRow();
        // At the end of the walk: the stored row count against the rows read.
        void CompareStoredCount();
        // The next row's cursor and bytes, or false at the end of the table.
        bool FindRow(parsing::RowCursor& cursor, domain::ByteSpan& bytes);

        const domain::IPageStorage* storage_ = nullptr;
        const domain::TableDef* table_ = nullptr;
        parsing::IRowDecoder* rowDecoder_ = nullptr;
        const parsing::PageDirectory* directory_ = nullptr;
        std::optional<parsing::RowCursor> cursor_;
        std::optional<domain::Row> currentRow_;
        domain::Row spareRow_;  // storage for decoding the next row; not a row of the walk
        bool spareFilled_ = false;  // spareRow_ was decoded from table_ by rowDecoder_
        std::unique_ptr<parsing::TableScan> scan_;  // lazily made; never copied
        // On the heap: the scan reports to it, and moving the iterator must
        // not move it. Made by the first walk step, so end iterators have none.
        std::unique_ptr<WalkDamage> walk_;
        std::uint64_t rowsRead_ = 0;
        std::optional<std::uint32_t> storedCount_;
    };

    TableRowRange(const domain::IPageStorage* storage, const domain::TableDef* table,
                  parsing::IRowDecoder* rowDecoder, const parsing::PageDirectory* directory,
                  domain::IDamageSink* damage = nullptr)
        : storage_(storage), table_(table), rowDecoder_(rowDecoder), directory_(directory), damage_(damage) {}

    // A fresh walk from the first row, which it reads.
    Iterator begin() const { return Iterator(storage_, table_, rowDecoder_, directory_, false, damage_); }
    // Holds no row; reads nothing.
    Iterator end() const { return Iterator(storage_, table_, rowDecoder_, directory_, true); }

    // The number of rows, found as a walk finds them but not decoded.
    std::uint64_t CountRows() const;

    const domain::TableDef& Table() const { return *table_; }

private:
    const domain::IPageStorage* storage_;
    const domain::TableDef* table_;
    parsing::IRowDecoder* rowDecoder_;
    const parsing::PageDirectory* directory_;
    domain::IDamageSink* damage_;
};

}  // namespace sdf::application
