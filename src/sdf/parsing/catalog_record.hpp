#pragma once

// Every field of a catalog row as the engine writes it. The table catalog
// needs only names, types and places (CatalogRowDecoder); the whole table
// definition (NOT NULL, IDENTITY, DEFAULT, keys, indexes) needs the rest.
//
// ENGINE CATALOG ROW (a data row of the catalog's own 38-field table)
//
//   offset  width  content
//   0       4      u32 = 38, the number of fields stored
//   4       5      null bitmap: field n is NULL when bit n&7 of byte 4+n/8 is set
//   9       2      bit area, u16: bit j holds the j-th bit field (below)
//   11      58     fixed fields, each at its own place whatever the object type
//   69      20     ten u16 offset words, one per variable field: bits 0-14
//                  the field's start counted from byte 89 (always 0 for the
//                  first); a field ends where the next one starts, the last
//                  at the row end; bit 15 marks text stored one byte per
//                  character
//   89      ...    variable data
//
//   fixed field             field  offset  width
//     SysObjectType             0     11     2   1 table, 2 index, 4 column, 8 constraint
//     SysObjectVersion          4     13     8
//     SysObjectOrdinal          5     21     2   a column's place, from 0
//     SysObjectCedbInfo         6     23     4
//     SysTablePageId            7     27     4   bits 0-19: lid of the table's own page
//     SysTableNick              8     31     4
//     SysTableTrackingType      9     35     2
//     SysTableDdlGranted       10     37     4
//     SysColumnType            13     41     2   type code
//     SysColumnSize            14     43     2   bytes (two per nchar/nvarchar character)
//     SysColumnPrecision       15     45     1
//     SysColumnScale           16     46     1
//     SysColumnAutoType        20     47     2   0: identity column, 1000 otherwise
//     SysColumnPosition        21     49     2   physical place in a row
//     SysIndexRoot             24     51     4
//     SysIndexNullOption       27     55     2   1 only for a primary key's index
//     SysConstraintType        30     57     4   0 PRIMARY KEY, 1 UNIQUE, 2 FOREIGN KEY, 3 DEFAULT
//     SysConstraintOnDelete    34     61     4   0 NO ACTION, 1 CASCADE, 2 SET NULL, 3 SET DEFAULT
//     SysConstraintOnUpdate    35     65     4   as OnDelete; 0xFFFFFFFF on other constraints
//
//   bit field (bit in the area)    variable field (word), in stored order
//     0 SysObjectIsSystem            0 SysObjectOwner      text: the table an object belongs to
//     1 SysTableReadOnly             1 SysObjectName       text
//     2 SysTableCompressed           2 SysColumnDefault    text: the DEFAULT expression
//     3 SysColumnFixed               3 SysIndexKey         key entries (below)
//     4 SysColumnNullable            4 SysIndexHistogram   bytes
//     5 SysColumnWriteable           5 SysConstraintIndex  text: the constraint's own index
//     6 SysColumnCompressed          6 SysConstraintTargetIndex   text
//     7 SysIndexUnique               7 SysConstraintTargetTable   text
//     8 SysIndexPositional           8 SysConstraintKey    key entries (below)
//                                    9 SysConstraintColumn text
//
// KEY ENTRIES (SysIndexKey, SysConstraintKey): 20 bytes per key column, in
// key order. u32 w at the entry's start: w & 0x3FFF is the column's
// SysObjectOrdinal, w >> 14 its type code; bytes 8-11 hold comparison flags.
//
// Texts are stored like nvarchar cells: one byte per character or UTF-16LE
// by the flag, ended by U+0000.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdf/domain/byte_span.hpp"
#include "sdf/parsing/catalog_row_decoder.hpp"

namespace sdf::parsing {

// Bits of the bit area.
enum class CatalogBit : std::uint16_t {
    IsSystem = 1u << 0,
    TableReadOnly = 1u << 1,
    TableCompressed = 1u << 2,
    ColumnFixed = 1u << 3,
    ColumnNullable = 1u << 4,
    ColumnWriteable = 1u << 5,
    ColumnCompressed = 1u << 6,
    IndexUnique = 1u << 7,
    IndexPositional = 1u << 8,
};

struct CatalogRecord {
    CatalogRowKind kind = CatalogRowKind::Other;
    std::uint16_t objectType = 0;
    // The bit area with the bits of NULL bit fields cleared.
    std::uint16_t bits = 0;

    std::optional<std::uint64_t> objectVersion;
    std::optional<std::uint16_t> objectOrdinal;
    std::optional<std::uint32_t> cedbInfo;
    std::optional<std::uint32_t> tablePageId;
    std::optional<std::int32_t> tableNick;
    std::optional<std::uint16_t> tableTrackingType;
    std::optional<std::uint32_t> tableDdlGranted;
    std::optional<std::uint16_t> columnType;
    std::optional<std::uint16_t> columnSize;
    std::optional<std::uint8_t> columnPrecision;
    std::optional<std::uint8_t> columnScale;
    std::optional<std::uint16_t> columnAutoType;
    std::optional<std::uint16_t> columnPosition;
    std::optional<std::uint32_t> indexRoot;
    std::optional<std::uint16_t> indexNullOption;
    std::optional<std::uint32_t> constraintType;
    std::optional<std::uint32_t> constraintOnDelete;
    std::optional<std::uint32_t> constraintOnUpdate;

    std::optional<std::string> owner;
    std::optional<std::string> name;
    std::optional<std::string> columnDefault;
    std::optional<domain::ByteVector> indexKey;
    std::optional<domain::ByteVector> indexHistogram;
    std::optional<std::string> constraintIndex;
    std::optional<std::string> constraintTargetIndex;
    std::optional<std::string> constraintTargetTable;
    std::optional<domain::ByteVector> constraintKey;
    std::optional<std::string> constraintColumn;

    bool Has(CatalogBit bit) const { return (bits & static_cast<std::uint16_t>(bit)) != 0; }
};

// Empty unless the row is an engine row: header 38, at least 89 bytes, and
// SysObjectType present. A variable field whose extent does not fit the row
// is left empty, like a NULL one.
std::optional<CatalogRecord> DecodeCatalogRecord(domain::ByteSpan row);

// One entry of a key: the column's SysObjectOrdinal and type code.
struct CatalogKeyEntry {
    std::uint16_t objectOrdinal;
    std::uint32_t typeCode;
};

inline constexpr std::size_t kCatalogKeyEntrySize = 20;

// The entries of a key field; empty when its length is not a non-zero
// multiple of the entry size.
std::optional<std::vector<CatalogKeyEntry>> DecodeCatalogKey(domain::ByteSpan key);

}  // namespace sdf::parsing
