#pragma once

// The database facade: one opened .sdf file, its table catalog, and every
// request by table name.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdf/application/columnar_scan.hpp"
#include "sdf/application/table_row_range.hpp"
#include "sdf/domain/column_types.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/domain/encryption_mode.hpp"
#include "sdf/domain/table_info.hpp"
#include "sdf/domain/values.hpp"
#include "sdf/infrastructure/block_pool.hpp"
#include "sdf/parsing/file_collation.hpp"
#include "sdf/parsing/sdf_database_components.hpp"

namespace sdf::application {

// One column as callers see it. precision and scale are set for numeric
// columns only.
struct ColumnSchema {
    std::uint16_t ordinal = 0;
    std::string name;
    std::string_view typeName;  // a static text, e.g. "numeric/decimal"
    std::uint16_t declaredSize = 0;
    std::optional<std::uint8_t> precision;
    std::optional<std::uint8_t> scale;
};

// Complete once constructed: file open, password verified, catalog read and
// data pages assigned. It never changes afterwards; rows are read on demand.
// Ranges, iterators and large values handed out borrow from it and must not
// outlive it.
class SqlceDatabase {
public:
    explicit SqlceDatabase(parsing::SdfDatabaseComponents components);
    explicit SqlceDatabase(const std::string& path);
    SqlceDatabase(const std::string& path, const std::string& password);

    SqlceDatabase(const SqlceDatabase&) = delete;
    SqlceDatabase& operator=(const SqlceDatabase&) = delete;

    domain::EncryptionMode GetEncryptionMode() const { return encryptionMode_; }
    // The mode field of a file that is not opened (page 0 only).
    static domain::EncryptionMode GetEncryptionMode(const std::string& path);

    // Table names in byte-wise order.
    std::vector<std::string> ListTables() const;
    // The table named exactly `name`; std::out_of_range "no such table: NAME"
    // otherwise.
    const domain::TableDef& RequireTable(const std::string& name) const;
    std::vector<ColumnSchema> TableSchema(const std::string& name) const;
    std::vector<domain::Row> ReadTable(const std::string& name) const;
    // With `damage`, the walks of the range report what they skip there.
    TableRowRange IterateTable(const std::string& name, domain::IDamageSink* damage = nullptr) const;
    // The number of rows a walk over the table yields, without decoding them.
    std::uint64_t CountRows(const std::string& name) const;
    // The whole definition of the table named exactly `name` (std::out_of_range
    // as RequireTable). Every table's is read from the catalog on the first
    // call and kept.
    const domain::TableInfo& DescribeTable(const std::string& name) const;
    // Locale and case sensitivity of a file, from page 0 without opening it.
    static parsing::FileCollation GetCollation(const std::string& path);

    // Walks everything a full read would (the page map, the catalog, every
    // row of every table and every large value in full) and reports each
    // damage found to `sink`, without stopping at the first. Without
    // `walkTables`, only what opening the file found (the page map's damage
    // and the catalog's), which costs nothing more. Defined in
    // database_check.cpp.
    void Check(domain::IDamageSink& sink, bool walkTables = true) const;

    // The table's columns named in `columns` (every column, in table order,
    // when absent) read as Arrow record batches of batchRows rows
    // (columnar_scan.hpp). The scan borrows from the database. Unknown table:
    // as RequireTable; a name that is not a column or repeats an earlier
    // one, or batchRows 0: std::invalid_argument naming the position in
    // `columns`, not the name.
    std::unique_ptr<ColumnarScan> ScanColumns(const std::string& name,
                                              const std::optional<std::vector<std::string>>& columns,
                                              std::uint64_t batchRows) const;
    // The same, the columns given by their places in the table (each place
    // below the table's column count; a place may not repeat).
    std::unique_ptr<ColumnarScan> ScanColumnPlaces(const std::string& name, std::vector<std::size_t> places,
                                                   std::uint64_t batchRows) const;

    // Gives every table its data pages; run once by the constructor. When
    // two tables share an object id, the one whose name sorts last gets
    // their pages.
    void AssignDataPages();

private:
    // Batch buffers freed while the database is open are kept for reuse.
    infrastructure::BlockPool::User blockPoolUser_;
    domain::EncryptionMode encryptionMode_;
    std::unique_ptr<domain::IPageStorage> storage_;
    std::shared_ptr<const parsing::PageDirectory> pageDirectory_;
    std::shared_ptr<parsing::ICatalogPageScanner> catalogScanner_;
    std::shared_ptr<parsing::ITableCatalogBuilder> catalogBuilder_;
    std::shared_ptr<parsing::ILobChainRegistry> lobRegistry_;
    std::shared_ptr<parsing::IRowDecoder> rowDecoder_;
    std::shared_ptr<parsing::IRowFragmentReassembler> fragmentReassembler_;  // for the columnar scan
    std::map<std::string, domain::TableDef> tables_;
    // What reading the catalog at open found wrong with it, for Check: the
    // tables above are what was read despite it.
    domain::DamageLog catalogDamage_;
    std::shared_ptr<const parsing::TableInfoReader> tableInfoReader_;
    mutable std::once_flag tableInfosRead_;
    mutable std::map<std::string, domain::TableInfo> tableInfos_;
};

}  // namespace sdf::application
