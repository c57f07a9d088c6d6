#pragma once

// Table rows: the bytes of one whole row (fragments already joined) to a Row
// of named cell values.
//
// DATA ROW (M columns, K of them bit columns, V variable-length columns)
//
//   offset        width       meaning
//   0             4           row header: the number of columns stored in
//                             the row (read only for engine tables, below)
//   4             N=(M+7)/8   null bitmap: the column of ordinal o is NULL
//                             when bit (o-1)&7 of byte (o-1)/8 is set
//   4+N           B=(K+7)/8   bit values, bit j&7 of byte j/8 for bit j
//   F0=4+N+B      sum of      fixed area: each fixed column's FixedSize()
//                 sizes       bytes, present even when the column is NULL
//   F             2*V         entry array: u16 per variable-length column;
//                             bits 0-14 its start counted from D, bit 15 set
//                             when its text is one byte per character
//   D=F+2V        ...         variable data; entry j runs to the start of
//                             entry j+1, the last one to the row end
//
// Which column sits where: in the class layout each class (fixed, bit,
// variable) takes its columns in column order. Engine-written tables record
// each column's place instead (ColumnDef::Position(): byte offset in the
// fixed area, bit index, or entry index), because columns added later are
// appended wherever their class puts them. Such tables also honour the row
// header: a row written before ALTER TABLE ... ADD stores only the columns
// with ordinal <= header and is laid out as if the table had only those.
//
// Cell encodings (little-endian):
//   tinyint u8 | smallint i16 | int i32 | bigint i64 | real f32 | float f64
//   money i64 / 10000 | datetime u32 ticks of 1/300 s, then i32 days since
//   1900-01-01 | uniqueidentifier 16 bytes as stored | numeric: precision,
//   scale, sign (1 = positive), 16-byte magnitude | nchar: UTF-16LE of the
//   column's size, padding kept | binary and unknown: the bytes as stored |
//   nvarchar: text | varbinary: bytes | ntext, image: a LOB pointer
//   (lob_chain_registry.hpp).
//
// Malformed rows never fail: a cell whose bytes are missing or whose range
// runs backwards is NULL.
//
// Where a record ends: the last entry's value runs to the record's end, so a
// record whose last entry holds a value ends wherever its bytes end. One
// whose last entry is NULL ends where that entry starts (D + its start), and
// one with no variable column, or whose variable columns are all NULL and
// stores no entry array, ends with its fixed area. Engine-written rows end
// exactly there, without a slack byte, so a row whose header counts
// fewer columns than the table has, yet that holds bytes past that shorter
// layout's end, is damaged: its header or its bytes are wrong. It is still
// read by its header, and reported.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/column_types.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/domain/values.hpp"
#include "sdf/parsing/lob_chain_registry.hpp"

namespace sdf::parsing {

// Whether a numeric's stored precision and scale name a value at all:
// precision 1-38, scale at most the precision. Any other cell is no value.
inline bool NumericLengthIsValid(unsigned precision, unsigned scale) {
    return precision >= 1 && precision <= 38 && scale <= precision;
}

// Where one cell of a row lies, before any decoding: NULL, one bit value,
// or the cell's bytes (a LOB pointer for ntext and image). The bytes view the
// row given to LocateCells.
struct CellBytes {
    // Malformed: not NULL, yet its bytes lie outside the row; read as NULL.
    enum class Kind : std::uint8_t { Null, Bit, Bytes, Malformed };
    Kind kind = Kind::Null;
    bool bit = false;      // Bit: the value
    bool oneByte = false;  // Bytes of a variable-length cell: text stored one byte per character
    domain::ByteSpan bytes;
};

// Where one column's cell lies in every row laid out by its table's full
// layout, counted from the row's first byte. A reader that has checked once
// that a row follows the plan (RowPlan::Follows) reads each Fixed and Bit cell
// without a further bound; a Var cell's entries still need the row's length.
struct CellPlace {
    enum class Where : std::uint8_t { Absent, Fixed, Bit, Var };
    Where where = Where::Absent;  // Absent: the row stores no such column (NULL)
    std::uint8_t nullMask = 0;    // the bit of byte nullByte set when NULL; 0: never NULL
    std::uint8_t bitMask = 0;     // Bit: the value's bit of byte `offset`
    bool lastVar = false;         // Var: the last entry, whose value runs to the row's end
    std::uint32_t nullByte = 0;
    std::uint32_t offset = 0;     // Fixed: the cell; Bit: its byte; Var: its entry
    std::uint32_t size = 0;       // Fixed: the cell's width
};

// The cells of some columns in the rows that use their table's full layout:
// exactly what LocateCells finds there, with the bounds checked once per row
// instead of once per cell. Unusable (every row goes through LocateCells)
// when two columns share an ordinal or a place lies outside its area.
struct RowPlan {
    bool usable = false;
    // Rows whose header counts 1 .. columnCount - 1 columns may have a
    // layout of their own.
    bool headerMatters = false;
    std::uint64_t columnCount = 0;
    std::uint64_t fixedEnd = 0;   // a row this long holds the bitmap, the bits and every Fixed cell
    std::uint64_t entries = 0;    // the entry array
    std::uint64_t dataStart = 0;  // variable data; a shorter row has no readable entry
    std::vector<CellPlace> cells;  // one per planned column, in the order asked

    // True when `row` is laid out by the full layout and long enough for
    // every Fixed and Bit cell. A row whose header counts fewer columns is
    // left to LocateCells, which also tells whether it holds more bytes than
    // those columns fill.
    bool Follows(domain::ByteSpan row) const {
        if (!usable || row.size() < fixedEnd) return false;
        if (!headerMatters) return true;
        const std::uint8_t* p = row.data();
        const std::uint32_t stored = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                     (static_cast<std::uint32_t>(p[2]) << 16) |
                                     (static_cast<std::uint32_t>(p[3]) << 24);
        return stored < 1 || stored >= columnCount;
    }

    // The cell at `place` of a row that Follows the plan: what LocateCells
    // gives for it. (A reader may test the NULL bit and read a Fixed or Bit
    // cell itself, as this does.)
    CellBytes Locate(const CellPlace& place, domain::ByteSpan row) const {
        CellBytes found;
        const std::uint8_t* p = row.data();
        if ((p[place.nullByte] & place.nullMask) != 0) return found;
        switch (place.where) {
            case CellPlace::Where::Absent: return found;
            case CellPlace::Where::Fixed:
                found.kind = CellBytes::Kind::Bytes;
                found.bytes = domain::ByteSpan(p + place.offset, place.size);
                return found;
            case CellPlace::Where::Bit:
                found.kind = CellBytes::Kind::Bit;
                found.bit = (p[place.offset] & place.bitMask) != 0;
                return found;
            case CellPlace::Where::Var: return LocateVar(place, row);
        }
        return found;
    }

    // A Var cell that is not NULL, of a row that Follows the plan.
    CellBytes LocateVar(const CellPlace& place, domain::ByteSpan row) const {
        CellBytes found;
        found.kind = CellBytes::Kind::Malformed;
        if (row.size() < dataStart) return found;
        const std::uint8_t* p = row.data();
        const std::uint64_t dataLength = row.size() - dataStart;
        const std::uint16_t entry = static_cast<std::uint16_t>(p[place.offset] | (p[place.offset + 1] << 8));
        const std::uint64_t start = entry & 0x7FFFu;
        const std::uint64_t end =
            place.lastVar ? dataLength : ((p[place.offset + 2] | (p[place.offset + 3] << 8)) & 0x7FFFu);
        if (start > end || end > dataLength) return found;
        found.kind = CellBytes::Kind::Bytes;
        found.bytes = domain::ByteSpan(p + dataStart + start, end - start);
        found.oneByte = (entry & 0x8000u) != 0;
        return found;
    }
};

class IRowDecoder {
public:
    virtual ~IRowDecoder() = default;
    virtual domain::Row Decode(const domain::TableDef& table, domain::ByteSpan rowBytes) = 0;
    // The same row into `out`, whose storage may be reused (walks decode
    // every row into one Row). `refill`: the caller vouches that `out` was
    // last filled by this decoder from this very table, alive and unchanged
    // since (a walk refilling its rows), so its names need no second look.
    // With `damage`, what the row holds that cannot be decoded is reported
    // there (with the column where one is concerned); the values stay the
    // same either way.
    virtual void DecodeInto(const domain::TableDef& table, domain::ByteSpan rowBytes, domain::Row& out,
                            bool refill, domain::IDamageSink* damage = nullptr) {
        (void)refill;
        (void)damage;
        out = Decode(table, rowBytes);
    }
};

class RowDecoder final : public IRowDecoder {
public:
    explicit RowDecoder(std::shared_ptr<ILobChainRegistry> registry);

    // One value per column of the table, in column order. Each table's layout
    // is worked out on its first row and kept.
    domain::Row Decode(const domain::TableDef& table, domain::ByteSpan rowBytes) override;
    // Overwrites out's pairs in place: names already equal are not copied
    // again and the pair storage is not reallocated. On a refill of the
    // table decoded last, its layout is taken as it is, without looking it
    // up and checking it against the table again.
    //
    // Reported damage: a record too short for the cells its null bitmap says
    // it holds, whose variable-length entries run backwards or past it, or
    // whose header counts fewer columns than the table has while the record
    // holds more bytes than those columns fill (once per row); a datetime
    // outside years 1-9999 or past the end of its day; a numeric whose
    // precision is not 1-38 or whose scale exceeds it;
    // a large value whose page list does not resolve.
    void DecodeInto(const domain::TableDef& table, domain::ByteSpan rowBytes, domain::Row& out,
                    bool refill, domain::IDamageSink* damage = nullptr) override;

    // The cells of one row, one per column in column order, into `out`
    // (resized, storage reused): exactly the cells Decode would turn into
    // values, left undecoded so that a caller can decode them straight into
    // its own storage and skip the columns it does not need. `refill` as for
    // DecodeInto: the caller vouches that the last row this decoder saw came
    // from this very table, alive and unchanged since. With `only`, just
    // the cells of those columns (indexes into the table's columns) are
    // located; the other entries of `out` are left as they are.
    // Returns the number of columns the row's header counts when the record
    // holds more bytes than those columns fill (damage, to be reported as
    // DecodeInto reports it: OverrunMessage), and nothing otherwise.
    std::optional<std::uint32_t> LocateCells(const domain::TableDef& table, domain::ByteSpan rowBytes,
                                             std::vector<CellBytes>& out, bool refill,
                                             const std::vector<std::size_t>* only = nullptr);

    // The damage message of a record that holds more bytes than the
    // `storedColumns` columns its header counts.
    static std::string OverrunMessage(std::uint32_t storedColumns);

    // Where the cells of `columns` (indexes into the table's columns) lie in
    // the table's rows, worked out once for a walk of its rows.
    RowPlan PlanRows(const domain::TableDef& table, const std::vector<std::size_t>& columns);

    // Bit index of the bitmap; false when it lies beyond the bitmap.
    static bool IsNull(domain::ByteSpan bitmap, std::uint64_t index);

    domain::ColumnValue DecodeFixed(const domain::ColumnDef& column, domain::ByteSpan bytes) const;
    domain::ColumnValue DecodeVarLength(const domain::ColumnDef& column, domain::ByteSpan bytes, bool oneByte) const;
    domain::ColumnValue DecodeLob(const domain::ColumnDef& column, domain::ByteSpan bytes, bool oneByte) const;

private:
    enum class CellClass : std::uint8_t { Fixed, Bit, Var };

    // One column's place in a row layout.
    struct Cell {
        std::uint32_t column;     // index in the table's column vector
        std::uint32_t target;     // where its value goes: first column of the same ordinal
        CellClass cls;
        std::uint64_t nullIndex;  // bit of the null bitmap (ordinal - 1; ~0 for ordinal 0)
        std::uint64_t place;      // fixed: offset in the fixed area; bit: bit index; variable: entry index
        std::uint64_t size;       // fixed: FixedSize(); otherwise 0
    };

    static constexpr std::uint32_t kNotStored = ~std::uint32_t{0};

    struct RowLayout {
        std::uint64_t nullBytes = 0;   // N
        std::uint64_t bitBytes = 0;    // B
        std::uint64_t fixedBytes = 0;  // size of the fixed area
        std::uint64_t varCount = 0;    // V
        // Null-bitmap bit of the column whose entry comes last (~0: none, or
        // never NULL).
        std::uint64_t lastEntryNullIndex = ~std::uint64_t{0};
        // Decoding order: the fixed cells, then the bits, then the variable
        // cells, each class in column order.
        std::vector<Cell> cells;
        // Per column, its index in cells, or kNotStored.
        std::vector<std::uint32_t> byColumn;
        // Two columns share an ordinal: values are stored by ordinal, in
        // decoding order, instead of straight into the row.
        bool sharedOrdinals = false;
    };

    // The areas of one row, as far as the row holds them.
    struct RowAreas {
        domain::ByteSpan row;
        domain::ByteSpan bitmap;
        domain::ByteSpan bitArea;
        std::uint64_t fixedStart = 0;
        std::uint64_t entries = 0;     // F
        std::uint64_t data = 0;        // D
        std::uint64_t varCount = 0;
        bool varsReadable = false;     // the entry array is in the row and needed
    };

    // What a cached layout was computed from, to notice a different table
    // that reuses a freed table's address.
    struct ColumnKey {
        domain::ColumnType type;
        std::uint16_t ordinal;
        std::uint64_t fixedSize;
        std::optional<std::uint16_t> position;
        bool sizeMatters;  // the row size of the type follows the declared size
    };

    struct TableLayouts {
        std::vector<ColumnKey> key;
        bool usesPositions = false;
        bool positional = false;  // positions passed the layout checks
        RowLayout full;
        // Layouts of rows whose header stores fewer columns, by header value;
        // empty when those columns do not form a layout of their own.
        std::unordered_map<std::uint32_t, std::optional<RowLayout>> shortRows;
    };

    TableLayouts& LayoutsOf(const domain::TableDef& table);
    const RowLayout& LayoutForRow(const domain::TableDef& table, TableLayouts& layouts, domain::ByteSpan row);
    // The header's column count when `layout` is a row's shorter layout
    // (not the table's full one) and the record holds bytes past its end.
    static std::optional<std::uint32_t> Overrun(const TableLayouts& layouts, const RowLayout& layout,
                                                const RowAreas& areas);
    static bool Matches(const TableLayouts& layouts, const domain::TableDef& table);
    static void Finish(const domain::TableDef& table, RowLayout& layout, std::uint64_t storedColumns);
    domain::ColumnValue DecodeCell(const Cell& cell, const RowAreas& areas, const domain::ColumnDef& column) const;
    // The areas of `row` under `layout`.
    static RowAreas AreasOf(const RowLayout& layout, domain::ByteSpan row);
    // Where one cell lies; Null where DecodeCellInto would give NULL.
    static CellBytes LocateCell(const Cell& cell, const RowAreas& areas);
    // The decoders proper, writing into a value's storage: a refilled row
    // keeps the storage of its previous values, text and binary buffers
    // included, instead of building and moving a new value per cell.
    void DecodeCellInto(const Cell& cell, const RowAreas& areas, const domain::ColumnDef& column,
                        domain::ColumnValueStorage& out) const;
    void DecodeFixedInto(const domain::ColumnDef& column, domain::ByteSpan bytes, domain::ColumnValueStorage& out) const;
    void DecodeVarLengthInto(const domain::ColumnDef& column, domain::ByteSpan bytes, bool oneByte,
                             domain::ColumnValueStorage& out) const;
    static RowLayout ClassLayout(const domain::TableDef& table);
    static std::optional<RowLayout> PositionLayout(const domain::TableDef& table, std::uint64_t maxOrdinal);

    // Damage of the row being decoded: reports a malformed record once per row.
    void RecordMalformed(std::string_view column, std::string_view message) const;
    void CellDamage(domain::DamageKind kind, const domain::ColumnDef& column, std::string message) const;
    void CheckValue(const domain::ColumnDef& column, const domain::ColumnValueStorage& value) const;

    std::shared_ptr<ILobChainRegistry> registry_;
    // The sink of the DecodeInto call under way, or null.
    mutable domain::IDamageSink* damage_ = nullptr;
    mutable bool rowMalformed_ = false;
    std::unordered_map<const domain::TableDef*, TableLayouts> layouts_;
    // The table decoded last and its layouts (an element of layouts_, whose
    // address survives rehashing).
    const domain::TableDef* lastTable_ = nullptr;
    TableLayouts* lastLayouts_ = nullptr;
    std::vector<domain::ColumnValue> values_;  // per-row scratch, reused
    std::optional<RowLayout> oneRowLayout_;    // a short-row layout not kept in the cache
};

}  // namespace sdf::parsing
