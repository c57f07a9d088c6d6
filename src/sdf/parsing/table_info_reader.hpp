#pragma once

// Reads the whole definition of every table (domain::TableInfo) from the
// engine's catalog rows and each table's own page: declared types, NOT NULL,
// DEFAULT, IDENTITY with its counters, primary key, UNIQUE constraints,
// foreign keys, the other indexes and the stored row count. Only catalog
// pages and table pages are read, never a data page.
//
// A table is described in full when its table row and every one of its
// column rows are engine rows whose SysObjectOrdinal values number the
// columns 0..M-1, as the table catalog has them. Any other table (the plain
// catalog form) gets its columns, all nullable, with no default, identity,
// keys or indexes and no row count. Within a full table each piece is taken
// only when it checks out, and left out otherwise:
//   - a key (index or foreign key) whose entries do not name columns of the
//     table with their own type codes: the index, constraint or foreign key
//     that uses it;
//   - a foreign key whose table, target index or actions are unknown;
//   - the table page (row count, identity counters) without a page map, or
//     when the page is not a table page of the table's id. Identity counters
//     also need the page's type range to be the identity column's and a
//     non-zero increment; otherwise seed 1, increment 1 and no next value.

#include <map>
#include <memory>
#include <string>

#include "sdf/domain/column_types.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/domain/table_info.hpp"
#include "sdf/parsing/catalog_page_scanner.hpp"
#include "sdf/parsing/catalog_row_decoder.hpp"
#include "sdf/parsing/page_directory.hpp"

namespace sdf::parsing {

class TableInfoReader {
public:
    TableInfoReader(std::shared_ptr<ICatalogPageScanner> scanner, std::shared_ptr<ICatalogRowDecoder> decoder,
                    std::shared_ptr<const PageDirectory> directory);

    // One TableInfo per table of `tables` (the table catalog built from the
    // same file), with the same columns in the same order.
    std::map<std::string, domain::TableInfo> ReadTables(const domain::IPageStorage& storage,
                                                        const std::map<std::string, domain::TableDef>& tables) const;

private:
    std::shared_ptr<ICatalogPageScanner> scanner_;
    std::shared_ptr<ICatalogRowDecoder> decoder_;
    std::shared_ptr<const PageDirectory> directory_;
};

}  // namespace sdf::parsing
