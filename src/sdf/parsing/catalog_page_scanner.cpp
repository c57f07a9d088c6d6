#include "sdf/parsing/catalog_page_scanner.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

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
// "__Sys" bytes, so no page is read here.
std::set<std::uint8_t> CatalogPageScanner::FindCatalogObjectIds(const domain::IPageStorage&) const {
    std::set<std::uint8_t> ids;
    for (std::uint64_t page : directory_->WalkPages()) {
        const PageSummary& s = directory_->Summary(page);
        if (s.type == layout::kDataPageType && s.hasSysMarker) ids.insert(s.owner);
    }
    return ids;
}

std::vector<std::uint64_t> CatalogPageScanner::CatalogPages(const std::set<std::uint8_t>& ids) const {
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
    std::vector<ByteVector> rows;
    const std::vector<std::uint64_t> catalogPages = CatalogPages(FindCatalogObjectIds(storage));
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
        PageView(ByteSpan(pageCopy)).RowsWithContinuation(slices);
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
                                         const std::map<std::uint8_t, domain::TableDef*>& tablesById) const {
    if (tablesById.empty()) return;
    const std::set<std::uint8_t> catalogIds = FindCatalogObjectIds(storage);
    for (std::uint64_t page : directory_->WalkPages()) {
        const PageSummary& s = directory_->Summary(page);
        if (s.type != layout::kDataPageType || catalogIds.count(s.owner)) continue;
        auto it = tablesById.find(s.owner);
        if (it != tablesById.end() && it->second != nullptr) it->second->DataPageNumbers().push_back(page);
    }
}

}  // namespace sdf::parsing
