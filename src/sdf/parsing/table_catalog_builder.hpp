#pragma once

// Builds the table definitions from the system catalog: one TableDef per
// table row, with the columns whose rows name that table, sorted by ordinal.

#include <map>
#include <memory>
#include <string>

#include "sdf/domain/column_types.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/parsing/catalog_page_scanner.hpp"
#include "sdf/parsing/catalog_row_decoder.hpp"

namespace sdf::parsing {

class ITableCatalogBuilder {
public:
    virtual ~ITableCatalogBuilder() = default;
    // With `damage`, catalog rows that cannot be used and tables whose
    // columns cannot be laid out are reported there.
    virtual std::map<std::string, domain::TableDef> BuildTables(const domain::IPageStorage& storage,
                                                                domain::IDamageSink* damage = nullptr) const = 0;
};

// Tables whose column rows were all written by the engine (row header 38 and
// SysObjectOrdinal values 0..M-1) take their ordinals from SysObjectOrdinal
// and know the type codes 7 (nchar) and 16 (real); their columns also get
// SysColumnPosition when those positions describe a complete row layout.
// Other tables take the ordinal from the high half of SysObjectCedbInfo.
class TableCatalogBuilder final : public ITableCatalogBuilder {
public:
    TableCatalogBuilder(std::shared_ptr<ICatalogPageScanner> scanner, std::shared_ptr<ICatalogRowDecoder> decoder);

    std::map<std::string, domain::TableDef> BuildTables(const domain::IPageStorage& storage,
                                                        domain::IDamageSink* damage = nullptr) const override;

    // Catalog type code to column type; codes 7 and 16 only for engine tables.
    static domain::ColumnType MapColumnType(std::uint16_t code, bool engineCatalog);

private:
    std::shared_ptr<ICatalogPageScanner> scanner_;
    std::shared_ptr<ICatalogRowDecoder> decoder_;
};

}  // namespace sdf::parsing
