#pragma once

// A table read column by column into Arrow record batches.
//
// Rows are walked as a TableRowRange walks them (same rows, same order), but
// each row's cells are only located and the requested ones decoded straight
// into their column's buffers. A row laid out as the table's rows usually
// are is read through a RowPlan worked out once per scan (its length checked
// once, then every fixed cell read at its known offset); any other row,
// short or of an older layout, through RowDecoder::LocateCells. No value
// object per cell, no column decoded that was not asked for, and no page of
// a large value read unless its column was asked for. Types and value forms
// are those of arrow_column_type.hpp.
//
// A scan reads through page readers and a decoder of its own, never through
// the database's shared ones, so NextBatch may run on any thread beside the
// database's other readers (as long as the storage allows concurrent copies)
// and beside other scans. A scan is used by one thread at a time.
//
// A batch holds batchRows rows, or fewer: the last one of the table, and
// one whose buffers reach kMaxBatchBytes, so memory stays bounded whatever
// the rows hold and no 32-bit offset can overflow.
//
// Damage is skipped and counted as a row walk counts it (Damage()): records
// the page walk skips and chains that break off, a record too short for the
// requested cells or holding more bytes than the columns its header counts
// (once per row), a large value whose pages do not resolve
// (NULL) or read short, and a cell whose bytes are no value: a datetime
// outside the years 1 to 9999 or a numeric whose precision or scale cannot
// be (NULL). Once the table is walked to its end, the row count its table
// page stores is compared with the rows read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdf/application/arrow_abi.hpp"
#include "sdf/application/arrow_column_type.hpp"
#include "sdf/application/column_builder.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/domain/column_types.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/infrastructure/private_page_reader.hpp"
#include "sdf/parsing/lob_chain_registry.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/row_decoder.hpp"
#include "sdf/parsing/row_fragment_reassembler.hpp"

namespace sdf::application {

class ColumnarScan {
public:
    static constexpr std::size_t kMaxBatchBytes = std::size_t{8} << 20;
    // Room made in each column at the start of a batch, in rows at most.
    static constexpr std::uint64_t kMaxReservedRows = 65536;

    // `columns`: indexes into the table's columns, in the order wanted (may
    // be empty). `batchRows` >= 1. The storage, directory, reassembler and
    // table are borrowed and must outlive every call; with a directory the
    // rows are found by a TableScan, otherwise through the reassembler.
    ColumnarScan(const domain::IPageStorage& storage, std::shared_ptr<const parsing::PageDirectory> directory,
                 const parsing::IRowFragmentReassembler& reassembler, const domain::TableDef& table,
                 std::vector<std::size_t> columns, std::uint64_t batchRows);
    ~ColumnarScan();

    ColumnarScan(const ColumnarScan&) = delete;
    ColumnarScan& operator=(const ColumnarScan&) = delete;

    const std::vector<std::string>& Names() const { return names_; }
    const std::vector<ArrowColumnType>& Types() const { return types_; }

    // The schema of every batch: a struct with one field per column.
    void ExportSchema(ArrowSchema* out) const;

    // The next batch into `out` (owned by the caller from then on); false,
    // leaving `out` alone, once the table has no further row. Throws when a
    // page cannot be read or a value does not fit its column's type; the
    // scan is then finished.
    bool NextBatch(ArrowArray* out);

    // True when NextBatch may run beside the database's other readers: the
    // storage allows concurrent copies. Otherwise the caller must keep every
    // other reader of the database out while a batch is built.
    bool MayRunBesideOthers() const { return rowPages_.ConcurrentCopies(); }

    // What the scan skipped so far, by kind; rows read; the row count the
    // table page stores, known once the table has been walked to its end.
    const domain::DamageTally& Damage() const { return damage_; }
    std::uint64_t RowsRead() const { return rowsRead_; }
    std::optional<std::uint32_t> StoredRowCount() const { return storedCount_; }

    // Pages copied so far for rows and for large values.
    std::uint64_t RowPagesRead() const { return rowPages_.PagesCopied(); }
    std::uint64_t LobPagesRead() const { return lobPages_.PagesCopied(); }

private:
    // How one requested column's cells become values.
    enum class Decode : std::uint8_t {
        Bool, UInt8, Int16, Int32, Int64, Real, FloatAsReal, Float, Money, Numeric, NumericText,
        DateTime, Guid, Text, Bytes, LobText, LobBytes,
    };
    struct Column {
        std::size_t index;  // in the table's columns
        Decode decode;
        unsigned __int128 decimalLimit;  // Numeric: 10^precision, the first magnitude that does not fit
    };

    bool NextRow(domain::ByteSpan& row);
    // One row's requested cells into the builders: a row that follows the
    // plan is read through it, any other through LocateCells.
    void AppendRow(domain::ByteSpan row);
    void AppendPlannedRow(domain::ByteSpan row);
    void AppendCell(std::size_t slot, const parsing::CellBytes& cell);
    // A cell that holds bytes.
    void AppendBytes(std::size_t slot, domain::ByteSpan bytes, bool oneByte);
    void AppendNumeric(std::size_t slot, domain::ByteSpan bytes);
    void AppendLob(std::size_t slot, domain::ByteSpan bytes, bool oneByte);
    // Reports damage of the current row's cell in `slot`.
    void CellDamage(domain::DamageKind kind, std::size_t slot, std::string message);
    // Reports damage of the current row (`column` empty when no one cell is meant).
    void RowDamage(domain::DamageKind kind, std::string column, std::string message);
    void CompareStoredCount();

    const domain::TableDef& table_;
    infrastructure::PrivatePageReader rowPages_;
    infrastructure::PrivatePageReader lobPages_;
    std::shared_ptr<const parsing::PageDirectory> directory_;
    const parsing::IRowFragmentReassembler& reassembler_;
    std::shared_ptr<parsing::LobChainRegistry> lobs_;
    parsing::RowDecoder decoder_;
    std::unique_ptr<parsing::TableScan> walk_;
    std::optional<parsing::RowCursor> cursor_;  // walks without a directory
    domain::ByteVector rowCopy_;                // their current row
    bool decodedBefore_ = false;
    bool finished_ = false;
    bool rowMalformed_ = false;  // the current row's record was reported short

    domain::DamageTally damage_;
    std::uint64_t rowsRead_ = 0;
    std::optional<std::uint32_t> storedCount_;

    std::uint64_t batchRows_;
    std::vector<Column> columns_;
    std::vector<std::string> names_;
    std::vector<ArrowColumnType> types_;
    std::vector<ColumnBuilder> builders_;
    std::vector<parsing::CellBytes> cells_;
    parsing::RowPlan plan_;                   // where the requested cells lie in most rows
    std::vector<std::size_t> wanted_;         // the columns' indexes in the table
    std::vector<std::size_t> variableSlots_;  // builders of variable-length types
    std::size_t slotBytes_ = 0;               // fixed bytes a row adds over all builders
};

}  // namespace sdf::application
