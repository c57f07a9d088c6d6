#pragma once

// Decoding of one system catalog row (layout in page_layout.hpp) into the
// handful of fields the table catalog needs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdf/domain/byte_span.hpp"

namespace sdf::parsing {

// How a catalog field is stored.
enum class CatalogFieldKind : std::uint8_t {
    UInt8 = 0,
    UInt16 = 2,
    Int32 = 3,
    UInt32 = 4,
    Text = 8,
    UInt64 = 10,
    VarBytes = 11,
    LongBytes = 12,
    Bit = 15,
};

bool IsVarLikeKind(CatalogFieldKind kind);
bool IsBitKind(CatalogFieldKind kind);
// Bytes the kind occupies in the fixed part; 0 for variable, bit and unknown kinds.
std::uint64_t FixedKindSize(CatalogFieldKind kind);

struct CatalogFieldSpec {
    std::string_view name;
    CatalogFieldKind kind;
    std::uint8_t nullBit;
    std::int8_t objectType;  // SysObjectType the field applies to, -1 for all
};

inline constexpr std::size_t kCatalogFieldCount = 38;
// The catalog's fields in stored order.
extern const std::array<CatalogFieldSpec, kCatalogFieldCount> kCatalogFields;

enum class CatalogRowKind : int {
    Table = 0,
    Column = 1,
    Index = 2,
    Constraint = 3,
    Other = 4,
};

CatalogRowKind CatalogRowKindFromSysObjectType(std::uint16_t type);

struct CatalogRow {
    CatalogRowKind kind = CatalogRowKind::Other;
    std::optional<std::string> owner;
    std::optional<std::string> name;
    std::optional<std::uint16_t> cedbInfoLow;
    std::optional<std::uint16_t> cedbInfoHigh;
    std::optional<std::uint32_t> tablePageId;
    std::optional<std::uint16_t> columnType;
    std::optional<std::uint16_t> columnSize;
    std::optional<std::uint8_t> columnPrecision;
    std::optional<std::uint8_t> columnScale;
    // Row header: the number of fields stored; the engine writes 38.
    std::uint32_t header = 0;
    // SysObjectOrdinal: a column's place counted from 0 (engine catalogs).
    std::optional<std::uint16_t> objectOrdinal;
    // SysColumnPosition: a column's physical place in a row (engine catalogs).
    std::optional<std::uint16_t> columnPosition;
};

// Catalog text in engine rows, stored like an nvarchar cell: one byte per
// character (oneByte, bit 15 of the field's offset word) or UTF-16LE, closed
// by U+0000 characters at the field's end (which are dropped).
std::string DecodeEngineCatalogText(domain::ByteSpan field, bool oneByte);

class ICatalogRowDecoder {
public:
    virtual ~ICatalogRowDecoder() = default;
    // Empty when the bytes are not a usable catalog record.
    virtual std::optional<CatalogRow> Decode(domain::ByteSpan rowBytes) const = 0;
};

class CatalogRowDecoder final : public ICatalogRowDecoder {
public:
    std::optional<CatalogRow> Decode(domain::ByteSpan rowBytes) const override;

    // True when byte bit/8 lies beyond the bitmap, else bit bit&7 of it.
    static bool IsFieldNull(domain::ByteSpan bitmap, std::uint8_t bit);
};

}  // namespace sdf::parsing
