/*
 * Owns the parts of an opened file handed over by OpenSdfFile and answers table queries from them.
 * Construction builds the table definitions from the catalog, recording catalog damage, then lets
 * the catalog scanner give each table its data pages; reads rely on both. Each query looks a table
 * up by name, throwing NoSuchTableException for an unknown one, and hands storage, page directory
 * and decoder to a TableRowRange or ColumnarScan. Table info for all tables is read once, on the
 * first DescribeTable call.
 */
#include "sdf/application/sqlce_database.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "sdf/domain/exceptions.hpp"
#include "sdf/parsing/file_header.hpp"

namespace sdf::application {

SqlceDatabase::SqlceDatabase(parsing::SdfDatabaseComponents components)
    : encryptionMode_(components.encryptionMode),
      storage_(std::move(components.storage)),
      pageDirectory_(std::move(components.pageDirectory)),
      catalogScanner_(std::move(components.catalogScanner)),
      catalogBuilder_(std::move(components.catalogBuilder)),
      lobRegistry_(std::move(components.lobRegistry)),
      rowDecoder_(std::move(components.rowDecoder)),
      fragmentReassembler_(std::move(components.fragmentReassembler)),
      tableInfoReader_(std::move(components.tableInfoReader)) {
    // Tables must exist before AssignDataPages, which maps them by object id.
    tables_ = catalogBuilder_->BuildTables(*storage_, &catalogDamage_);
    AssignDataPages();
}

// Opens with an empty password.
SqlceDatabase::SqlceDatabase(const std::string& path) : SqlceDatabase(parsing::OpenSdfFile(path, std::string())) {}

SqlceDatabase::SqlceDatabase(const std::string& path, const std::string& password)
    : SqlceDatabase(parsing::OpenSdfFile(path, password)) {}

domain::EncryptionMode SqlceDatabase::GetEncryptionMode(const std::string& path) {
    return parsing::ReadSdfEncryptionMode(path);
}

void SqlceDatabase::AssignDataPages() {
    // Walking the names in order and overwriting lets the last name win a
    // shared object id.
    std::map<std::uint32_t, domain::TableDef*> tablesById;
    for (auto& [name, table] : tables_) tablesById[table.ObjectId()] = &table;
    catalogScanner_->AssignDataPages(*storage_, tablesById);
}

std::vector<std::string> SqlceDatabase::ListTables() const {
    std::vector<std::string> names;
    names.reserve(tables_.size());
    for (const auto& entry : tables_) names.push_back(entry.first);
    return names;
}

const domain::TableDef& SqlceDatabase::RequireTable(const std::string& name) const {
    auto it = tables_.find(name);
    if (it == tables_.end()) throw domain::NoSuchTableException(name);
    return it->second;
}

std::vector<ColumnSchema> SqlceDatabase::TableSchema(const std::string& name) const {
    const domain::TableDef& table = RequireTable(name);
    std::vector<ColumnSchema> schema;
    schema.reserve(table.Columns().size());
    for (const domain::ColumnDef& column : table.Columns()) {
        ColumnSchema entry;
        entry.ordinal = column.Ordinal();
        entry.name = column.Name();
        // Precision and scale are set only for Numeric columns; others keep the entry's defaults.
        entry.typeName = domain::NameOf(column.Type());
        entry.declaredSize = column.DeclaredSize();
        if (column.Type() == domain::ColumnType::Numeric) {
            entry.precision = column.Precision();
            entry.scale = column.Scale();
        }
        schema.push_back(std::move(entry));
    }
    return schema;
}

std::vector<domain::Row> SqlceDatabase::ReadTable(const std::string& name) const {
    TableRowRange range = IterateTable(name);
    std::vector<domain::Row> rows;
    auto end = range.end();
    // Collects every row in memory; no damage sink is given here.
    for (auto it = range.begin(); it != end; ++it) rows.push_back(*it);
    return rows;
}

TableRowRange SqlceDatabase::IterateTable(const std::string& name, domain::IDamageSink* damage) const {
    const domain::TableDef& table = RequireTable(name);
    return TableRowRange(storage_.get(), &table, rowDecoder_.get(), pageDirectory_.get(),
                         damage);
}

std::unique_ptr<ColumnarScan> SqlceDatabase::ScanColumns(const std::string& name,
                                                        const std::optional<std::vector<std::string>>& columns,
                                                        std::uint64_t batchRows) const {
    const auto& defs = RequireTable(name).Columns();
    std::vector<std::size_t> places;
    if (!columns) {
        // No list means every column, in table order.
        for (std::size_t i = 0; i < defs.size(); ++i) places.push_back(i);
    } else {
        // A name given twice maps to the same place and is refused as already requested.
        for (const std::string& wanted : *columns) {
            const auto found = std::find_if(defs.begin(), defs.end(),
                                            [&](const domain::ColumnDef& c) { return c.Name() == wanted; });
            // A name not found becomes a place past the last column, which
            // ScanColumnPlaces refuses in the request's order.
            places.push_back(static_cast<std::size_t>(found - defs.begin()));
        }
    }
    return ScanColumnPlaces(name, std::move(places), batchRows);
}

std::unique_ptr<ColumnarScan> SqlceDatabase::ScanColumnPlaces(const std::string& name, std::vector<std::size_t> places,
                                                             std::uint64_t batchRows) const {
    const domain::TableDef& table = RequireTable(name);
    // Zero rows per batch is refused before the places are checked.
    if (batchRows == 0) throw std::invalid_argument("batch_rows must be at least 1");
    for (std::size_t k = 0; k < places.size(); ++k) {
        const std::string position = "columns[" + std::to_string(k) + "]";
        // The error names the request position, since the place itself came from an unknown name.
        if (places[k] >= table.Columns().size()) throw std::invalid_argument(position + " is not a column of table " + name);
        // Each place is checked against the ones before it: places {2, 0, 2} fail at columns[2].
        if (std::find(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(k), places[k]) !=
            places.begin() + static_cast<std::ptrdiff_t>(k)) {
            throw std::invalid_argument(position + " names a column already requested");
        }
    }
    return std::make_unique<ColumnarScan>(*storage_, pageDirectory_, *fragmentReassembler_, table, std::move(places),
                                          batchRows);
}

std::uint64_t SqlceDatabase::CountRows(const std::string& name) const { return IterateTable(name).CountRows(); }

const domain::TableInfo& SqlceDatabase::DescribeTable(const std::string& name) const {
    // Checked first so an unknown name throws before the costly read of all tables.
    RequireTable(name);
    // call_once reads the info of every table once; concurrent first callers wait for it.
    std::call_once(tableInfosRead_, [this] { tableInfos_ = tableInfoReader_->ReadTables(*storage_, tables_); });
    // at throws std::out_of_range if the reader gave no entry for this name.
    return tableInfos_.at(name);
}

parsing::FileCollation SqlceDatabase::GetCollation(const std::string& path) { return parsing::ReadFileCollation(path); }

}  // namespace sdf::application
