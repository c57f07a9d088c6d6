/*
 * Reads the requested columns of one table straight into Arrow buffers, a batch at a time. The
 * constructor picks a Decode per column from its stored type and Arrow type, makes a ColumnBuilder
 * for it and plans where those cells usually lie. NextBatch pulls rows through NextRow, through a
 * TableScan when there is a page directory and through the reassembler otherwise. It appends each
 * row through the plan or through LocateCells and ends the batch at batchRows rows or near
 * kMaxBatchBytes. Every damage event carries rowsRead_ as its row number, and rowMalformed_ limits
 * a short record to one report per row.
 */
#include "sdf/application/columnar_scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sdf/domain/stored_text.hpp"
#include "sdf/domain/values.hpp"
#include "sdf/infrastructure/little_endian.hpp"
#include "sdf/parsing/table_page.hpp"

namespace sdf::application {

using domain::ByteSpan;
using domain::ColumnType;
using parsing::CellBytes;

namespace {

// datetime counts days from 1900-01-01; Arrow timestamps count from
// 1970-01-01, 25567 days later.
constexpr std::int64_t kDaysFrom1900To1970 = 25567;
// Serves twice: it scales days to milliseconds, and it wraps a time of day back into its day.
constexpr std::int64_t kMsPerDay = 86400000;
constexpr std::size_t kNumericSize = 19;  // precision, scale, sign, 16-byte magnitude
// Days from 1900-01-01 to 0001-01-01 and to 9999-12-31: the dates a datetime
// can name. A day holds 300 * 86400 ticks.
constexpr std::int64_t kFirstDay = -693595;
constexpr std::int64_t kLastDay = 2958463;
// 300 * 86400 = 25,920,000 ticks; a count at or above it is reported as damage but still decoded,
// wrapped into the day.
constexpr std::uint64_t kTicksPerDay = 300u * 86400u;
using Int128 = __int128;
using UInt128 = unsigned __int128;

// Plain repeated multiplication with no overflow check: 10^38 is the largest power of ten a
// UInt128 holds, so callers keep the exponent at or below 38.
UInt128 PowerOfTen(unsigned exponent) {
    UInt128 value = 1;
    for (unsigned i = 0; i < exponent; ++i) value *= 10;
    return value;
}

// Arrow's decimal128: a two's complement 128-bit integer, little-endian.
struct Decimal128 {
    // Low word first, so on a little-endian host the two words lie in memory in decimal128's byte
    // order; for example -1 gives all ones in both words, and 5 gives low 5, high 0.
    std::uint64_t low;
    std::uint64_t high;
    explicit Decimal128(Int128 value)
        : low(static_cast<std::uint64_t>(static_cast<UInt128>(value))),
          high(static_cast<std::uint64_t>(static_cast<UInt128>(value) >> 64)) {}
};
// AppendValue copies sizeof(T) bytes, so the struct must be exactly one 16-byte decimal128 slot.
static_assert(sizeof(Decimal128) == 16);

}  // namespace

ColumnarScan::ColumnarScan(const domain::IPageStorage& storage,
                           std::shared_ptr<const parsing::PageDirectory> directory,
                           const parsing::IRowFragmentReassembler& reassembler, const domain::TableDef& table,
                           std::vector<std::size_t> columns, std::uint64_t batchRows)
    : table_(table),
      rowPages_(storage, &table.DataPageNumbers()),
      lobPages_(storage),
      directory_(std::move(directory)),
      reassembler_(reassembler),
      lobs_(std::make_shared<parsing::LobChainRegistry>(lobPages_, directory_)),
      decoder_(lobs_),
      batchRows_(batchRows) {
    // With zero, NextBatch's loop would never run, and the first call would end the scan without
    // reading a row.
    if (batchRows_ == 0) throw std::invalid_argument("batch_rows must be at least 1");
    // Caps the room made up front: with batchRows of 1,000,000 each builder starts a batch with
    // room for 65,536 slots and grows beyond that as it fills.
    const std::size_t reserved = static_cast<std::size_t>(std::min(batchRows_, kMaxReservedRows));
    for (std::size_t index : columns) {
        const domain::ColumnDef& column = table.Columns().at(index);
        const ArrowColumnType type = ArrowTypeOf(column);
        Decode decode = Decode::Bytes;
        switch (column.Type()) {
            case ColumnType::TinyInt: decode = Decode::UInt8; break;
            case ColumnType::SmallInt: decode = Decode::Int16; break;
            case ColumnType::Int: decode = Decode::Int32; break;
            case ColumnType::BigInt: decode = Decode::Int64; break;
            case ColumnType::Bit: decode = Decode::Bool; break;
            case ColumnType::Real: decode = Decode::Real; break;
            // A float column shown as Float32 is read as the stored double and narrowed; otherwise
            // the double is kept.
            case ColumnType::Float: decode = type.kind == ArrowKind::Float32 ? Decode::FloatAsReal : Decode::Float; break;
            case ColumnType::Money: decode = Decode::Money; break;
            case ColumnType::Numeric:
                decode = type.kind == ArrowKind::Decimal128 ? Decode::Numeric : Decode::NumericText;
                break;
            case ColumnType::DateTime: decode = Decode::DateTime; break;
            case ColumnType::UniqueIdentifier: decode = Decode::Guid; break;
            case ColumnType::NChar:
            case ColumnType::NVarChar: decode = Decode::Text; break;
            case ColumnType::NText: decode = Decode::LobText; break;
            case ColumnType::Image: decode = Decode::LobBytes; break;
            default: decode = Decode::Bytes; break;
        }
        // decimalLimit is 10^precision, only for Decimal128 columns (precision 5 gives 100000);
        // other columns get 0, which no decode reads.
        columns_.push_back(Column{index, decode, type.kind == ArrowKind::Decimal128 ? PowerOfTen(type.precision) : 0});
        names_.push_back(column.Name());
        types_.push_back(type);
        builders_.emplace_back(type, reserved);
        // The worst-case fixed bytes one row adds over all builders, so NextBatch can estimate a
        // batch's size without asking each builder.
        slotBytes_ += builders_.back().SlotBytes();
        // Only these builders' data sizes change row by row, so only they are polled per row.
        if (type.IsVariable()) variableSlots_.push_back(builders_.size() - 1);
        wanted_.push_back(index);
    }
    // Planned once wanted_ holds every requested index, so the plan covers exactly the requested
    // cells.
    plan_ = decoder_.PlanRows(table, wanted_);
}

ColumnarScan::~ColumnarScan() = default;

void ColumnarScan::ExportSchema(ArrowSchema* out) const { application::ExportSchema(names_, types_, out); }

bool ColumnarScan::NextRow(ByteSpan& row) {
    const auto& pages = table_.DataPageNumbers();
    if (directory_ != nullptr) {
        // The walk is made on the first call and then resumes across batches.
        if (!walk_) {
            walk_ = std::make_unique<parsing::TableScan>(rowPages_, *directory_, pages, parsing::RowCursor{},
                                                         &damage_);
        }
        if (!walk_->Next()) return false;
        row = walk_->RowBytes();
        return true;
    }
    // Each found row is moved into rowCopy_, which owns its bytes, so the returned span points
    // into memory the scan keeps until the next row.
    std::optional<parsing::AssembledRow> found =
        cursor_ ? reassembler_.FindNext(rowPages_, pages, *cursor_)
                : reassembler_.FindFirst(rowPages_, pages, parsing::RowCursor{});
    if (!found) return false;
    // The cursor remembers this row, so the next call resumes after it through FindNext instead of
    // restarting with FindFirst.
    cursor_ = found->cursor;
    rowCopy_ = std::move(found->rowBytes);
    row = ByteSpan(rowCopy_);
    return true;
}

bool ColumnarScan::NextBatch(ArrowArray* out) {
    if (finished_) return false;
    std::uint64_t rows = 0;
    try {
        while (rows < batchRows_) {
            ByteSpan row;
            if (!NextRow(row)) {
                finished_ = true;
                // Only a walk that reached its end is compared with the stored count; a walk cut
                // short by an exception is not.
                CompareStoredCount();
                break;
            }
            if (rows == 0) {
                // Builders get their room only once a row arrives, so a call that finds no further
                // row takes no memory.
                for (ColumnBuilder& builder : builders_) builder.Start();
            }
            AppendRow(row);
            ++rows;
            ++rowsRead_;
            // Fixed-size parts grow by the same bytes every row; only the
            // variable-length data needs a look.
            std::size_t bytes = rows * slotBytes_;
            for (const std::size_t slot : variableSlots_) bytes += builders_[slot].DataSize();
            if (bytes >= kMaxBatchBytes) break;
        }
    } catch (...) {
        // Later calls then return false at once instead of resuming a walk left in an unknown
        // state.
        finished_ = true;
        // The half-built batch is dropped with the builders' next start.
        for (ColumnBuilder& builder : builders_) {
            // Finish hands each builder's partly filled buffers to a throwaway array and leaves
            // the builder empty; release frees them.
            ArrowArray discarded{};
            builder.Finish(&discarded);
            discarded.release(&discarded);
        }
        throw;
    }
    // No row was found, so `out` is left untouched, as the header promises.
    if (rows == 0) return false;
    FinishBatch(builders_, static_cast<std::int64_t>(rows), out);
    return true;
}

void ColumnarScan::AppendRow(ByteSpan row) {
    // Cleared per row, so each row can report a short record once.
    rowMalformed_ = false;
    if (plan_.Follows(row)) {
        AppendPlannedRow(row);
        return;
    }
    // decodedBefore_ is false only for the first row that takes this path; cells_ is filled per
    // table column, not per requested slot.
    const std::optional<std::uint32_t> overrun = decoder_.LocateCells(table_, row, cells_, decodedBefore_, &wanted_);
    decodedBefore_ = true;
    if (overrun) {
        // Its header counts fewer columns than its bytes hold: reported
        // once, as the row reader reports it, and read by its header.
        rowMalformed_ = true;
        RowDamage(domain::DamageKind::MalformedRecord, {}, parsing::RowDecoder::OverrunMessage(*overrun));
    }
    // Hence the lookup through each slot's table index.
    for (std::size_t slot = 0; slot < columns_.size(); ++slot) AppendCell(slot, cells_[columns_[slot].index]);
}

// The row is long enough for every Fixed and Bit cell of the plan (Follows):
// those are read without a further bound.
void ColumnarScan::AppendPlannedRow(ByteSpan row) {
    const std::uint8_t* p = row.data();
    const parsing::CellPlace* place = plan_.cells.data();
    for (std::size_t slot = 0; slot < columns_.size(); ++slot, ++place) {
        // A set bit in the row's null bitmap makes the cell NULL before its position is looked at.
        if ((p[place->nullByte] & place->nullMask) != 0) {
            builders_[slot].AppendNull();
            continue;
        }
        switch (place->where) {
            case parsing::CellPlace::Where::Fixed:
                AppendBytes(slot, ByteSpan(p + place->offset, place->size), false);
                break;
            case parsing::CellPlace::Where::Bit:
                // A bit cell only makes sense for a Bool column; any other decode stores NULL.
                if (columns_[slot].decode == Decode::Bool) {
                    builders_[slot].AppendBool((p[place->offset] & place->bitMask) != 0);
                } else {
                    builders_[slot].AppendNull();
                }
                break;
            case parsing::CellPlace::Where::Var:
                // Variable cells move from row to row, so each is located per row, and AppendCell
                // handles a null or malformed result.
                AppendCell(slot, plan_.LocateVar(*place, row));
                break;
            case parsing::CellPlace::Where::Absent:
                // A cell the row's layout does not hold, such as a column newer than the record,
                // is NULL.
                builders_[slot].AppendNull();
                break;
        }
    }
}

void ColumnarScan::AppendCell(std::size_t slot, const CellBytes& cell) {
    ColumnBuilder& builder = builders_[slot];
    const Decode decode = columns_[slot].decode;
    if (cell.kind == CellBytes::Kind::Bit) {
        if (decode == Decode::Bool) {
            builder.AppendBool(cell.bit);
        } else {
            builder.AppendNull();
        }
        return;
    }
    // Only the first malformed cell of a row is reported, under that cell's column; the rest just
    // become NULL.
    if (cell.kind == CellBytes::Kind::Malformed && !rowMalformed_) {
        rowMalformed_ = true;
        CellDamage(domain::DamageKind::MalformedRecord, slot,
                   "record read in part: it ends before the cells its null bitmap says it holds");
    }
    if (cell.kind == CellBytes::Kind::Null || cell.kind == CellBytes::Kind::Malformed) {
        builder.AppendNull();
        return;
    }
    AppendBytes(slot, cell.bytes, cell.oneByte);
}

inline void ColumnarScan::AppendBytes(std::size_t slot, ByteSpan bytes, bool oneByte) {
    ColumnBuilder& builder = builders_[slot];
    const Decode decode = columns_[slot].decode;
    const std::size_t size = bytes.size();
    const std::uint8_t* p = bytes.data();
    // Each case that finds too few bytes breaks out to the NULL at the end instead of reading past
    // the cell.
    switch (decode) {
        case Decode::UInt8:
            if (size < 1) break;
            // One byte, copied as it stands.
            builder.AppendFixed(p);
            return;
        case Decode::Int16: {
            if (size < 2) break;
            // Read unsigned, then cast, which keeps the two's complement bits: 0xFFFF becomes -1.
            builder.AppendValue(static_cast<std::int16_t>(infrastructure::ReadUInt16LE(bytes, 0)));
            return;
        }
        case Decode::Int32: {
            if (size < 4) break;
            builder.AppendValue(infrastructure::ReadInt32LE(bytes, 0));
            return;
        }
        case Decode::Int64: {
            if (size < 8) break;
            builder.AppendValue(infrastructure::ReadInt64LE(bytes, 0));
            return;
        }
        case Decode::Real: {
            if (size < 4) break;
            builder.AppendValue(infrastructure::ReadUInt32LE(bytes, 0));  // the float's own bits
            return;
        }
        case Decode::FloatAsReal: {
            if (size < 8) break;
            // The stored double is narrowed to the Float32 the column was given.
            builder.AppendValue(static_cast<float>(infrastructure::ReadDoubleLE(bytes, 0)));
            return;
        }
        case Decode::Float: {
            if (size < 8) break;
            builder.AppendValue(infrastructure::ReadDoubleLE(bytes, 0));
            return;
        }
        case Decode::Money: {
            // The stored count of 1/10000 units is decimal128(19, 4)'s
            // unscaled value as it is.
            if (size < 8) break;
            // For example a stored 123456 is 12.3456 in decimal128(19, 4), with no rescaling.
            builder.AppendValue(Decimal128(infrastructure::ReadInt64LE(bytes, 0)));
            return;
        }
        case Decode::Numeric:
        case Decode::NumericText:
            if (size < kNumericSize) break;
            // A precision or scale that cannot be is reported and the cell becomes NULL rather
            // than decoded.
            if (!parsing::NumericLengthIsValid(p[0], p[1])) {
                CellDamage(domain::DamageKind::Cell, slot,
                           "numeric with bad length: precision " + std::to_string(p[0]) + ", scale " +
                               std::to_string(p[1]));
                break;
            }
            if (decode == Decode::Numeric) {
                AppendNumeric(slot, bytes);
            } else {
                // Sign byte 1 means positive; the value is turned into its text form.
                const domain::NumericValue value(p[0], p[1], p[2] == 1, infrastructure::ReadBytes16(bytes, 3));
                const std::string text = value.ToString();
                builder.AppendVariable(text.data(), text.size());
            }
            return;
        case Decode::DateTime: {
            // u32 ticks of 1/300 s since midnight, then i32 days since
            // 1900-01-01; the time of day rounded to the millisecond and
            // taken within its day, as the row reader does.
            if (size < 8) break;
            // For example ticks 300 (one second) give (3000 + 1) / 3 = 1000 ms, and ticks 2 give
            // 21 / 3 = 7 ms, 6.67 rounded to nearest.
            const std::uint64_t ticks = infrastructure::ReadUInt32LE(bytes, 0);
            const std::int64_t days = infrastructure::ReadInt32LE(bytes, 4);
            // A day outside the datetime range is reported and stored as NULL.
            if (days < kFirstDay || days > kLastDay) {
                CellDamage(domain::DamageKind::Cell, slot,
                           "datetime out of range: day " + std::to_string(days) + " lies outside the years 1 to 9999");
                break;
            }
            if (ticks >= kTicksPerDay) {
                CellDamage(domain::DamageKind::Cell, slot,
                           "datetime out of range: time of day " + std::to_string(ticks) + " ticks");
            }
            // The row reader's milliseconds are 32 bits wide: a damaged
            // tick count too large for them wraps there first, the same way.
            const auto ms = static_cast<std::int64_t>(static_cast<std::uint32_t>((ticks * 10 + 1) / 3) % kMsPerDay);
            // Day 25567 is 1970-01-01, so it becomes 0 plus the milliseconds.
            builder.AppendValue((days - kDaysFrom1900To1970) * kMsPerDay + ms);
            return;
        }
        case Decode::Guid: {
            // Stored as a GUID: three little-endian fields (4, 2, 2 bytes)
            // then 8 bytes as they are; RFC 4122 order is all big-endian.
            // Each field is swapped as one word, straight into the column.
            if (size < 16) break;
            // The slot is counted as valid at once; its 16 bytes are written in place just below.
            std::uint8_t* out = builder.AppendRoom<16>();
            // Each field is read as a little-endian number and byte-swapped, so on a little-endian
            // host it is stored big-endian.
            const std::uint32_t first = __builtin_bswap32(infrastructure::ReadUInt32LE(bytes, 0));
            const std::uint16_t second = __builtin_bswap16(infrastructure::ReadUInt16LE(bytes, 4));
            const std::uint16_t third = __builtin_bswap16(infrastructure::ReadUInt16LE(bytes, 6));
            std::memcpy(out, &first, 4);
            std::memcpy(out + 4, &second, 2);
            std::memcpy(out + 6, &third, 2);
            // The last 8 bytes are already in their final order.
            std::memcpy(out + 8, p + 8, 8);
            return;
        }
        case Decode::Text: {
            // Room for the longest UTF-8 the text could become; FinishVariable then trims the data
            // to the bytes actually written.
            std::uint8_t* start = builder.BeginVariable(domain::MaxValidUtf8Length(size, oneByte));
            builder.FinishVariable(start, domain::DecodeTextValidUtf8(bytes, oneByte, start));
            return;
        }
        case Decode::Bytes:
            builder.AppendVariable(p, size);
            return;
        case Decode::LobText:
        case Decode::LobBytes:
            AppendLob(slot, bytes, oneByte);
            return;
        // A Bool column whose cell holds bytes instead of a bit is stored as NULL.
        case Decode::Bool: break;
    }
    builder.AppendNull();
}

// A large value: its pointer resolved through the LOB pages and read whole.
// One whose pages cannot be found is NULL (its pointer's bytes are no
// value); one that reads short is kept as read. Both are reported.
void ColumnarScan::AppendLob(std::size_t slot, ByteSpan bytes, bool oneByte) {
    ColumnBuilder& builder = builders_[slot];
    const domain::ColumnValue lob = decoder_.DecodeLob(table_.Columns()[columns_[slot].index], bytes, oneByte);
    const auto* handle = std::get_if<domain::LazyLob>(&lob.Storage());
    // A decoded value that is no large-value handle is stored as NULL.
    if (handle == nullptr) {
        builder.AppendNull();
        return;
    }
    if (handle->Unresolved()) {
        CellDamage(domain::DamageKind::LargeValue, slot,
                   "large value of " + std::to_string(handle->StoredLength()) +
                       " bytes: its page list does not resolve");
        builder.AppendNull();
        return;
    }
    const domain::ByteVector value = handle->ReadBytes();
    // A short read is reported but its bytes are kept.
    if (value.size() != handle->StoredLength()) {
        CellDamage(domain::DamageKind::LargeValue, slot,
                   "large value holds " + std::to_string(value.size()) + " of its " +
                       std::to_string(handle->StoredLength()) + " bytes");
    }
    if (columns_[slot].decode == Decode::LobBytes) {
        builder.AppendVariable(value.data(), value.size());
    } else {
        const ByteSpan stored(value);
        // Text is converted into the builder's own room, as in AppendBytes, without an
        // intermediate string.
        std::uint8_t* start = builder.BeginVariable(domain::MaxValidUtf8Length(value.size(), oneByte));
        builder.FinishVariable(start, domain::DecodeTextValidUtf8(stored, oneByte, start));
    }
}

void ColumnarScan::CellDamage(domain::DamageKind kind, std::size_t slot, std::string message) {
    // The slot's Arrow field name serves as the column name in the event.
    RowDamage(kind, names_[slot], std::move(message));
}

void ColumnarScan::RowDamage(domain::DamageKind kind, std::string column, std::string message) {
    domain::DamageEvent event;
    event.kind = kind;
    event.table = table_.Name();
    // rowsRead_ is raised only after the row is appended, so here it is the zero-based index of
    // the row being read.
    event.row = rowsRead_;
    event.column = std::move(column);
    event.message = std::move(message);
    damage_.Report(event);
}

// Once the walk has reached the table's end: the row count the table page
// stores against the rows read. Files without a page map store none.
void ColumnarScan::CompareStoredCount() {
    // Without a page directory there is no table page to read, and storedCount_ stays empty.
    if (directory_ == nullptr) return;
    const std::optional<parsing::TablePage> page = parsing::ReadTablePage(rowPages_, *directory_, table_.TablePageId());
    if (!page) return;
    // Kept even when it matches, so StoredRowCount reports it either way.
    storedCount_ = page->rowCount;
    if (*storedCount_ == rowsRead_) return;
    domain::DamageEvent event;
    event.kind = domain::DamageKind::RowCount;
    event.table = table_.Name();
    event.message = std::to_string(rowsRead_) + " rows read, the table page counts " + std::to_string(*storedCount_);
    damage_.Report(event);
}

// numeric: precision, scale, sign (1 = positive), 16-byte little-endian
// magnitude. The value is brought to the column's scale; one that cannot be
// brought there exactly, or has more digits than the column's precision,
// fails the scan rather than be stored wrong.
void ColumnarScan::AppendNumeric(std::size_t slot, ByteSpan bytes) {
    ColumnBuilder& builder = builders_[slot];
    const ArrowColumnType& type = types_[slot];
    const std::uint8_t* p = bytes.data();
    // Bytes 3 to 10 hold the low word and bytes 11 to 18 the high word of the magnitude.
    UInt128 magnitude = (static_cast<UInt128>(infrastructure::ReadUInt64LE(bytes, 11)) << 64) |
                        infrastructure::ReadUInt64LE(bytes, 3);
    const unsigned storedScale = p[1];
    bool fits = true;
    // Raising the scale: stored scale 2 and column scale 4 give a factor of 100, so 12345 (123.45)
    // becomes 1234500.
    if (storedScale < type.scale) {
        const UInt128 factor = PowerOfTen(type.scale - storedScale);
        // Checked before multiplying, so a product beyond 128 bits fails the scan instead of
        // wrapping.
        if (magnitude > (~UInt128{0}) / factor) {
            fits = false;
        } else {
            magnitude *= factor;
        }
    } else if (storedScale > type.scale) {
        const unsigned drop = storedScale - type.scale;
        // A divisor of 0 marks a drop past 10^38, where only a zero magnitude can be brought to
        // the column's scale.
        const UInt128 divisor = drop > 38 ? 0 : PowerOfTen(drop);
        if (divisor == 0 || magnitude % divisor != 0) {
            fits = magnitude == 0;
            magnitude = 0;
        } else {
            magnitude /= divisor;
        }
    }
    // With precision 5 the limit is 100000: 99999 fits and 100000 throws.
    if (!fits || magnitude >= columns_[slot].decimalLimit) {
        throw std::domain_error("a value of column " + names_[slot] + " does not fit decimal128(" +
                                std::to_string(type.precision) + ", " + std::to_string(type.scale) + ")");
    }
    // Any sign byte other than 1 is taken as negative.
    const Int128 value = p[2] == 1 ? static_cast<Int128>(magnitude) : -static_cast<Int128>(magnitude);
    builder.AppendValue(Decimal128(value));
}

}  // namespace sdf::application
