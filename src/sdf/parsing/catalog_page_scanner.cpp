#include "sdf/parsing/catalog_page_scanner.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "sdf/infrastructure/little_endian.hpp"
#include "sdf/parsing/catalog_row_decoder.hpp"
#include "sdf/parsing/chain_walker.hpp"
#include "sdf/parsing/page_layout.hpp"
#include "sdf/parsing/page_view.hpp"

namespace sdf::parsing {

namespace {

using domain::ByteSpan;
using domain::ByteVector;
using SlotRef = std::pair<std::uint64_t, std::uint64_t>;  // (page, slot)

}  // namespace

CatalogPageScanner::CatalogPageScanner(std::shared_ptr<const PageDirectory> directory)
    : directory_(std::move(directory)) {}

// The directory saw every page once and noted which data pages carry the
// "__Sys" bytes, so no page is read to find the candidates. Engine text is
// stored one byte per character, so a user table whose text holds "__Sys"
// is a candidate too. When a candidate holds an engine catalog row naming a
// system object (header 38, owner or name starting "__Sys"), only such
// candidates are the catalog; when none does, the catalog is in the plain
// form and every candidate counts.
std::set<std::uint32_t> CatalogPageScanner::FindCatalogObjectIds(const domain::IPageStorage& storage) const {
    if (catalogIds_) return *catalogIds_;
    std::set<std::uint32_t> ids;
    for (std::uint64_t page : directory_->WalkPages()) {
        const PageSummary& s = directory_->Summary(page);
        if (s.type == layout::kDataPageType && s.hasSysMarker) ids.insert(s.owner);
    }
    if (ids.size() > 1) {
        std::set<std::uint32_t> engineIds;
        for (std::uint32_t id : ids) {
            if (HoldsEngineCatalogRow(storage, id)) engineIds.insert(id);
        }
        if (!engineIds.empty()) ids = std::move(engineIds);
    }
    catalogIds_ = ids;
    return ids;
}

bool CatalogPageScanner::HoldsEngineCatalogRow(const domain::IPageStorage& storage, std::uint32_t id) const {
    static constexpr char kSystemPrefix[] = "__Sys";
    auto isSystemName = [](const std::optional<std::string>& text) {
        return text && text->compare(0, sizeof kSystemPrefix - 1, kSystemPrefix) == 0;
    };
    const CatalogRowDecoder decoder;
    for (const ByteVector& bytes : CollectRows(storage, CatalogPages({id}))) {
        if (bytes.size() < 4 || infrastructure::ReadUInt32LE(ByteSpan(bytes), 0) != layout::kEngineCatalogHeader) {
            continue;
        }
        const std::optional<CatalogRow> row = decoder.Decode(ByteSpan(bytes));
        if (row && (isSystemName(row->owner) || isSystemName(row->name))) return true;
    }
    return false;
}

std::vector<std::uint64_t> CatalogPageScanner::CatalogPages(const std::set<std::uint32_t>& ids) const {
    std::vector<std::uint64_t> pages;
    if (ids.empty()) return pages;
    for (std::uint64_t page : directory_->WalkPages()) {
        const PageSummary& s = directory_->Summary(page);
        if (s.type == layout::kDataPageType && ids.count(s.owner)) pages.push_back(page);
    }
    return pages;
}

std::vector<ByteVector> CatalogPageScanner::CollectCatalogRows(const domain::IPageStorage& storage,
                                                               domain::IDamageSink* damage) const {
    return CollectRows(storage, CatalogPages(FindCatalogObjectIds(storage)), damage);
}

std::vector<ByteVector> CatalogPageScanner::CollectRows(const domain::IPageStorage& storage,
                                                        const std::vector<std::uint64_t>& catalogPages,
                                                        domain::IDamageSink* damage) const {
    std::vector<ByteVector> rows;
    if (catalogPages.empty()) return rows;
    const std::uint64_t pageCount = storage.PageCount();

    std::vector<ContinuedRowSlice> slices;

    // Records some catalog record links to continue another row; they are not
    // rows of their own.
    std::vector<SlotRef> linkTargets;
    for (std::uint64_t page : catalogPages) {
        PageView(storage.PageBytes(page)).RowsWithContinuation(slices);
        for (const ContinuedRowSlice& slice : slices) {
            if (!slice.hasContinuation) continue;
            const std::optional<std::uint64_t> next = directory_->ResolveLink(slice.link);
            if (next && *next < pageCount) linkTargets.emplace_back(*next, slice.nextSlot);
        }
    }
    std::sort(linkTargets.begin(), linkTargets.end());

    // One budget for every row gathered, first fragments included.
    ChainWalker chain(storage, *directory_, kMaxCatalogBytes);
    // Following a chain reads other pages, which replaces the storage's page
    // view; the catalog page is kept in a copy while its slots are walked.
    ByteVector pageCopy(domain::kPageSize);
    for (std::uint64_t page : catalogPages) {
        ByteSpan stored = storage.PageBytes(page);
        std::memcpy(pageCopy.data(), stored.data(), std::min<std::size_t>(stored.size(), pageCopy.size()));
        PageView::SlotSet malformed;
        PageView(ByteSpan(pageCopy)).RowsWithContinuation(slices, damage != nullptr ? &malformed : nullptr);
        // A catalog row lost that way is reported as a table's record would be.
        if (damage != nullptr) ReportSkippedRecords(*damage, malformed, page, "catalog record");
        for (const ContinuedRowSlice& slice : slices) {
            if (!slice.isRowStart) continue;
            if (std::binary_search(linkTargets.begin(), linkTargets.end(), SlotRef{page, slice.slot})) continue;
            if (!chain.Take(slice.bytes.size())) return rows;
            ByteVector row = slice.bytes.ToVector();
            ReportChainEnd(damage, chain.Join(slice, row), page, slice.slot, "catalog row");
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

void CatalogPageScanner::AssignDataPages(const domain::IPageStorage& storage,
                                         const std::map<std::uint32_t, domain::TableDef*>& tablesById) const {
    if (tablesById.empty()) return;
    const std::set<std::uint32_t> catalogIds = FindCatalogObjectIds(storage);
    for (std::uint64_t page : directory_->WalkPages()) {
        const PageSummary& s = directory_->Summary(page);
        if (s.type != layout::kDataPageType || catalogIds.count(s.owner)) continue;
        auto it = tablesById.find(s.owner);
        if (it != tablesById.end() && it->second != nullptr) it->second->DataPageNumbers().push_back(page);
    }
}

}  // namespace sdf::parsing
