/*
 * Builds one TableInfo per table of the table catalog from the engine's catalog rows. ReadTables
 * works in three passes. The first decodes every catalog row and groups it by owning table into
 * TableRows. The second promotes each table whose rows pass AsEngineTable into an EngineTable,
 * which resolves column ordinals and index keys. The third writes the output: a table without an
 * EngineTable gets PlainTableInfo, and an engine table gets full column details, identity from its
 * table page, keys, foreign keys and the indexes left over. Foreign keys can only point at tables
 * that reached the engine form.
 */
#include "sdf/parsing/table_info_reader.hpp"

#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "sdf/parsing/catalog_record.hpp"
#include "sdf/parsing/table_page.hpp"

namespace sdf::parsing {

namespace {

using domain::ColumnDef;
using domain::TableDef;
using domain::TableInfo;
using Names = std::vector<std::string>;

// Codes held in CatalogRecord::constraintType. Only these three kinds are read, and a constraint
// of any other code is ignored.
constexpr std::uint32_t kPrimaryKeyConstraint = 0;
constexpr std::uint32_t kUniqueConstraint = 1;
constexpr std::uint32_t kForeignKeyConstraint = 2;
// The columnAutoType value that marks an identity column. The two type codes pick which integer
// range IdentityOf expects on the table page.
constexpr std::uint16_t kIdentityAutoType = 0;
constexpr std::uint16_t kIntTypeCode = 3;
constexpr std::uint16_t kBigIntTypeCode = 5;

// A column row as the table catalog accepts it, with the engine record
// beside it when the row is one.
struct ColumnRow {
    std::string name;
    // The stored type code, which the plain form keeps for its "unknown(N)" text.
    std::uint16_t typeCode;
    // Empty when the row's bytes do not decode as an engine record. AsEngineTable then rejects the
    // whole table.
    std::optional<CatalogRecord> record;
};

// Every catalog row that names one table, in catalog order.
struct TableRows {
    // Set by the first table row with this name, so later rows with the same name are dropped and
    // `table` comes from the first one.
    bool seen = false;
    // Present only when that first table row also decodes as an engine record.
    std::optional<CatalogRecord> table;
    std::vector<ColumnRow> columns;
    std::vector<CatalogRecord> indexes;
    std::vector<CatalogRecord> constraints;
};

// An index whose key decoded to column names of its table, in key order. `unique` comes from the
// IndexUnique bit.
struct ParsedIndex {
    std::string name;
    Names columns;
    bool unique;
};

// A table described in full: its column records by SysObjectOrdinal and its
// indexes with valid keys, in catalog order.
struct EngineTable {
    // Both pointers refer into ReadTables' arguments and locals, so an EngineTable is valid only
    // inside that call.
    const TableDef* def = nullptr;
    const TableRows* rows = nullptr;
    // Slot i holds the column record whose 0-based SysObjectOrdinal is i. After AsEngineTable
    // succeeds, no slot is null.
    std::vector<const CatalogRecord*> byOrdinal;
    std::vector<ParsedIndex> indexes;
    // Index name -> its place in `indexes`; the first of a repeated name.
    std::map<std::string, std::size_t> indexByName;

    // Returns null for an unknown name. With repeated names, it returns the first index in catalog
    // order.
    const ParsedIndex* Index(const std::string& name) const {
        auto it = indexByName.find(name);
        return it == indexByName.end() ? nullptr : &indexes[it->second];
    }

    // The column names a key lists, or empty when an entry names no column
    // of this table or carries another type code.
    std::optional<Names> KeyColumns(const std::optional<domain::ByteVector>& key) const {
        // Assumes byOrdinal is complete, because it dereferences every slot it reaches. An absent
        // key and an undecodable key both give nullopt.
        if (!key) return std::nullopt;
        const auto entries = DecodeCatalogKey(*key);
        if (!entries) return std::nullopt;
        Names names;
        names.reserve(entries->size());
        for (const CatalogKeyEntry& e : *entries) {
            if (e.objectOrdinal >= byOrdinal.size()) return std::nullopt;
            // The entry's type code must equal the column's stored type. A key whose ordinals are
            // in range but whose types differ is rejected as a whole.
            if (e.typeCode != *byOrdinal[e.objectOrdinal]->columnType) return std::nullopt;
            names.push_back(def->Columns()[e.objectOrdinal].Name());
        }
        return names;
    }
};

// The engine form: the table row and every column row are engine rows, and
// their SysObjectOrdinal values put the columns exactly where the table
// catalog has them.
std::optional<EngineTable> AsEngineTable(const TableDef& def, const TableRows& rows) {
    const std::vector<ColumnDef>& columns = def.Columns();
    // Counts must match, and a table with no columns never takes the engine form.
    if (!rows.table || columns.empty() || rows.columns.size() != columns.size()) return std::nullopt;
    EngineTable table;
    table.def = &def;
    table.rows = &rows;
    table.byOrdinal.assign(columns.size(), nullptr);
    for (const ColumnRow& c : rows.columns) {
        if (!c.record || !c.record->objectOrdinal || !c.record->columnType || !c.record->columnSize) {
            return std::nullopt;
        }
        const std::uint16_t ordinal = *c.record->objectOrdinal;
        // With the counts equal, in-range and unique ordinals fill every slot. For example, three
        // columns with ordinals 0, 2, 2 fail on the second 2.
        if (ordinal >= columns.size() || table.byOrdinal[ordinal] != nullptr) return std::nullopt;
        // SysObjectOrdinal is 0-based and the catalog ordinal is 1-based: ordinal 0 must be the
        // column whose Ordinal() is 1 and whose name matches.
        if (columns[ordinal].Name() != c.name || columns[ordinal].Ordinal() != ordinal + 1) return std::nullopt;
        table.byOrdinal[ordinal] = &*c.record;
    }
    // Indexes are read only after byOrdinal is full, because KeyColumns reads it. A bad key drops
    // that one index and keeps the table.
    for (const CatalogRecord& index : rows.indexes) {
        std::optional<Names> key = table.KeyColumns(index.indexKey);
        if (!key) continue;
        // A repeated index name keeps the first occurrence. The name was already checked to be
        // present when the row was grouped.
        if (!table.indexByName.emplace(*index.name, table.indexes.size()).second) continue;
        table.indexes.push_back(ParsedIndex{*index.name, std::move(*key), index.Has(CatalogBit::IndexUnique)});
    }
    return table;
}

// Strips the C whitespace set from both ends, so "  (0)\n" becomes "(0)". Whitespace-only text
// yields no default, the same as an absent one.
std::optional<std::string> TrimmedDefault(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const char* space = " \t\r\n\f\v";
    const std::size_t first = text->find_first_not_of(space);
    if (first == std::string::npos) return std::nullopt;
    const std::size_t last = text->find_last_not_of(space);
    return text->substr(first, last - first + 1);
}

// The identity counters of a table page, when its type range is that of the
// identity column's type.
domain::IdentityInfo IdentityOf(std::uint16_t typeCode, const std::optional<TablePage>& page) {
    domain::IdentityInfo identity;
    // A missing page or a zero increment leaves the IdentityInfo default-constructed.
    if (!page || page->identityIncrement == 0) return identity;
    std::int64_t min = 0, max = 0;
    if (typeCode == kIntTypeCode) {
        min = std::numeric_limits<std::int32_t>::min();
        max = std::numeric_limits<std::int32_t>::max();
    } else if (typeCode == kBigIntTypeCode) {
        min = std::numeric_limits<std::int64_t>::min();
        max = std::numeric_limits<std::int64_t>::max();
    } else {
        return identity;
    }
    // For an INT column the page must hold exactly -2147483648 and 2147483647. Anything else is
    // taken as stale counters from a dropped identity column.
    if (page->identityMin != min || page->identityMax != max) return identity;
    identity.seed = page->identitySeed;
    identity.increment = page->identityIncrement;
    identity.next = page->identityNext;
    return identity;
}

// Plain form: the columns as the table catalog has them, nothing else.
TableInfo PlainTableInfo(const TableDef& def, const TableRows* rows) {
    // With `rows` null, every column of unknown type reads "unknown".
    TableInfo info;
    info.name = def.Name();
    for (const ColumnDef& c : def.Columns()) {
        domain::ColumnInfo column;
        column.name = c.Name();
        column.ordinal = c.Ordinal();
        if (c.Type() != domain::ColumnType::Unknown) {
            column.sqlType =
                domain::SqlTypeText(static_cast<std::uint16_t>(c.Type()), c.DeclaredSize(), c.Precision(), c.Scale());
        } else {
            // The stored code, as the row carrying this column's name has it.
            column.sqlType = "unknown";
            // The first column row with the same name supplies the code: for example, code 42
            // gives "unknown(42)".
            if (rows != nullptr) {
                for (const ColumnRow& row : rows->columns) {
                    if (row.name == c.Name()) {
                        column.sqlType = "unknown(" + std::to_string(row.typeCode) + ")";
                        break;
                    }
                }
            }
        }
        info.columns.push_back(std::move(column));
    }
    return info;
}

}  // namespace

TableInfoReader::TableInfoReader(std::shared_ptr<ICatalogPageScanner> scanner,
                                 std::shared_ptr<ICatalogRowDecoder> decoder,
                                 std::shared_ptr<const PageDirectory> directory)
    : scanner_(std::move(scanner)), decoder_(std::move(decoder)), directory_(std::move(directory)) {}

// Only rows that name a table are grouped. Tables in `tables` with no rows at all still get a
// plain entry.
std::map<std::string, TableInfo> TableInfoReader::ReadTables(const domain::IPageStorage& storage,
                                                             const std::map<std::string, TableDef>& tables) const {
    // Catalog rows by the table they belong to. Table and column rows are
    // taken under the table catalog's own conditions, so both see the same
    // rows; index and constraint rows count only in the engine form.
    std::map<std::string, TableRows> byTable;
    // Each row is decoded twice: by the decoder, for its kind and the table catalog's fields, and
    // by DecodeCatalogRecord, for the engine record kept beside it.
    for (const domain::ByteVector& bytes : scanner_->CollectCatalogRows(storage)) {
        const std::optional<CatalogRow> row = decoder_->Decode(bytes);
        if (!row) continue;
        switch (row->kind) {
            case CatalogRowKind::Table: {
                // A table row needs a name and a page id before it counts. Rows without them never
                // set `seen`.
                if (!row->name || !row->tablePageId) break;
                TableRows& rows = byTable[*row->name];
                if (rows.seen) break;
                rows.seen = true;
                rows.table = DecodeCatalogRecord(bytes);
                break;
            }
            case CatalogRowKind::Column:
                // Column rows are appended without de-duplication. A repeated column makes the
                // count exceed the table catalog's, which sends the table to the plain form.
                if (!row->owner || !row->name || !row->cedbInfoHigh || !row->columnType || !row->columnSize) break;
                byTable[*row->owner].columns.push_back(
                    ColumnRow{*row->name, *row->columnType, DecodeCatalogRecord(bytes)});
                break;
            case CatalogRowKind::Index:
            case CatalogRowKind::Constraint: {
                std::optional<CatalogRecord> record = DecodeCatalogRecord(bytes);
                // Index and constraint rows are kept only as engine records with an owner and a
                // name, because later steps dereference `name` unconditionally.
                if (!record || !record->owner || !record->name) break;
                TableRows& rows = byTable[*record->owner];
                (row->kind == CatalogRowKind::Index ? rows.indexes : rows.constraints).push_back(std::move(*record));
                break;
            }
            default: break;
        }
    }

    // Every engine table is built before any output is written, so a foreign key can find a target
    // table that sorts later, or its own table.
    std::map<std::string, EngineTable> engineTables;
    for (const auto& [name, def] : tables) {
        auto rows = byTable.find(name);
        if (rows == byTable.end()) continue;
        if (std::optional<EngineTable> table = AsEngineTable(def, rows->second)) {
            engineTables.emplace(name, std::move(*table));
        }
    }

    std::map<std::string, TableInfo> out;
    for (const auto& [name, def] : tables) {
        auto engine = engineTables.find(name);
        if (engine == engineTables.end()) {
            auto rows = byTable.find(name);
            out.emplace(name, PlainTableInfo(def, rows == byTable.end() ? nullptr : &rows->second));
            continue;
        }
        const EngineTable& table = engine->second;
        TableInfo info;
        info.name = name;

        std::optional<TablePage> page;
        // A missing page id or a failed ReadTablePage leaves `page` empty. rowCount and identity
        // then keep their defaults.
        if (table.rows->table->tablePageId) page = ReadTablePage(storage, *directory_, *table.rows->table->tablePageId);
        if (page) info.rowCount = page->rowCount;

        for (std::size_t i = 0; i < def.Columns().size(); ++i) {
            const CatalogRecord& rec = *table.byOrdinal[i];
            domain::ColumnInfo column;
            column.name = def.Columns()[i].Name();
            column.ordinal = def.Columns()[i].Ordinal();
            // A missing precision or scale is passed as 0.
            column.sqlType = domain::SqlTypeText(*rec.columnType, *rec.columnSize, rec.columnPrecision.value_or(0),
                                                 rec.columnScale.value_or(0));
            column.nullable = rec.Has(CatalogBit::ColumnNullable);
            column.defaultExpression = TrimmedDefault(rec.columnDefault);
            // An identity column is reported as not nullable whatever its nullable bit says, and
            // its counters are checked against its own type code.
            if (rec.columnAutoType == kIdentityAutoType) {
                column.identity = IdentityOf(*rec.columnType, page);
                column.nullable = false;
            }
            info.columns.push_back(std::move(column));
        }

        // Primary key and UNIQUE constraints: each is named like the index
        // that backs it, and takes that index's key.
        std::set<std::string> backing;
        // The primary key and UNIQUE constraints are read in catalog order, so the first primary
        // key that resolves wins.
        for (const CatalogRecord& c : table.rows->constraints) {
            if (c.constraintType != kPrimaryKeyConstraint && c.constraintType != kUniqueConstraint) continue;
            // Without an explicit backing index name, the constraint's own name is looked up as
            // the index name.
            const ParsedIndex* index = table.Index(c.constraintIndex.value_or(*c.name));
            // A table has one primary key: a second one is damage, left out.
            if (index == nullptr || (c.constraintType == kPrimaryKeyConstraint && info.primaryKey)) continue;
            backing.insert(index->name);
            domain::KeyInfo key{*c.name, index->columns};
            if (c.constraintType == kUniqueConstraint) {
                info.unique.push_back(std::move(key));
            } else {
                info.primaryKey = std::move(key);
            }
        }
        // Primary key columns are forced to not nullable.
        if (info.primaryKey) {
            const std::set<std::string> keyColumns(info.primaryKey->columns.begin(), info.primaryKey->columns.end());
            for (domain::ColumnInfo& column : info.columns) {
                if (keyColumns.count(column.name) != 0) column.nullable = false;
            }
        }

        for (const CatalogRecord& c : table.rows->constraints) {
            // A foreign key needs both a target table and a target index name, or it is skipped.
            if (c.constraintType != kForeignKeyConstraint || !c.constraintTargetTable || !c.constraintTargetIndex) {
                continue;
            }
            std::optional<Names> columns = table.KeyColumns(c.constraintKey);
            // The target must be in engine form. A foreign key to a plain-form table is left out.
            auto target = engineTables.find(*c.constraintTargetTable);
            if (!columns || target == engineTables.end()) continue;
            const ParsedIndex* targetIndex = target->second.Index(*c.constraintTargetIndex);
            // An absent action code is passed as ~0u. The foreign key is kept only when both codes
            // map to an action.
            const auto onDelete = domain::ReferentialActionFromCode(c.constraintOnDelete.value_or(~0u));
            const auto onUpdate = domain::ReferentialActionFromCode(c.constraintOnUpdate.value_or(~0u));
            // The referencing key and the target index must have the same number of columns. Their
            // types are not compared here.
            if (targetIndex == nullptr || targetIndex->columns.size() != columns->size() || !onDelete || !onUpdate) {
                continue;
            }
            info.foreignKeys.push_back(domain::ForeignKeyInfo{*c.name, std::move(*columns), *c.constraintTargetTable,
                                                              targetIndex->columns, *onDelete, *onUpdate});
        }

        // Each remaining index is listed in catalog order, but only if no constraint took it.
        for (const ParsedIndex& index : table.indexes) {
            if (backing.count(index.name) == 0) {
                info.indexes.push_back(domain::IndexInfo{index.name, index.columns, index.unique});
            }
        }
        out.emplace(name, std::move(info));
    }
    return out;
}

}  // namespace sdf::parsing
