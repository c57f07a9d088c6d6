#pragma once

// The whole definition of a table as the engine's catalog keeps it: declared
// column types, NOT NULL, IDENTITY, DEFAULT, keys, foreign keys, indexes and
// the row count stored with the table. Plain value types; the parsing layer
// fills them in (see TableInfoReader).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sdf::domain {

// What a foreign key does to the referencing rows when the referenced row is
// deleted or its key updated. Values as stored in the catalog.
enum class ReferentialAction : std::uint32_t {
    NoAction = 0,
    Cascade = 1,
    SetNull = 2,
    SetDefault = 3,
};

// "NO ACTION", "CASCADE", "SET NULL" or "SET DEFAULT".
std::string_view NameOf(ReferentialAction action);
// The action a stored value names; empty for any other value.
std::optional<ReferentialAction> ReferentialActionFromCode(std::uint32_t code);

// A column's declared type written as SQL from its catalog type code, size
// in bytes, precision and scale: "nvarchar(40)" (size 80), "numeric(18,2)",
// "int", ... An unknown code gives "unknown(CODE)".
std::string SqlTypeText(std::uint16_t code, std::uint16_t size, std::uint8_t precision, std::uint8_t scale);

struct IdentityInfo {
    std::int64_t seed = 1;
    std::int64_t increment = 1;
    // The value the next insert gets; empty when the file does not say.
    std::optional<std::int64_t> next;

    bool operator==(const IdentityInfo& o) const {
        return seed == o.seed && increment == o.increment && next == o.next;
    }
    bool operator!=(const IdentityInfo& o) const { return !(*this == o); }
};

struct ColumnInfo {
    std::string name;
    std::uint16_t ordinal = 0;  // 1-based, as in the column schema
    std::string sqlType;
    bool nullable = true;
    std::optional<std::string> defaultExpression;  // as written in the DDL, trimmed
    std::optional<IdentityInfo> identity;

    bool operator==(const ColumnInfo& o) const {
        return name == o.name && ordinal == o.ordinal && sqlType == o.sqlType && nullable == o.nullable &&
               defaultExpression == o.defaultExpression && identity == o.identity;
    }
    bool operator!=(const ColumnInfo& o) const { return !(*this == o); }
};

// A primary key or UNIQUE constraint: its name and its columns in key order.
struct KeyInfo {
    std::string name;
    std::vector<std::string> columns;

    bool operator==(const KeyInfo& o) const { return name == o.name && columns == o.columns; }
    bool operator!=(const KeyInfo& o) const { return !(*this == o); }
};

struct ForeignKeyInfo {
    std::string name;
    std::vector<std::string> columns;
    std::string refTable;
    std::vector<std::string> refColumns;  // entry i is referenced by columns[i]
    ReferentialAction onDelete = ReferentialAction::NoAction;
    ReferentialAction onUpdate = ReferentialAction::NoAction;

    bool operator==(const ForeignKeyInfo& o) const {
        return name == o.name && columns == o.columns && refTable == o.refTable && refColumns == o.refColumns &&
               onDelete == o.onDelete && onUpdate == o.onUpdate;
    }
    bool operator!=(const ForeignKeyInfo& o) const { return !(*this == o); }
};

// An index that backs no primary key or UNIQUE constraint.
struct IndexInfo {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;

    bool operator==(const IndexInfo& o) const { return name == o.name && columns == o.columns && unique == o.unique; }
    bool operator!=(const IndexInfo& o) const { return !(*this == o); }
};

struct TableInfo {
    std::string name;
    std::vector<ColumnInfo> columns;  // by ordinal
    std::optional<KeyInfo> primaryKey;
    std::vector<KeyInfo> unique;
    std::vector<ForeignKeyInfo> foreignKeys;
    std::vector<IndexInfo> indexes;
    // The row count the file stores with the table; empty when it keeps none.
    std::optional<std::uint64_t> rowCount;

    bool operator==(const TableInfo& o) const {
        return name == o.name && columns == o.columns && primaryKey == o.primaryKey && unique == o.unique &&
               foreignKeys == o.foreignKeys && indexes == o.indexes && rowCount == o.rowCount;
    }
    bool operator!=(const TableInfo& o) const { return !(*this == o); }
};

}  // namespace sdf::domain
