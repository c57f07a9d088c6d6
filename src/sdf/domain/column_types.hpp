#pragma once

// Column types and table definitions: the vocabulary in which the catalog,
// the row decoder and the facade speak about a table's shape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sdf::domain {

// Type codes exactly as stored in the catalog field SysColumnType.
// NChar (7) and Real (16) are produced only for tables whose catalog rows
// were written by the engine (see TableCatalogBuilder); elsewhere those
// codes are Unknown.
enum class ColumnType : std::uint16_t {
    TinyInt = 0,
    SmallInt = 1,
    Int = 3,
    BigInt = 5,
    NChar = 7,
    NVarChar = 8,
    NText = 9,
    Binary = 10,
    VarBinary = 11,
    Image = 12,
    DateTime = 13,
    UniqueIdentifier = 14,
    Bit = 15,
    Real = 16,
    Float = 17,
    Money = 18,
    Numeric = 19,
    Unknown = 0xFFFF,
};

bool IsBitColumnType(ColumnType type);
bool IsVarLengthColumnType(ColumnType type);
bool IsLobColumnType(ColumnType type);
bool IsNumericColumnType(ColumnType type);
std::uint16_t DeclaredSizeOfNumeric(std::uint8_t precision);
std::uint64_t FixedSizeOf(ColumnType type, std::uint16_t declaredSize);
std::string_view NameOf(ColumnType type);

class ColumnDef {
public:
    ColumnDef(std::string name, std::uint16_t ordinal, std::uint8_t dbType, ColumnType type, std::uint16_t size,
              std::uint8_t precision, std::uint8_t scale);

    const std::string& Name() const { return name_; }
    std::uint16_t Ordinal() const { return ordinal_; }
    std::uint8_t DbType() const { return dbType_; }
    ColumnType Type() const { return type_; }
    std::uint8_t Precision() const { return precision_; }
    std::uint8_t Scale() const { return scale_; }

    bool IsBit() const { return IsBitColumnType(type_); }
    bool IsVarLength() const { return IsVarLengthColumnType(type_); }
    bool IsLob() const { return IsLobColumnType(type_); }
    bool IsNumeric() const { return IsNumericColumnType(type_); }

    std::uint16_t DeclaredSize() const;
    std::uint64_t FixedSize() const { return FixedSizeOf(type_, size_); }

    // The column's physical place in a row as the engine catalog records it
    // (SysColumnPosition): byte offset in the fixed area for fixed columns,
    // index in the entry array for variable-length columns, bit index for bit
    // columns. Empty when the catalog gives none.
    const std::optional<std::uint16_t>& Position() const { return position_; }
    void SetPosition(std::optional<std::uint16_t> position) { position_ = position; }

private:
    std::string name_;
    std::uint16_t ordinal_;
    std::uint8_t dbType_;
    ColumnType type_;
    std::uint16_t size_;
    std::uint8_t precision_;
    std::uint8_t scale_;
    std::optional<std::uint16_t> position_;
};

class TableDef {
public:
    TableDef(std::string name, std::uint32_t objectId);

    const std::string& Name() const { return name_; }
    // The id its data pages carry as their owner (see the catalog scanner).
    std::uint32_t ObjectId() const { return objectId_; }
    const std::vector<ColumnDef>& Columns() const { return columns_; }
    std::vector<ColumnDef>& Columns() { return columns_; }
    const std::vector<std::uint64_t>& DataPageNumbers() const { return dataPageNumbers_; }
    std::vector<std::uint64_t>& DataPageNumbers() { return dataPageNumbers_; }

    // True when every column carries a catalog position that passed the
    // layout checks: rows are then laid out by position, not by column class.
    bool UsesPositions() const { return usesPositions_; }
    void SetUsesPositions(bool value) { usesPositions_ = value; }

    // SysTablePageId as the catalog stores it: names the table's own page.
    std::uint32_t TablePageId() const { return tablePageId_; }
    void SetTablePageId(std::uint32_t value) { tablePageId_ = value; }

private:
    std::string name_;
    std::uint32_t objectId_;
    std::vector<ColumnDef> columns_;
    std::vector<std::uint64_t> dataPageNumbers_;
    bool usesPositions_ = false;
    std::uint32_t tablePageId_ = 0;
};

}  // namespace sdf::domain
