#pragma once

// Finds the system catalog by content, collects its rows (joining
// continuation fragments) and assigns every table its data pages. Page walks
// visit the directory's walk pages: the current pages when the file has a
// page map, every page otherwise.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/column_types.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/parsing/page_directory.hpp"

namespace sdf::parsing {

class ICatalogPageScanner {
public:
    virtual ~ICatalogPageScanner() = default;
    // Owner ids of the catalog's data pages: those holding the bytes "__Sys"
    // anywhere, narrowed to the ones holding engine catalog rows of system
    // objects when any does.
    virtual std::set<std::uint32_t> FindCatalogObjectIds(const domain::IPageStorage& storage) const = 0;
    // Every catalog row, its fragments joined, ordered by first page and
    // slot. With `damage`, chains that break off and records skipped as
    // malformed (see PageView::RowsWithContinuation) are reported there.
    virtual std::vector<domain::ByteVector> CollectCatalogRows(const domain::IPageStorage& storage,
                                                               domain::IDamageSink* damage = nullptr) const = 0;
    // True when page owners, and so table ids, are the 20-bit lids of the
    // tables' own pages rather than one byte.
    virtual bool WideObjectIds() const { return false; }
    // Appends to each mapped table the data pages its id owns, ascending.
    virtual void AssignDataPages(const domain::IPageStorage& storage,
                                 const std::map<std::uint32_t, domain::TableDef*>& tablesById) const = 0;
};

class CatalogPageScanner final : public ICatalogPageScanner {
public:
    // Chains may loop or share records, so a few damaged pages could
    // describe gigabytes of rows. The rows gathered hold at most this many
    // bytes (the chain walker's budget); real catalogs are a few kilobytes.
    static constexpr std::uint64_t kMaxCatalogBytes = 64u << 20;

    explicit CatalogPageScanner(std::shared_ptr<const PageDirectory> directory);

    std::set<std::uint32_t> FindCatalogObjectIds(const domain::IPageStorage& storage) const override;
    std::vector<domain::ByteVector> CollectCatalogRows(const domain::IPageStorage& storage,
                                                       domain::IDamageSink* damage = nullptr) const override;
    bool WideObjectIds() const override { return directory_->WideOwners(); }
    void AssignDataPages(const domain::IPageStorage& storage,
                         const std::map<std::uint32_t, domain::TableDef*>& tablesById) const override;

private:
    std::vector<std::uint64_t> CatalogPages(const std::set<std::uint32_t>& ids) const;
    // Rows of the given pages, fragments joined; records that another record
    // continues into are not rows of their own.
    std::vector<domain::ByteVector> CollectRows(const domain::IPageStorage& storage,
                                                const std::vector<std::uint64_t>& pages,
                                                domain::IDamageSink* damage = nullptr) const;
    bool HoldsEngineCatalogRow(const domain::IPageStorage& storage, std::uint32_t id) const;

    std::shared_ptr<const PageDirectory> directory_;
    // Found once: the catalog is asked for by the row collection and by the
    // data page assignment.
    mutable std::optional<std::set<std::uint32_t>> catalogIds_;
};

}  // namespace sdf::parsing
