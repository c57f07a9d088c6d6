#include "sdf/parsing/table_page.hpp"

#include "sdf/infrastructure/little_endian.hpp"
#include "sdf/parsing/page_layout.hpp"

namespace sdf::parsing {

std::optional<std::uint32_t> ReadStoredRowCount(const domain::IPageStorage& storage, const PageDirectory& directory,
                                                std::uint32_t tablePageId) {
    if (!directory.HasPageMap()) return std::nullopt;
    const std::uint32_t lid = tablePageId & layout::kLidMask;
    const std::optional<std::uint64_t> page = directory.PhysicalPageOf(lid);
    if (!page || *page >= storage.PageCount()) return std::nullopt;
    const domain::ByteSpan bytes = storage.PageBytes(*page);
    if (bytes.size() < domain::kPageSize) return std::nullopt;
    if ((bytes[layout::kPageTypeOffset] & 0xF0) != table_page::kTypeNibble) return std::nullopt;
    if ((infrastructure::ReadUInt32LE(bytes, layout::kLidWordOffset) & layout::kLidMask) != lid) return std::nullopt;
    const std::uint32_t count = infrastructure::ReadUInt32LE(bytes, table_page::kRowCountOffset);
    const std::uint32_t catalogRow = infrastructure::ReadUInt32LE(bytes, table_page::kCatalogRowOffset);
    const std::optional<std::uint64_t> catalogPage = directory.PhysicalPageOf(catalogRow >> layout::kLinkPageShift);
    if (!catalogPage || *catalogPage >= directory.PageCount()) return std::nullopt;
    const PageSummary& catalog = directory.Summary(*catalogPage);
    if ((catalog.type & 0xF0) != layout::kDataPageType || !catalog.hasSysMarker) return std::nullopt;
    return count;
}

}  // namespace sdf::parsing
