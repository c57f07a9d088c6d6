#include "sdf/parsing/row_decoder.hpp"

#include <algorithm>
#include <cstring>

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

constexpr std::uint64_t kRowHeaderSize = 4;
constexpr std::uint16_t kVarStartMask = 0x7FFF;
constexpr std::uint16_t kOneByteTextFlag = 0x8000;
constexpr std::uint64_t kNeverNull = ~std::uint64_t{0};
constexpr std::uint64_t kNumericSize = 19;

enum class ColumnClass { Fixed, Bit, Var };

ColumnClass ClassOf(const ColumnDef& column) {
    if (column.IsBit()) return ColumnClass::Bit;
    if (column.IsVarLength()) return ColumnClass::Var;
    return ColumnClass::Fixed;
}

std::uint64_t NullIndexOf(const ColumnDef& column) {
    return column.Ordinal() == 0 ? kNeverNull : std::uint64_t{column.Ordinal()} - 1;
}

// Index of the first column of each ordinal, per column.
std::vector<std::uint32_t> TargetsOf(const TableDef& table) {
    const auto& columns = table.Columns();
    std::unordered_map<std::uint16_t, std::uint32_t> first;
    std::vector<std::uint32_t> targets(columns.size());
    for (std::uint32_t i = 0; i < columns.size(); ++i) {
        targets[i] = first.emplace(columns[i].Ordinal(), i).first->second;
    }
    return targets;
}

// True when the places are exactly 0 .. n-1.
bool IsPermutation(std::vector<std::uint64_t> places) {
    std::sort(places.begin(), places.end());
    for (std::uint64_t i = 0; i < places.size(); ++i) {
        if (places[i] != i) return false;
    }
    return true;
}

}  // namespace

RowDecoder::RowDecoder(std::shared_ptr<ILobChainRegistry> registry) : registry_(std::move(registry)) {}

bool RowDecoder::IsNull(ByteSpan bitmap, std::uint64_t index) {
    const std::uint64_t byte = index / 8;
    if (byte >= bitmap.size()) return false;
    return ((bitmap[byte] >> (index % 8)) & 1) != 0;
}

// ---- Layouts ----------------------------------------------------------------

RowDecoder::RowLayout RowDecoder::ClassLayout(const TableDef& table) {
    const auto& columns = table.Columns();
    const std::vector<std::uint32_t> targets = TargetsOf(table);
    RowLayout layout;
    for (std::uint32_t i = 0; i < columns.size(); ++i) {
        const ColumnDef& column = columns[i];
        Cell cell{i, targets[i], NullIndexOf(column), 0, 0};
        switch (ClassOf(column)) {
            case ColumnClass::Fixed:
                cell.place = layout.fixedBytes;
                cell.size = column.FixedSize();
                layout.fixedBytes += cell.size;
                layout.fixed.push_back(cell);
                break;
            case ColumnClass::Bit:
                cell.place = layout.bits.size();
                layout.bits.push_back(cell);
                break;
            case ColumnClass::Var:
                cell.place = layout.vars.size();
                layout.vars.push_back(cell);
                break;
        }
    }
    layout.nullBytes = (columns.size() + 7) / 8;
    layout.bitBytes = (layout.bits.size() + 7) / 8;
    layout.varCount = layout.vars.size();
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
    std::uint64_t stored = 0;
    for (std::uint32_t i = 0; i < columns.size(); ++i) {
        const ColumnDef& column = columns[i];
        if (column.Ordinal() > maxOrdinal) continue;
        if (!column.Position()) return std::nullopt;
        ++stored;
        Cell cell{i, targets[i], NullIndexOf(column), *column.Position(), 0};
        switch (ClassOf(column)) {
            case ColumnClass::Fixed:
                cell.size = column.FixedSize();
                layout.fixedBytes += cell.size;
                layout.fixed.push_back(cell);
                break;
            case ColumnClass::Bit: layout.bits.push_back(cell); break;
            case ColumnClass::Var: layout.vars.push_back(cell); break;
        }
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // (offset, size)
    spans.reserve(layout.fixed.size());
    for (const Cell& cell : layout.fixed) spans.emplace_back(cell.place, cell.size);
    std::sort(spans.begin(), spans.end());
    std::uint64_t end = 0;
    for (const auto& [offset, size] : spans) {
        if (offset != end) return std::nullopt;
        end += size;
    }

    std::vector<std::uint64_t> places;
    for (const Cell& cell : layout.bits) places.push_back(cell.place);
    if (!IsPermutation(std::move(places))) return std::nullopt;
    places.clear();
    for (const Cell& cell : layout.vars) places.push_back(cell.place);
    if (!IsPermutation(std::move(places))) return std::nullopt;

    layout.nullBytes = (stored + 7) / 8;
    layout.bitBytes = (layout.bits.size() + 7) / 8;
    layout.varCount = layout.vars.size();
    return layout;
}

bool RowDecoder::Matches(const TableLayouts& layouts, const TableDef& table) {
    const auto& columns = table.Columns();
    if (layouts.usesPositions != table.UsesPositions() || layouts.key.size() != columns.size()) return false;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const ColumnKey& key = layouts.key[i];
        const ColumnDef& column = columns[i];
        if (key.type != column.Type() || key.ordinal != column.Ordinal() || key.fixedSize != column.FixedSize() ||
            key.position != column.Position()) {
            return false;
        }
    }
    return true;
}

RowDecoder::TableLayouts& RowDecoder::LayoutsOf(const TableDef& table) {
    auto found = layouts_.find(&table);
    if (found != layouts_.end() && Matches(found->second, table)) return found->second;

    TableLayouts layouts;
    layouts.key.reserve(table.Columns().size());
    for (const ColumnDef& column : table.Columns()) {
        layouts.key.push_back(ColumnKey{column.Type(), column.Ordinal(), column.FixedSize(), column.Position()});
    }
    layouts.usesPositions = table.UsesPositions();
    std::optional<RowLayout> positional;
    if (table.UsesPositions()) positional = PositionLayout(table, ~std::uint64_t{0});
    layouts.positional = positional.has_value();
    layouts.full = positional ? std::move(*positional) : ClassLayout(table);
    return layouts_.insert_or_assign(&table, std::move(layouts)).first->second;
}

// Engine tables: a row whose header counts fewer columns than the table has
// was written before the rest were added, and holds only those.
const RowDecoder::RowLayout& RowDecoder::LayoutForRow(const TableDef& table, TableLayouts& layouts, ByteSpan row) {
    if (!layouts.positional || row.size() < kRowHeaderSize) return layouts.full;
    const std::uint32_t stored = ReadUInt32LE(row, 0);
    if (stored < 1 || stored >= table.Columns().size()) return layouts.full;
    auto found = layouts.shortRows.find(stored);
    if (found == layouts.shortRows.end()) {
        found = layouts.shortRows.emplace(stored, PositionLayout(table, stored)).first;
    }
    return found->second ? *found->second : layouts.full;
}

// ---- Decoding -----------------------------------------------------------------

domain::Row RowDecoder::Decode(const TableDef& table, ByteSpan row) {
    const auto& columns = table.Columns();
    TableLayouts& layouts = LayoutsOf(table);
    const RowLayout& layout = LayoutForRow(table, layouts, row);
    const std::uint64_t size = row.size();

    // The areas before the fixed area are taken only when the row holds them.
    ByteSpan bitmap;
    if (kRowHeaderSize + layout.nullBytes <= size) bitmap = row.subspan(kRowHeaderSize, layout.nullBytes);
    ByteSpan bitArea;
    const std::uint64_t bitStart = kRowHeaderSize + layout.nullBytes;
    if (bitStart + layout.bitBytes <= size) bitArea = row.subspan(bitStart, layout.bitBytes);
    const std::uint64_t fixedStart = bitStart + layout.bitBytes;

    values_.clear();
    values_.resize(columns.size());

    for (const Cell& cell : layout.fixed) {
        ColumnValue value;
        const std::uint64_t offset = fixedStart + cell.place;
        if (!IsNull(bitmap, cell.nullIndex) && offset + cell.size <= size) {
            value = DecodeFixed(columns[cell.column], row.subspan(offset, cell.size));
        }
        values_[cell.target] = std::move(value);
    }

    for (const Cell& cell : layout.bits) {
        ColumnValue value;
        if (!IsNull(bitmap, cell.nullIndex) && cell.place / 8 < bitArea.size()) {
            value = ColumnValue(((bitArea[cell.place / 8] >> (cell.place % 8)) & 1) != 0);
        }
        values_[cell.target] = std::move(value);
    }

    const bool anyVar = std::any_of(layout.vars.begin(), layout.vars.end(),
                                    [&](const Cell& cell) { return !IsNull(bitmap, cell.nullIndex); });
    const std::uint64_t entries = fixedStart + layout.fixedBytes;
    const std::uint64_t data = entries + 2 * layout.varCount;
    if (anyVar && data <= size) {
        const std::uint64_t dataLength = size - data;
        for (const Cell& cell : layout.vars) {
            ColumnValue value;
            if (!IsNull(bitmap, cell.nullIndex)) {
                const std::uint16_t entry = ReadUInt16LE(row, entries + 2 * cell.place);
                const std::uint64_t start = entry & kVarStartMask;
                const std::uint64_t end = cell.place + 1 < layout.varCount
                                              ? ReadUInt16LE(row, entries + 2 * (cell.place + 1)) & kVarStartMask
                                              : dataLength;
                if (start <= end && end <= dataLength) {
                    const ColumnDef& column = columns[cell.column];
                    const ByteSpan bytes = row.subspan(data + start, end - start);
                    const bool oneByte = (entry & kOneByteTextFlag) != 0;
                    value = column.IsLob() ? DecodeLob(column, bytes, oneByte) : DecodeVarLength(column, bytes, oneByte);
                }
            }
            values_[cell.target] = std::move(value);
        }
    }

    domain::Row result;
    result.Reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) result.Append(columns[i].Name(), std::move(values_[i]));
    return result;
}

ColumnValue RowDecoder::DecodeFixed(const ColumnDef& column, ByteSpan bytes) const {
    const auto need = [&](std::uint64_t width) { return bytes.size() >= width; };
    switch (column.Type()) {
        case ColumnType::TinyInt:
            if (!need(1)) break;
            return ColumnValue(std::uint64_t{bytes[0]});
        case ColumnType::SmallInt:
            if (!need(2)) break;
            return ColumnValue(std::int64_t{static_cast<std::int16_t>(ReadUInt16LE(bytes, 0))});
        case ColumnType::Int:
            if (!need(4)) break;
            return ColumnValue(std::int64_t{ReadInt32LE(bytes, 0)});
        case ColumnType::BigInt:
            if (!need(8)) break;
            return ColumnValue(ReadInt64LE(bytes, 0));
        case ColumnType::DateTime:
            if (!need(8)) break;
            return ColumnValue(domain::DateTimeValue(ReadInt32LE(bytes, 4), ReadUInt32LE(bytes, 0)));
        case ColumnType::UniqueIdentifier:
            if (!need(16)) break;
            return ColumnValue(domain::Guid(infrastructure::ReadBytes16(bytes, 0)));
        case ColumnType::Float:
            if (!need(8)) break;
            return ColumnValue(infrastructure::ReadDoubleLE(bytes, 0));
        case ColumnType::Real: {
            if (!need(4)) break;
            const std::uint32_t bits = ReadUInt32LE(bytes, 0);
            float single;
            std::memcpy(&single, &bits, sizeof single);
            return ColumnValue(static_cast<double>(single));
        }
        case ColumnType::Money:
            if (!need(8)) break;
            return ColumnValue(static_cast<double>(ReadInt64LE(bytes, 0)) / 10000.0);
        case ColumnType::Numeric:
            // precision, scale, sign (1 = positive), 16-byte magnitude
            if (!need(kNumericSize)) break;
            return ColumnValue(
                domain::NumericValue(bytes[0], bytes[1], bytes[2] == 1, infrastructure::ReadBytes16(bytes, 3)));
        case ColumnType::NChar:
            return ColumnValue(domain::DecodeText(bytes, false));
        default:
            return ColumnValue(bytes.ToVector());
    }
    return ColumnValue();
}

ColumnValue RowDecoder::DecodeVarLength(const ColumnDef& column, ByteSpan bytes, bool oneByte) const {
    if (column.Type() == ColumnType::NVarChar) return ColumnValue(domain::DecodeText(bytes, oneByte));
    return ColumnValue(bytes.ToVector());
}

ColumnValue RowDecoder::DecodeLob(const ColumnDef& column, ByteSpan bytes, bool oneByte) const {
    const bool isText = column.Type() == ColumnType::NText;
    std::shared_ptr<const domain::ILazyLobSource> source;
    if (bytes.size() >= lob::kPointerHeaderSize) {
        source = registry_->ResolveLob(bytes.subspan(lob::kPointerHeaderSize), ReadUInt32LE(bytes, 0));
    } else {
        source = registry_->ResolveLob(ByteSpan(), 0);
    }
    return ColumnValue(domain::LazyLob(std::move(source), isText, oneByte));
}

}  // namespace sdf::parsing
