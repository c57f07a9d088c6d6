#include "sdf/parsing/table_catalog_builder.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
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

    // Every field: two rows with the same key are copies of one row.
    auto Key() const {
        return std::tie(owner, name, cedbOrdinal, dbType, typeCode, size, precision, scale, header, objectOrdinal,
                        position);
    }
};

struct SameRow {
    bool operator()(const PendingColumn* a, const PendingColumn* b) const { return a->Key() < b->Key(); }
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

namespace {

void Report(domain::IDamageSink* damage, domain::DamageKind kind, std::string table, std::string message) {
    if (damage == nullptr) return;
    domain::DamageEvent event;
    event.kind = kind;
    event.table = std::move(table);
    event.message = std::move(message);
    damage->Report(event);
}

}  // namespace

std::map<std::string, TableDef> TableCatalogBuilder::BuildTables(const domain::IPageStorage& storage,
                                                                 domain::IDamageSink* damage) const {
    std::map<std::string, TableDef> tables;
    std::vector<PendingColumn> pending;
    // A table's id is what its data pages carry as their owner: the lid of
    // its table page in files whose owners are that wide, the low byte of
    // the page id otherwise.
    const std::uint32_t idMask = scanner_->WideObjectIds() ? layout::kWideOwnerMask : layout::kNarrowOwnerMask;

    std::uint64_t index = 0;
    for (const domain::ByteVector& bytes : scanner_->CollectCatalogRows(storage, damage)) {
        const std::uint64_t rowIndex = index++;
        std::optional<CatalogRow> row = decoder_->Decode(bytes);
        if (!row) {
            Report(damage, domain::DamageKind::CatalogRow, std::string(),
                   "catalog row " + std::to_string(rowIndex) + " (" + std::to_string(bytes.size()) +
                       " bytes) is not a usable catalog record");
            continue;
        }
        if (row->kind == CatalogRowKind::Table) {
            if (!row->name || !row->tablePageId) {
                Report(damage, domain::DamageKind::CatalogRow, row->name.value_or(std::string()),
                       "catalog row " + std::to_string(rowIndex) + ": a table row without its name or page id");
                continue;
            }
            auto [entry, added] = tables.try_emplace(*row->name, *row->name, *row->tablePageId & idMask);
            if (added) {
                entry->second.SetTablePageId(*row->tablePageId);
            } else if (entry->second.TablePageId() != *row->tablePageId) {
                // Two tables of one name (only damage makes them): the
                // first is read, and the columns of both are taken as its.
                Report(damage, domain::DamageKind::CatalogRow, *row->name,
                       "catalog row " + std::to_string(rowIndex) + ": a second table named " + *row->name +
                           ", on another page: only the first is read");
            }
        } else if (row->kind == CatalogRowKind::Column) {
            if (!row->owner || !row->name || !row->cedbInfoHigh || !row->columnType || !row->columnSize) {
                Report(damage, domain::DamageKind::CatalogRow, row->owner.value_or(std::string()),
                       "catalog row " + std::to_string(rowIndex) + ": a column row lacking " +
                           (!row->owner ? "its table" : !row->name ? "its name" : "its type, size or ordinal"));
                continue;
            }
            pending.push_back(PendingColumn{std::move(*row->owner), std::move(*row->name), *row->cedbInfoHigh,
                                            static_cast<std::uint8_t>(row->cedbInfoLow.value_or(0) & 0xFF),
                                            *row->columnType, *row->columnSize, row->columnPrecision.value_or(0),
                                            row->columnScale.value_or(0), row->header, row->objectOrdinal,
                                            row->columnPosition});
        }
    }

    // Columns by table, in catalog order; columns of unknown tables drop out.
    // A column row identical to one read before is a stale copy of the same
    // row (a page the catalog left behind, found when the page map is
    // damaged and pages are told by their content): it is read once.
    std::map<std::string, std::vector<const PendingColumn*>> byTable;
    std::set<const PendingColumn*, SameRow> seen;
    for (const PendingColumn& c : pending) {
        if (tables.count(c.owner)) {
            if (!seen.insert(&c).second) {
                Report(damage, domain::DamageKind::CatalogRow, c.owner,
                       "column " + c.name + " is listed twice in the catalog: one copy is read");
                continue;
            }
            byTable[c.owner].push_back(&c);
        } else {
            Report(damage, domain::DamageKind::CatalogRow, c.owner,
                   "column " + c.name + " belongs to a table the catalog does not list");
        }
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
        } else if (engine) {
            Report(damage, domain::DamageKind::ColumnLayout, name,
                   "the stored column positions do not describe a row layout: rows are read by column class");
        } else if (std::any_of(cols.begin(), cols.end(), [](const PendingColumn* c) {
                       return c->header == layout::kEngineCatalogHeader;
                   })) {
            Report(damage, domain::DamageKind::ColumnLayout, name,
                   "the column ordinals are not 0 to " + std::to_string(cols.size() - 1) +
                       ": columns are placed by their older ordinals");
        }
        std::stable_sort(columns.begin(), columns.end(),
                         [](const ColumnDef& a, const ColumnDef& b) { return a.Ordinal() < b.Ordinal(); });
    }
    return tables;
}

}  // namespace sdf::parsing
