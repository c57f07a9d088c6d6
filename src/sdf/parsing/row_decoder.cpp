/*
 * Decodes the stored rows of a table into column values, or only finds the bytes of each column. A
 * row starts with a 4-byte header read as a column count, then come a null bitmap, a bit area, a
 * fixed area, an array of 2-byte variable entries and the variable data. LayoutsOf builds a
 * RowLayout per table, from catalog positions when they form a valid layout and from column
 * classes otherwise, and caches it by TableDef address, checked against a per-column key.
 * LayoutForRow swaps in a shorter layout when a positional row's header counts fewer columns,
 * AreasOf cuts the row into areas, LocateCell finds one cell, and DecodeCellInto turns it into a
 * value. Calls share member state (the last table and layouts, scratch values, a one-row layout
 * and the damage sink set by DecodeInto).
 */
#include "sdf/parsing/row_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "sdf/domain/stored_text.hpp"
#include "sdf/infrastructure/little_endian.hpp"

namespace sdf::parsing {

using domain::ByteSpan;
using domain::ColumnDef;
using domain::ColumnType;
using domain::ColumnValue;
using domain::TableDef;
using infrastructure::ReadInt32LE;
using infrastructure::ReadInt64LE;
using infrastructure::ReadUInt16LE;
using infrastructure::ReadUInt32LE;

namespace {

// The header's 4 bytes are read by LayoutForRow and Overrun as the count of columns the row
// stores; the null bitmap starts right after it.
constexpr std::uint64_t kRowHeaderSize = 4;
// The low 15 bits of an entry give where its cell starts, counted from the start of the variable
// data rather than from the row.
constexpr std::uint16_t kVarStartMask = 0x7FFF;
// The top bit of an entry is passed to the text decoder as the cell's oneByte flag.
constexpr std::uint16_t kOneByteTextFlag = 0x8000;
// Null index given to ordinal-0 columns; NullBit reads a bit past the bitmap as clear, and
// PlanRows finds it past nullBytes, so such a cell is never NULL.
constexpr std::uint64_t kNeverNull = ~std::uint64_t{0};
// 1 byte precision, 1 byte scale, 1 sign byte and a 16-byte magnitude, as DecodeFixedInto reads
// them.
constexpr std::uint64_t kNumericSize = 19;
// Cap on cached short-row layouts per table, so damaged headers with many distinct counts cannot
// grow the cache.
constexpr std::size_t kMaxShortLayouts = 16;

enum class ColumnClass { Fixed, Bit, Var };

ColumnClass ClassOf(const ColumnDef& column) {
    if (column.IsBit()) return ColumnClass::Bit;
    if (column.IsVarLength()) return ColumnClass::Var;
    return ColumnClass::Fixed;
}

// Ordinal 1 maps to bit 0 of the null bitmap, ordinal 5 to bit 4; ordinal 0 has no bit.
std::uint64_t NullIndexOf(const ColumnDef& column) {
    return column.Ordinal() == 0 ? kNeverNull : std::uint64_t{column.Ordinal()} - 1;
}

// Bit `index` of the null bitmap; a bit beyond the bitmap is clear.
inline bool NullBit(ByteSpan bitmap, std::uint64_t index) {
    // Example: index 10 reads byte 1, bit 2; with a 1-byte bitmap it is past the end and reads as
    // clear.
    const std::uint64_t byte = index / 8;
    return byte < bitmap.size() && ((bitmap[byte] >> (index % 8)) & 1) != 0;
}

// Index of the first column of each ordinal, per column.
std::vector<std::uint32_t> TargetsOf(const TableDef& table) {
    const auto& columns = table.Columns();
    // emplace keeps the first index seen for an ordinal and returns it again for later ones, so
    // ordinals 1, 2, 2 give targets 0, 1, 1.
    std::unordered_map<std::uint16_t, std::uint32_t> first;
    std::vector<std::uint32_t> targets(columns.size());
    for (std::uint32_t i = 0; i < columns.size(); ++i) {
        targets[i] = first.emplace(columns[i].Ordinal(), i).first->second;
    }
    return targets;
}

// Whether a column's row size depends on its declared size, not only on its
// type.
bool SizeFollowsDeclaration(ColumnType type) {
    // Matches compares the declared fixed size only for types returning true here; for the listed
    // types a change in declared size alone does not rebuild the cached layouts.
    switch (type) {
        case ColumnType::TinyInt:
        case ColumnType::SmallInt:
        case ColumnType::Int:
        case ColumnType::BigInt:
        case ColumnType::NVarChar:
        case ColumnType::NText:
        case ColumnType::VarBinary:
        case ColumnType::Image:
        case ColumnType::DateTime:
        case ColumnType::UniqueIdentifier:
        case ColumnType::Bit:
        case ColumnType::Real:
        case ColumnType::Float:
        case ColumnType::Money:
        case ColumnType::Numeric: return false;
        default: return true;
    }
}

// True when the places are exactly 0 .. n-1.
bool IsPermutation(std::vector<std::uint64_t> places) {
    // The vector is taken by value, so sorting does not reorder the caller's places; an empty list
    // counts as a permutation.
    std::sort(places.begin(), places.end());
    for (std::uint64_t i = 0; i < places.size(); ++i) {
        if (places[i] != i) return false;
    }
    return true;
}

}  // namespace

// The registry is only used by DecodeLob to resolve large-value pointers, and it is dereferenced
// there without a null check.
RowDecoder::RowDecoder(std::shared_ptr<ILobChainRegistry> registry) : registry_(std::move(registry)) {}

bool RowDecoder::IsNull(ByteSpan bitmap, std::uint64_t index) { return NullBit(bitmap, index); }

// ---- Layouts ----------------------------------------------------------------

// Counts, the per-column index and whether ordinals are shared; cells holds
// the stored columns in decoding order.
void RowDecoder::Finish(const TableDef& table, RowLayout& layout, std::uint64_t storedColumns) {
    std::uint64_t bits = 0;
    layout.byColumn.assign(table.Columns().size(), kNotStored);
    layout.varCount = 0;
    for (std::uint32_t k = 0; k < layout.cells.size(); ++k) {
        const Cell& cell = layout.cells[k];
        layout.byColumn[cell.column] = k;
        if (cell.cls == CellClass::Bit) ++bits;
        if (cell.cls == CellClass::Var) ++layout.varCount;
        // A cell whose column is not the first of its ordinal sends DecodeInto and LocateCells to
        // their slower shared-ordinal paths.
        if (cell.target != cell.column) layout.sharedOrdinals = true;
    }
    // Overrun uses the null bit of the entry in the last place to tell whether that entry's data
    // runs to the row's end; with no var cells it stays kNeverNull.
    layout.lastEntryNullIndex = kNeverNull;
    for (const Cell& cell : layout.cells) {
        if (cell.cls == CellClass::Var && cell.place + 1 == layout.varCount) layout.lastEntryNullIndex = cell.nullIndex;
    }
    // One bitmap bit per stored column, rounded up: 10 stored columns take 2 bytes, 8 take 1.
    layout.nullBytes = (storedColumns + 7) / 8;
    layout.bitBytes = (bits + 7) / 8;
}

// Every column is stored: fixed columns are packed in declaration order from offset 0, while bit
// and var columns are numbered 0, 1, ... in declaration order. Example: Int, Bit, NVarChar,
// SmallInt gives Int at 0, SmallInt at 4 and fixedBytes 6, bit place 0 and entry place 0.
RowDecoder::RowLayout RowDecoder::ClassLayout(const TableDef& table) {
    const auto& columns = table.Columns();
    const std::vector<std::uint32_t> targets = TargetsOf(table);
    RowLayout layout;
    std::vector<Cell> bits, vars;
    for (std::uint32_t i = 0; i < columns.size(); ++i) {
        const ColumnDef& column = columns[i];
        switch (ClassOf(column)) {
            case ColumnClass::Fixed:
                layout.cells.push_back(
                    Cell{i, targets[i], CellClass::Fixed, NullIndexOf(column), layout.fixedBytes, column.FixedSize()});
                layout.fixedBytes += column.FixedSize();
                break;
            case ColumnClass::Bit:
                bits.push_back(Cell{i, targets[i], CellClass::Bit, NullIndexOf(column), bits.size(), 0});
                break;
            case ColumnClass::Var:
                vars.push_back(Cell{i, targets[i], CellClass::Var, NullIndexOf(column), vars.size(), 0});
                break;
        }
    }
    // Var cells must come last: AreasOf finds them as the final varCount cells.
    layout.cells.insert(layout.cells.end(), bits.begin(), bits.end());
    layout.cells.insert(layout.cells.end(), vars.begin(), vars.end());
    Finish(table, layout, columns.size());
    return layout;
}

// The layout the catalog positions describe for the columns of ordinal <=
// maxOrdinal, or nothing when they do not describe one: the fixed columns
// must tile the fixed area without gap or overlap, and the bit and entry
// indexes must be exactly 0 .. count-1.
std::optional<RowDecoder::RowLayout> RowDecoder::PositionLayout(const TableDef& table, std::uint64_t maxOrdinal) {
    const auto& columns = table.Columns();
    const std::vector<std::uint32_t> targets = TargetsOf(table);
    RowLayout layout;
    std::vector<Cell> bits, vars;
    std::uint64_t stored = 0;
    for (std::uint32_t i = 0; i < columns.size(); ++i) {
        const ColumnDef& column = columns[i];
        // Columns added after the row's generation are left out; they keep kNotStored and read as
        // NULL.
        if (column.Ordinal() > maxOrdinal) continue;
        // One included column without a catalog position makes the whole layout fail, and callers
        // then fall back to the full layout.
        if (!column.Position()) return std::nullopt;
        ++stored;
        const std::uint64_t place = *column.Position();
        switch (ClassOf(column)) {
            case ColumnClass::Fixed:
                layout.cells.push_back(
                    Cell{i, targets[i], CellClass::Fixed, NullIndexOf(column), place, column.FixedSize()});
                // Summed sizes equal the tiled area once the span check passes, since the spans
                // then run from 0 without gap.
                layout.fixedBytes += column.FixedSize();
                break;
            case ColumnClass::Bit:
                bits.push_back(Cell{i, targets[i], CellClass::Bit, NullIndexOf(column), place, 0});
                break;
            case ColumnClass::Var:
                vars.push_back(Cell{i, targets[i], CellClass::Var, NullIndexOf(column), place, 0});
                break;
        }
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // (offset, size)
    spans.reserve(layout.cells.size());
    for (const Cell& cell : layout.cells) spans.emplace_back(cell.place, cell.size);
    // Sorted by offset, each fixed span must begin where the previous ended: (0,4),(4,2) passes,
    // (0,4),(6,2) leaves a gap and (0,4),(2,2) overlaps, and both of those fail.
    std::sort(spans.begin(), spans.end());
    std::uint64_t end = 0;
    for (const auto& [offset, size] : spans) {
        if (offset != end) return std::nullopt;
        end += size;
    }
    std::vector<std::uint64_t> places;
    for (const Cell& cell : bits) places.push_back(cell.place);
    if (!IsPermutation(std::move(places))) return std::nullopt;
    places.clear();
    for (const Cell& cell : vars) places.push_back(cell.place);
    if (!IsPermutation(std::move(places))) return std::nullopt;

    layout.cells.insert(layout.cells.end(), bits.begin(), bits.end());
    layout.cells.insert(layout.cells.end(), vars.begin(), vars.end());
    // Only the included columns count, so the null bitmap is sized for the short row, not for the
    // whole table.
    Finish(table, layout, stored);
    return layout;
}

bool RowDecoder::Matches(const TableLayouts& layouts, const TableDef& table) {
    const auto& columns = table.Columns();
    // Cached layouts are keyed by TableDef address, so this check is what catches a table whose
    // columns changed since the layouts were built.
    if (layouts.usesPositions != table.UsesPositions() || layouts.key.size() != columns.size()) return false;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const ColumnKey& key = layouts.key[i];
        const ColumnDef& column = columns[i];
        if (key.type != column.Type() || key.ordinal != column.Ordinal() || key.position != column.Position() ||
            (key.sizeMatters && key.fixedSize != column.FixedSize())) {
            return false;
        }
    }
    return true;
}

// On a miss or a stale entry, a new TableLayouts replaces the old one whole, dropping its cached
// short-row layouts as well.
RowDecoder::TableLayouts& RowDecoder::LayoutsOf(const TableDef& table) {
    auto found = layouts_.find(&table);
    if (found != layouts_.end() && Matches(found->second, table)) return found->second;

    TableLayouts layouts;
    layouts.key.reserve(table.Columns().size());
    for (const ColumnDef& column : table.Columns()) {
        layouts.key.push_back(ColumnKey{column.Type(), column.Ordinal(), column.FixedSize(), column.Position(),
                                        SizeFollowsDeclaration(column.Type())});
    }
    layouts.usesPositions = table.UsesPositions();
    std::optional<RowLayout> positional;
    // The full positional layout uses every column; if it fails or the table has no positions, the
    // class layout is used and positional stays false, which turns off short-row layouts.
    if (table.UsesPositions()) positional = PositionLayout(table, ~std::uint64_t{0});
    layouts.positional = positional.has_value();
    layouts.full = positional ? std::move(*positional) : ClassLayout(table);
    return layouts_.insert_or_assign(&table, std::move(layouts)).first->second;
}

// Engine tables: a row whose header counts fewer columns than the table has
// was written before the rest were added, and holds only those.
const RowDecoder::RowLayout& RowDecoder::LayoutForRow(const TableDef& table, TableLayouts& layouts, ByteSpan row) {
    // Only positional tables get short layouts; rows too short for a header use the full layout.
    if (!layouts.positional || row.size() < kRowHeaderSize) return layouts.full;
    const std::uint32_t stored = ReadUInt32LE(row, 0);
    // A count of 0, or one at least the table's column count, leaves the full layout; with 5
    // columns a header of 3 selects the layout of ordinals 1 to 3.
    if (stored < 1 || stored >= table.Columns().size()) return layouts.full;
    auto found = layouts.shortRows.find(stored);
    // A header whose positions failed to form a layout is cached as nothing and falls back to the
    // full layout on each later row too.
    if (found != layouts.shortRows.end()) return found->second ? *found->second : layouts.full;
    // A table has few generations of rows; headers beyond that many distinct
    // values (a damaged file) get a layout that lives for this row only, so
    // the cache stays bounded.
    if (layouts.shortRows.size() < kMaxShortLayouts) {
        found = layouts.shortRows.emplace(stored, PositionLayout(table, stored)).first;
        return found->second ? *found->second : layouts.full;
    }
    // The returned reference is valid only until the next LayoutForRow call overwrites
    // oneRowLayout_.
    oneRowLayout_ = PositionLayout(table, stored);
    return oneRowLayout_ ? *oneRowLayout_ : layouts.full;
}

// Where the record ends by its layout (see the header): its fixed area with
// no entry array, or D + the last entry's start when that entry is NULL; a
// last entry with a value runs to whatever end the record has.
std::optional<std::uint32_t> RowDecoder::Overrun(const TableLayouts& layouts, const RowLayout& layout,
                                                 const RowAreas& areas) {
    // The full layout never reports an overrun; only a shorter layout chosen from the header can.
    if (&layout == &layouts.full) return std::nullopt;
    const ByteSpan row = areas.row;
    std::uint64_t end = areas.entries;
    // With entries present and inside the row, a non-NULL last entry means its data runs to the
    // row's end, so the end cannot be checked.
    if (layout.varCount > 0 && row.size() >= areas.data) {
        if (!NullBit(areas.bitmap, layout.lastEntryNullIndex)) return std::nullopt;
        // Example: data at 30 and a NULL last entry starting at 8 put the record's end at 38; a
        // 45-byte row overruns.
        end = areas.data + (ReadUInt16LE(row, areas.entries + 2 * (layout.varCount - 1)) & kVarStartMask);
    }
    // Without entries the end is the fixed area's end: fixed area ending at 20, no vars, a 24-byte
    // row reports the header's count.
    if (row.size() <= end) return std::nullopt;
    return ReadUInt32LE(row, 0);  // a shorter layout was chosen by this header
}

std::string RowDecoder::OverrunMessage(std::uint32_t storedColumns) {
    return "record holds more bytes than the " + std::to_string(storedColumns) + " columns its header counts";
}

// ---- Decoding -----------------------------------------------------------------

domain::Row RowDecoder::Decode(const TableDef& table, ByteSpan row) {
    domain::Row result;
    // No refill and no damage sink: the layout is looked up afresh and nothing is reported.
    DecodeInto(table, row, result, false);
    return result;
}

namespace {

// Clears the decoder's sink when the call ends, by return or by exception.
struct SinkScope {
    domain::IDamageSink*& slot;
    // Also clears rowMalformed_, so each DecodeInto call can report at most one MalformedRecord
    // event.
    SinkScope(domain::IDamageSink*& s, domain::IDamageSink* sink, bool& malformed) : slot(s) {
        slot = sink;
        malformed = false;
    }
    ~SinkScope() { slot = nullptr; }
    SinkScope(const SinkScope&) = delete;
    SinkScope& operator=(const SinkScope&) = delete;
};

// Days from 1900-01-01 to 0001-01-01 and to 9999-12-31: the dates a datetime
// can name. A day holds 300 * 86400 ticks.
constexpr std::int32_t kFirstDay = -693595;
constexpr std::int32_t kLastDay = 2958463;
// 300 ticks a second times 86400 seconds gives 25,920,000 ticks a day; a time at or past that is
// out of range.
constexpr std::uint32_t kTicksPerDay = 300u * 86400u;

}  // namespace

void RowDecoder::RecordMalformed(std::string_view column, std::string_view message) const {
    // Without a sink nothing is reported; after the first report in a call, later malformed cells
    // of the same row are silent.
    if (damage_ == nullptr || rowMalformed_) return;
    rowMalformed_ = true;
    domain::DamageEvent event;
    event.kind = domain::DamageKind::MalformedRecord;
    event.column = std::string(column);
    event.message = std::string(message);
    damage_->Report(event);
}

// Dereferences damage_ without a check: callers reach it only through CheckValue, which runs only
// when a sink is set.
void RowDecoder::CellDamage(domain::DamageKind kind, const ColumnDef& column, std::string message) const {
    domain::DamageEvent event;
    event.kind = kind;
    event.column = column.Name();
    event.message = std::move(message);
    damage_->Report(event);
}

// Reports a damaged value but leaves it stored; the datetime day range is checked before the time
// of day, so one value gives at most one event.
void RowDecoder::CheckValue(const ColumnDef& column, const domain::ColumnValueStorage& value) const {
    if (const auto* date = std::get_if<domain::DateTimeValue>(&value)) {
        if (date->DaysSinceEpoch() < kFirstDay || date->DaysSinceEpoch() > kLastDay) {
            CellDamage(domain::DamageKind::Cell, column,
                       "datetime out of range: day " + std::to_string(date->DaysSinceEpoch()) +
                           " lies outside the years 1 to 9999");
        } else if (date->Ticks() >= kTicksPerDay) {
            CellDamage(domain::DamageKind::Cell, column,
                       "datetime out of range: time of day " + std::to_string(date->Ticks()) + " ticks");
        }
    } else if (const auto* number = std::get_if<domain::NumericValue>(&value)) {
        if (!NumericLengthIsValid(number->Precision(), number->Scale())) {
            CellDamage(domain::DamageKind::Cell, column,
                       "numeric with bad length: precision " + std::to_string(number->Precision()) + ", scale " +
                           std::to_string(number->Scale()));
        }
    } else if (const auto* lob = std::get_if<domain::LazyLob>(&value)) {
        if (lob->Unresolved()) {
            CellDamage(domain::DamageKind::LargeValue, column,
                       "large value of " + std::to_string(lob->StoredLength()) +
                           " bytes: its page list does not resolve");
        } else if (lob->TotalLength() != lob->StoredLength()) {
            CellDamage(domain::DamageKind::LargeValue, column,
                       "large value holds " + std::to_string(lob->TotalLength()) + " of its " +
                           std::to_string(lob->StoredLength()) + " bytes");
        }
    }
}

// refill with the same TableDef object as the last call skips LayoutsOf and its Matches check, so
// that table must not have changed between the two calls.
void RowDecoder::DecodeInto(const TableDef& table, ByteSpan row, domain::Row& out, bool refill,
                            domain::IDamageSink* damage) {
    const SinkScope scope(damage_, damage, rowMalformed_);
    const auto& columns = table.Columns();
    const bool sameTable = refill && lastTable_ == &table && lastLayouts_ != nullptr;
    TableLayouts& layouts = sameTable ? *lastLayouts_ : LayoutsOf(table);
    lastTable_ = &table;
    lastLayouts_ = &layouts;
    const RowLayout& layout = LayoutForRow(table, layouts, row);
    const RowAreas areas = AreasOf(layout, row);
    // Trailing bytes after a short layout are reported only when a sink is given; LocateCells
    // returns the same finding instead.
    if (damage_ != nullptr) {
        if (const std::optional<std::uint32_t> stored = Overrun(layouts, layout, areas)) {
            RecordMalformed({}, OverrunMessage(*stored));
        }
    }

    // One pair per column, named after it; a reused row keeps its storage
    // and, when they are already right, its names.
    std::vector<domain::Row::Pair>& pairs = out.MutableValues();
    // Names are rewritten only on a new table or size change, and a name already equal is not
    // reassigned, keeping its string storage.
    if (!sameTable || pairs.size() != columns.size()) {
        pairs.resize(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (pairs[i].first != columns[i].Name()) pairs[i].first = columns[i].Name();
        }
    }
    // Each column has at most one cell, so values are decoded in place and a reused string or byte
    // vector keeps its capacity.
    if (!layout.sharedOrdinals) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const std::uint32_t k = layout.byColumn[i];
            domain::ColumnValueStorage& value = pairs[i].second.MutableStorage();
            if (k == kNotStored) {
                value.emplace<domain::NullValue>();
            } else {
                DecodeCellInto(layout.cells[k], areas, columns[i], value);
            }
        }
        return;
    }

    // Two columns share an ordinal: each value goes to the first column of
    // its ordinal, a later one replacing an earlier one.
    values_.clear();
    values_.resize(columns.size());
    for (const Cell& cell : layout.cells) {
        // When the entry array is unreadable, var cells are skipped here and their target keeps
        // the cleared value.
        if (cell.cls == CellClass::Var && !areas.varsReadable) continue;
        values_[cell.target] = DecodeCell(cell, areas, columns[cell.column]);
    }
    for (std::size_t i = 0; i < columns.size(); ++i) pairs[i].second = std::move(values_[i]);
}

RowDecoder::RowAreas RowDecoder::AreasOf(const RowLayout& layout, ByteSpan row) {
    const std::uint64_t size = row.size();
    // The areas before the fixed area are taken only when the row holds them.
    RowAreas areas;
    areas.row = row;
    // A row too short for the bitmap leaves it empty, so every null bit reads clear and cells past
    // the row are found Malformed rather than NULL.
    if (kRowHeaderSize + layout.nullBytes <= size) areas.bitmap = row.subspan(kRowHeaderSize, layout.nullBytes);
    const std::uint64_t bitStart = kRowHeaderSize + layout.nullBytes;
    if (bitStart + layout.bitBytes <= size) areas.bitArea = row.subspan(bitStart, layout.bitBytes);
    // Offsets are worked out even when the row ends before them; LocateCell checks each against
    // the row's size.
    areas.fixedStart = bitStart + layout.bitBytes;
    areas.entries = areas.fixedStart + layout.fixedBytes;
    areas.varCount = layout.varCount;
    areas.data = areas.entries + 2 * layout.varCount;
    // The entry array is read only when some variable column is not NULL.
    const auto vars = layout.cells.end() - static_cast<std::ptrdiff_t>(layout.varCount);
    const bool anyVar = std::any_of(vars, layout.cells.end(),
                                    [&](const Cell& cell) { return !NullBit(areas.bitmap, cell.nullIndex); });
    // Example: all var columns NULL gives false with no read of the entries; otherwise the whole
    // entry array must fit in the row.
    areas.varsReadable = anyVar && areas.data <= size;
    return areas;
}

// Fills out with each column's bytes without decoding, and returns the same overrun DecodeInto
// would report, sink or not.
std::optional<std::uint32_t> RowDecoder::LocateCells(const TableDef& table, ByteSpan row, std::vector<CellBytes>& out,
                                                     bool refill, const std::vector<std::size_t>* only) {
    const std::size_t columns = table.Columns().size();
    const bool sameTable = refill && lastTable_ == &table && lastLayouts_ != nullptr;
    TableLayouts& layouts = sameTable ? *lastLayouts_ : LayoutsOf(table);
    lastTable_ = &table;
    lastLayouts_ = &layouts;
    const RowLayout& layout = LayoutForRow(table, layouts, row);
    const RowAreas areas = AreasOf(layout, row);
    const std::optional<std::uint32_t> overrun = Overrun(layouts, layout, areas);
    out.resize(columns);
    // With only, just the listed columns are written; other entries of out keep what the previous
    // call left there.
    if (!layout.sharedOrdinals && only != nullptr) {
        for (const std::size_t i : *only) {
            const std::uint32_t k = layout.byColumn[i];
            out[i] = k == kNotStored ? CellBytes{} : LocateCell(layout.cells[k], areas);
        }
        return overrun;
    }
    if (!layout.sharedOrdinals) {
        for (std::size_t i = 0; i < columns; ++i) {
            const std::uint32_t k = layout.byColumn[i];
            out[i] = k == kNotStored ? CellBytes{} : LocateCell(layout.cells[k], areas);
        }
        return overrun;
    }
    // As DecodeInto: each cell goes to the first column of its ordinal.
    std::fill(out.begin(), out.end(), CellBytes{});
    for (const Cell& cell : layout.cells) {
        if (cell.cls == CellClass::Var && !areas.varsReadable) continue;
        out[cell.target] = LocateCell(cell, areas);
    }
    return overrun;
}

// Precomputes, from the full layout, fixed offsets for the chosen columns so rows can be read
// without building areas; usable stays false on shared ordinals, offsets past 2^30 or a cell
// outside the layout.
RowPlan RowDecoder::PlanRows(const TableDef& table, const std::vector<std::size_t>& columns) {
    const TableLayouts& layouts = LayoutsOf(table);
    const RowLayout& layout = layouts.full;
    RowPlan plan;
    if (layout.sharedOrdinals) return plan;
    // Set for positional tables, where LayoutForRow may pick a shorter layout from the header, so
    // offsets from the full layout need not fit every row.
    plan.headerMatters = layouts.positional;
    plan.columnCount = table.Columns().size();
    // Example: 1 null byte and 1 bit byte put the fixed area at 4 + 1 + 1 = 6.
    const std::uint64_t fixedStart = kRowHeaderSize + layout.nullBytes + layout.bitBytes;
    plan.fixedEnd = fixedStart + layout.fixedBytes;
    plan.entries = plan.fixedEnd;
    plan.dataStart = plan.entries + 2 * layout.varCount;
    // Offsets are kept in 32 bits: a row is far shorter.
    constexpr std::uint64_t kMaxOffset = std::uint64_t{1} << 30;
    if (plan.dataStart > kMaxOffset) return plan;
    for (const std::size_t index : columns) {
        CellPlace place;
        // An index past the table's columns is treated as a column that is not stored.
        const std::uint32_t k = index < layout.byColumn.size() ? layout.byColumn[index] : kNotStored;
        if (k != kNotStored) {
            const Cell& cell = layout.cells[k];
            // A bit past the bitmap never marks the cell NULL.
            if (cell.nullIndex / 8 < layout.nullBytes) {
                // Example: null index 9 gives byte 4 + 1 = 5 and mask 0x02.
                place.nullByte = static_cast<std::uint32_t>(kRowHeaderSize + cell.nullIndex / 8);
                place.nullMask = static_cast<std::uint8_t>(1u << (cell.nullIndex % 8));
            }
            switch (cell.cls) {
                case CellClass::Fixed:
                    // Each of these checks drops the whole plan, not just the one cell.
                    if (cell.place + cell.size > layout.fixedBytes) return plan;
                    place.where = CellPlace::Where::Fixed;
                    place.offset = static_cast<std::uint32_t>(fixedStart + cell.place);
                    place.size = static_cast<std::uint32_t>(cell.size);
                    break;
                case CellClass::Bit:
                    if (cell.place / 8 >= layout.bitBytes) return plan;
                    place.where = CellPlace::Where::Bit;
                    // Bit place 11 reads bit 3 of the second byte of the bit area.
                    place.offset = static_cast<std::uint32_t>(kRowHeaderSize + layout.nullBytes + cell.place / 8);
                    place.bitMask = static_cast<std::uint8_t>(1u << (cell.place % 8));
                    break;
                case CellClass::Var:
                    if (cell.place >= layout.varCount) return plan;
                    place.where = CellPlace::Where::Var;
                    place.offset = static_cast<std::uint32_t>(plan.entries + 2 * cell.place);
                    // The last entry's data runs to the row's end rather than to the next entry's
                    // start.
                    place.lastVar = cell.place + 1 == layout.varCount;
                    break;
            }
        }
        plan.cells.push_back(place);
    }
    plan.usable = true;
    return plan;
}

inline CellBytes RowDecoder::LocateCell(const Cell& cell, const RowAreas& areas) {
    CellBytes found;
    // A set null bit returns the default unchanged; every other path starts as Malformed and
    // becomes Bytes or Bit only when the cell lies inside the row.
    if (NullBit(areas.bitmap, cell.nullIndex)) return found;
    found.kind = CellBytes::Kind::Malformed;
    const ByteSpan row = areas.row;
    switch (cell.cls) {
        case CellClass::Fixed: {
            const std::uint64_t offset = areas.fixedStart + cell.place;
            if (offset + cell.size > row.size()) return found;
            found.kind = CellBytes::Kind::Bytes;
            found.bytes = row.subspan(offset, cell.size);
            return found;
        }
        case CellClass::Bit:
            if (cell.place / 8 >= areas.bitArea.size()) return found;
            found.kind = CellBytes::Kind::Bit;
            found.bit = ((areas.bitArea[cell.place / 8] >> (cell.place % 8)) & 1) != 0;
            return found;
        case CellClass::Var: {
            if (!areas.varsReadable) return found;
            // varsReadable guarantees data <= size, so this does not wrap.
            const std::uint64_t dataLength = row.size() - areas.data;
            const std::uint16_t entry = ReadUInt16LE(row, areas.entries + 2 * cell.place);
            const std::uint64_t start = entry & kVarStartMask;
            // A cell ends where the next entry starts, the last one at the end of the row.
            // Example: entries 0x0000 and 0x8006 with 10 data bytes give cell 0 bytes 0 to 6 and
            // cell 1 bytes 6 to 10 with oneByte set.
            const std::uint64_t end = cell.place + 1 < areas.varCount
                                          ? ReadUInt16LE(row, areas.entries + 2 * (cell.place + 1)) & kVarStartMask
                                          : dataLength;
            // Entries out of order or pointing past the data make the cell Malformed.
            if (start > end || end > dataLength) return found;
            found.kind = CellBytes::Kind::Bytes;
            found.bytes = row.subspan(areas.data + start, end - start);
            found.oneByte = (entry & kOneByteTextFlag) != 0;
            return found;
        }
    }
    return found;
}

ColumnValue RowDecoder::DecodeCell(const Cell& cell, const RowAreas& areas, const ColumnDef& column) const {
    domain::ColumnValueStorage value;
    DecodeCellInto(cell, areas, column, value);
    return ColumnValue(std::move(value));
}

ColumnValue RowDecoder::DecodeFixed(const ColumnDef& column, ByteSpan bytes) const {
    domain::ColumnValueStorage value;
    DecodeFixedInto(column, bytes, value);
    return ColumnValue(std::move(value));
}

ColumnValue RowDecoder::DecodeVarLength(const ColumnDef& column, ByteSpan bytes, bool oneByte) const {
    domain::ColumnValueStorage value;
    DecodeVarLengthInto(column, bytes, oneByte, value);
    return ColumnValue(std::move(value));
}

namespace {

// Reuses the string already held by the value when there is one, so a refilled row keeps its
// buffer.
void PutText(ByteSpan bytes, bool oneByte, domain::ColumnValueStorage& out) {
    if (auto* text = std::get_if<std::string>(&out)) {
        domain::DecodeTextInto(bytes, oneByte, *text);
    } else {
        domain::DecodeTextInto(bytes, oneByte, out.emplace<std::string>());
    }
}

// As PutText: an existing byte vector is reassigned in place.
void PutBytes(ByteSpan bytes, domain::ColumnValueStorage& out) {
    if (auto* vector = std::get_if<domain::ByteVector>(&out)) {
        vector->assign(bytes.begin(), bytes.end());
    } else {
        out.emplace<domain::ByteVector>(bytes.begin(), bytes.end());
    }
}

}  // namespace

void RowDecoder::DecodeCellInto(const Cell& cell, const RowAreas& areas, const ColumnDef& column,
                                domain::ColumnValueStorage& out) const {
    // A Malformed cell is reported once per row through RecordMalformed and stored as NULL.
    const CellBytes found = LocateCell(cell, areas);
    switch (found.kind) {
        case CellBytes::Kind::Null: out.emplace<domain::NullValue>(); return;
        case CellBytes::Kind::Malformed:
            RecordMalformed(column.Name(),
                            "record read in part: it ends before the cells its null bitmap says it holds");
            out.emplace<domain::NullValue>();
            return;
        case CellBytes::Kind::Bit: out.emplace<bool>(found.bit); return;
        case CellBytes::Kind::Bytes: break;
    }
    if (cell.cls == CellClass::Fixed) {
        DecodeFixedInto(column, found.bytes, out);
        if (damage_ != nullptr) CheckValue(column, out);
    } else if (column.IsLob()) {
        // Large values are checked only when a sink is set; plain variable-length values get no
        // check.
        ColumnValue lob = DecodeLob(column, found.bytes, found.oneByte);
        out = std::move(lob.MutableStorage());
        if (damage_ != nullptr) CheckValue(column, out);
    } else {
        DecodeVarLengthInto(column, found.bytes, found.oneByte, out);
    }
}

void RowDecoder::DecodeFixedInto(const ColumnDef& column, ByteSpan bytes, domain::ColumnValueStorage& out) const {
    // A cell shorter than its type's width breaks out of the switch and is stored as NULL.
    const auto need = [&](std::uint64_t width) { return bytes.size() >= width; };
    switch (column.Type()) {
        case ColumnType::TinyInt:
            if (!need(1)) break;
            // TinyInt is kept unsigned, while the other integers are sign-extended to 64 bits.
            out.emplace<std::uint64_t>(bytes[0]);
            return;
        case ColumnType::SmallInt:
            if (!need(2)) break;
            out.emplace<std::int64_t>(static_cast<std::int16_t>(ReadUInt16LE(bytes, 0)));
            return;
        case ColumnType::Int:
            if (!need(4)) break;
            out.emplace<std::int64_t>(ReadInt32LE(bytes, 0));
            return;
        case ColumnType::BigInt:
            if (!need(8)) break;
            out.emplace<std::int64_t>(ReadInt64LE(bytes, 0));
            return;
        case ColumnType::DateTime:
            if (!need(8)) break;
            // The day count is read from bytes 4 to 7, the ticks from bytes 0 to 3.
            out.emplace<domain::DateTimeValue>(ReadInt32LE(bytes, 4), ReadUInt32LE(bytes, 0));
            return;
        case ColumnType::UniqueIdentifier:
            if (!need(16)) break;
            out.emplace<domain::Guid>(infrastructure::ReadBytes16(bytes, 0));
            return;
        case ColumnType::Float:
            if (!need(8)) break;
            out.emplace<double>(infrastructure::ReadDoubleLE(bytes, 0));
            return;
        case ColumnType::Real: {
            if (!need(4)) break;
            const std::uint32_t bits = ReadUInt32LE(bytes, 0);
            float single;
            // The 4 bytes are copied into a float bit for bit, then widened to double.
            std::memcpy(&single, &bits, sizeof single);
            out.emplace<double>(static_cast<double>(single));
            return;
        }
        case ColumnType::Money:
            if (!need(8)) break;
            // Stored in ten-thousandths: 123456 becomes 12.3456.
            out.emplace<double>(static_cast<double>(ReadInt64LE(bytes, 0)) / 10000.0);
            return;
        case ColumnType::Numeric:
            // precision, scale, sign (1 = positive), 16-byte magnitude
            if (!need(kNumericSize)) break;
            // Only a sign byte of 1 counts as positive; any other value is read as negative.
            out.emplace<domain::NumericValue>(bytes[0], bytes[1], bytes[2] == 1, infrastructure::ReadBytes16(bytes, 3));
            return;
        case ColumnType::NChar:
            // Fixed-size text is always decoded with oneByte false, as no entry carries the flag.
            PutText(bytes, false, out);
            return;
        default:
            // Other types, including any not listed, keep their raw bytes.
            PutBytes(bytes, out);
            return;
    }
    out.emplace<domain::NullValue>();
}

void RowDecoder::DecodeVarLengthInto(const ColumnDef& column, ByteSpan bytes, bool oneByte,
                                     domain::ColumnValueStorage& out) const {
    // Only NVarChar is decoded as text; every other variable-length type keeps raw bytes.
    if (column.Type() == ColumnType::NVarChar) {
        PutText(bytes, oneByte, out);
    } else {
        PutBytes(bytes, out);
    }
}

ColumnValue RowDecoder::DecodeLob(const ColumnDef& column, ByteSpan bytes, bool oneByte) const {
    const bool isText = column.Type() == ColumnType::NText;
    std::shared_ptr<const domain::ILazyLobSource> source;
    // A cell at least as long as the pointer header is resolved from the bytes after it and the
    // 32-bit value at its start; a shorter cell resolves with no bytes and 0.
    if (bytes.size() >= lob::kPointerHeaderSize) {
        source = registry_->ResolveLob(bytes.subspan(lob::kPointerHeaderSize), ReadUInt32LE(bytes, 0));
    } else {
        source = registry_->ResolveLob(ByteSpan(), 0);
    }
    // Holds the resolved source; CheckValue later asks it whether the page list resolved and how
    // many bytes it holds.
    return ColumnValue(domain::LazyLob(std::move(source), isText, oneByte));
}

}  // namespace sdf::parsing
