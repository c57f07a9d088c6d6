#include "sdf/parsing/table_page.hpp"

#include "sdf/infrastructure/little_endian.hpp"
#include "sdf/parsing/page_layout.hpp"

namespace sdf::parsing {

namespace {
using infrastructure::ReadInt64LE;
using infrastructure::ReadUInt32LE;

constexpr std::uint64_t kCatalogRecordIdOffset = 0x130;
constexpr std::uint64_t kIndexCountOffset = 0x134;
constexpr std::uint64_t kIdentityNextOffset = 0x138;
constexpr std::uint64_t kIdentitySeedOffset = 0x140;
constexpr std::uint64_t kIdentityIncrementOffset = 0x148;
constexpr std::uint64_t kIdentityMinOffset = 0x150;
constexpr std::uint64_t kIdentityMaxOffset = 0x158;
constexpr std::uint64_t kRowCountOffset = 0x184;
}  // namespace

std::optional<TablePage> ReadTablePage(const domain::IPageStorage& storage, const PageDirectory& directory,
                                       std::uint32_t lid) {
    lid &= layout::kLidMask;
    if (!directory.HasPageMap()) return std::nullopt;
    const std::optional<std::uint64_t> number = directory.PhysicalPageOf(lid);
    if (!number || *number == 0 || *number >= storage.PageCount()) return std::nullopt;
    const domain::ByteSpan page = storage.PageBytes(*number);
    if (page.size() < domain::kPageSize) return std::nullopt;
    // Under a page map the type is the high nibble of byte 6; the low one
    // holds bits 16-19 of the id.
    if ((page[layout::kPageTypeOffset] & layout::kPageTypeNibbleMask) != layout::kTablePageType) return std::nullopt;
    if ((ReadUInt32LE(page, layout::kLidWordOffset) & layout::kLidMask) != lid) return std::nullopt;

    TablePage out;
    out.catalogRecordId = ReadUInt32LE(page, kCatalogRecordIdOffset);
    out.indexCount = ReadUInt32LE(page, kIndexCountOffset);
    out.identityNext = ReadInt64LE(page, kIdentityNextOffset);
    out.identitySeed = ReadInt64LE(page, kIdentitySeedOffset);
    out.identityIncrement = ReadInt64LE(page, kIdentityIncrementOffset);
    out.identityMin = ReadInt64LE(page, kIdentityMinOffset);
    out.identityMax = ReadInt64LE(page, kIdentityMaxOffset);
    out.rowCount = ReadUInt32LE(page, kRowCountOffset);

    // A large value's data pages share the table page's type and carry no
    // header of their own to tell them apart: the page is the table's only
    // when its catalog-record field names a catalog page (a data page holding
    // the catalog's "__Sys" names), as every engine table page does.
    const std::optional<std::uint64_t> catalogPage =
        directory.PhysicalPageOf(out.catalogRecordId >> layout::kLinkPageShift);
    if (!catalogPage) return std::nullopt;
    const PageSummary& catalog = directory.Summary(*catalogPage);
    if (catalog.type != layout::kDataPageType || !catalog.hasSysMarker) return std::nullopt;
    return out;
}

}  // namespace sdf::parsing
