#include "sdf/parsing/table_catalog_builder.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "sdf/parsing/page_layout.hpp"

namespace sdf::parsing {

namespace {

using domain::ColumnDef;
using domain::ColumnType;
using domain::TableDef;

// A column row as read, before its table is known to be an engine table.
struct PendingColumn {
    std::string owner;
    std::string name;
    std::uint16_t cedbOrdinal;
    std::uint8_t dbType;
    std::uint16_t typeCode;
    std::uint16_t size;
    std::uint8_t precision;
    std::uint8_t scale;
    std::uint32_t header;
    std::optional<std::uint16_t> objectOrdinal;
    std::optional<std::uint16_t> position;
};

// True when the values are exactly {0, ..., count - 1}.
bool IsPermutationFromZero(std::vector<std::uint16_t> values) {
    std::sort(values.begin(), values.end());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] != i) return false;
    }
    return true;
}

// Engine rows: header 38, SysObjectOrdinal present on every column row, and
// the ordinals number the columns 0..M-1.
bool IsEngineCatalogTable(const std::vector<const PendingColumn*>& cols) {
    if (cols.empty()) return false;
    std::vector<std::uint16_t> ordinals;
    ordinals.reserve(cols.size());
    for (const PendingColumn* c : cols) {
        if (c->header != layout::kEngineCatalogHeader || !c->objectOrdinal) return false;
        ordinals.push_back(*c->objectOrdinal);
    }
    return IsPermutationFromZero(std::move(ordinals));
}

// Positions describe a row layout when every column has one, the fixed
// columns tile the fixed area from 0 without gap or overlap, and the
// variable-length and bit columns are numbered 0..V-1 and 0..K-1.
bool PositionsDescribeLayout(const std::vector<const PendingColumn*>& pending,
                             const std::vector<ColumnDef>& columns) {
    std::vector<std::pair<std::uint16_t, std::uint64_t>> fixed;  // (position, size)
    std::vector<std::uint16_t> var, bits;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (!pending[i]->position) return false;
        const std::uint16_t pos = *pending[i]->position;
        if (columns[i].IsBit()) {
            bits.push_back(pos);
        } else if (columns[i].IsVarLength()) {
            var.push_back(pos);
        } else {
            fixed.emplace_back(pos, columns[i].FixedSize());
        }
    }
    std::sort(fixed.begin(), fixed.end());
    std::uint64_t end = 0;
    for (const auto& [pos, size] : fixed) {
        if (pos != end) return false;
        end += size;
    }
    return IsPermutationFromZero(std::move(var)) && IsPermutationFromZero(std::move(bits));
}

}  // namespace

TableCatalogBuilder::TableCatalogBuilder(std::shared_ptr<ICatalogPageScanner> scanner,
                                         std::shared_ptr<ICatalogRowDecoder> decoder)
    : scanner_(std::move(scanner)), decoder_(std::move(decoder)) {}

ColumnType TableCatalogBuilder::MapColumnType(std::uint16_t code, bool engineCatalog) {
    switch (code) {
        case 0: case 1: case 3: case 5:
        case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15:
        case 17: case 18: case 19:
            return static_cast<ColumnType>(code);
        case 7: case 16:
            return engineCatalog ? static_cast<ColumnType>(code) : ColumnType::Unknown;
        default:
            return ColumnType::Unknown;
    }
}

std::map<std::string, TableDef> TableCatalogBuilder::BuildTables(const domain::IPageStorage& storage) const {
    std::map<std::string, TableDef> tables;
    std::vector<PendingColumn> pending;
    // A table's id is what its data pages carry as their owner: the lid of
    // its table page in files whose owners are that wide, the low byte of
    // the page id otherwise.
    const std::uint32_t idMask = scanner_->WideObjectIds() ? layout::kWideOwnerMask : layout::kNarrowOwnerMask;

    for (const domain::ByteVector& bytes : scanner_->CollectCatalogRows(storage)) {
        std::optional<CatalogRow> row = decoder_->Decode(bytes);
        if (!row) continue;
        if (row->kind == CatalogRowKind::Table) {
            if (!row->name || !row->tablePageId) continue;
            tables.try_emplace(*row->name, *row->name, *row->tablePageId & idMask);
        } else if (row->kind == CatalogRowKind::Column) {
            if (!row->owner || !row->name || !row->cedbInfoHigh || !row->columnType || !row->columnSize) continue;
            pending.push_back(PendingColumn{std::move(*row->owner), std::move(*row->name), *row->cedbInfoHigh,
                                            static_cast<std::uint8_t>(row->cedbInfoLow.value_or(0) & 0xFF),
                                            *row->columnType, *row->columnSize, row->columnPrecision.value_or(0),
                                            row->columnScale.value_or(0), row->header, row->objectOrdinal,
                                            row->columnPosition});
        }
    }

    // Columns by table, in catalog order; columns of unknown tables drop out.
    std::map<std::string, std::vector<const PendingColumn*>> byTable;
    for (const PendingColumn& c : pending) {
        if (tables.count(c.owner)) byTable[c.owner].push_back(&c);
    }

    for (auto& [name, cols] : byTable) {
        TableDef& table = tables.at(name);
        const bool engine = IsEngineCatalogTable(cols);
        std::vector<ColumnDef>& columns = table.Columns();
        columns.reserve(cols.size());
        for (const PendingColumn* c : cols) {
            const std::uint16_t ordinal = engine ? static_cast<std::uint16_t>(*c->objectOrdinal + 1) : c->cedbOrdinal;
            columns.emplace_back(c->name, ordinal, c->dbType, MapColumnType(c->typeCode, engine), c->size,
                                 c->precision, c->scale);
        }
        if (engine && PositionsDescribeLayout(cols, columns)) {
            for (std::size_t i = 0; i < columns.size(); ++i) columns[i].SetPosition(cols[i]->position);
            table.SetUsesPositions(true);
        }
        std::stable_sort(columns.begin(), columns.end(),
                         [](const ColumnDef& a, const ColumnDef& b) { return a.Ordinal() < b.Ordinal(); });
    }
    return tables;
}

}  // namespace sdf::parsing
