/*
 * Classifies column types and derives their sizes. A set of predicates sorts types into bit,
 * variable-length, large-object and numeric. FixedSizeOf gives a type's fixed width, and is 0 for
 * bit and variable-length types. NameOf gives display names, and the ColumnDef and TableDef
 * constructors store what they are given. ColumnDef::DeclaredSize uses DeclaredSizeOfNumeric for
 * numeric columns.
 */
#include "sdf/domain/column_types.hpp"

namespace sdf::domain {

bool IsBitColumnType(ColumnType type) { return type == ColumnType::Bit; }

bool IsVarLengthColumnType(ColumnType type) {
    return type == ColumnType::NVarChar || type == ColumnType::NText || type == ColumnType::VarBinary ||
           type == ColumnType::Image;
}

bool IsLobColumnType(ColumnType type) { return type == ColumnType::NText || type == ColumnType::Image; }

bool IsNumericColumnType(ColumnType type) { return type == ColumnType::Numeric; }

// Half the precision rounded up, plus one byte. Precision 18 gives 19/2+1 = 10, and precision 1
// gives 1+1 = 2.
std::uint16_t DeclaredSizeOfNumeric(std::uint8_t precision) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(precision) + 1) / 2 + 1);
}

// Bit and variable-length types return 0 before the switch, so their cases never reach it. Every
// numeric column reports 19 whatever its precision. A zero declared size falls back to 1 for
// Binary and to 4 for any other type in the default branch, NChar included.
std::uint64_t FixedSizeOf(ColumnType type, std::uint16_t declaredSize) {
    if (IsBitColumnType(type) || IsVarLengthColumnType(type)) return 0;
    switch (type) {
        case ColumnType::TinyInt: return 1;
        case ColumnType::SmallInt: return 2;
        case ColumnType::Int: return 4;
        case ColumnType::Real: return 4;
        case ColumnType::BigInt:
        case ColumnType::DateTime:
        case ColumnType::Float:
        case ColumnType::Money: return 8;
        case ColumnType::UniqueIdentifier: return 16;
        case ColumnType::Numeric: return 19;
        case ColumnType::Binary: return declaredSize != 0 ? declaredSize : 1;
        default: return declaredSize != 0 ? declaredSize : 4;
    }
}

// Some types share one name: NChar and NVarChar print the same, as do Real and Float. Any type not
// listed prints "unknown".
std::string_view NameOf(ColumnType type) {
    switch (type) {
        case ColumnType::TinyInt: return "tinyint";
        case ColumnType::SmallInt: return "smallint";
        case ColumnType::Int: return "int";
        case ColumnType::BigInt: return "bigint";
        case ColumnType::NChar:
        case ColumnType::NVarChar: return "nvarchar/nchar";
        case ColumnType::NText: return "ntext";
        case ColumnType::Binary: return "binary";
        case ColumnType::VarBinary: return "varbinary";
        case ColumnType::Image: return "image";
        case ColumnType::DateTime: return "datetime";
        case ColumnType::UniqueIdentifier: return "uniqueidentifier";
        case ColumnType::Bit: return "bit";
        case ColumnType::Real:
        case ColumnType::Float: return "float/real";
        case ColumnType::Money: return "money";
        case ColumnType::Numeric: return "numeric/decimal";
        default: return "unknown";
    }
}

ColumnDef::ColumnDef(std::string name, std::uint16_t ordinal, std::uint8_t dbType, ColumnType type,
                     std::uint16_t size, std::uint8_t precision, std::uint8_t scale)
    : name_(std::move(name)),
      ordinal_(ordinal),
      dbType_(dbType),
      type_(type),
      size_(size),
      precision_(precision),
      scale_(scale) {}

// A bit column reports 1 whatever size_ holds, and a numeric column derives its size from
// precision_ instead of size_.
std::uint16_t ColumnDef::DeclaredSize() const {
    if (IsBit()) return 1;
    if (IsNumeric()) return DeclaredSizeOfNumeric(precision_);
    return size_;
}

TableDef::TableDef(std::string name, std::uint32_t objectId) : name_(std::move(name)), objectId_(objectId) {}

}  // namespace sdf::domain
