#pragma once

// The table page: one page per table in engine-written files, named by the
// table's SysTablePageId, holding the table's counters.
//
// TABLE PAGE (type 0x30 in the high nibble of byte 6)
//
//   offset  width  meaning
//   4       4      bits 0-19: the page's logical id, equal to the table's
//                  SysTablePageId & 0xFFFFF
//   0x130   4      where the table's catalog row lies, in the form of a
//                  continuation link: the catalog page's id << 12 | slot
//   0x184   4      the number of rows the table holds
//
// Only files with a page map have table pages, and a page of this type may
// also be a large value's data page (whose type is not checked): a count is
// read only from a page whose catalog-row field names a catalog page (a
// data page holding the catalog's "__Sys" names).

#include <cstdint>
#include <optional>

#include "sdf/domain/page_storage.hpp"
#include "sdf/parsing/page_directory.hpp"

namespace sdf::parsing {

namespace table_page {
inline constexpr std::uint8_t kTypeNibble = 0x30;
inline constexpr std::uint64_t kCatalogRowOffset = 0x130;
inline constexpr std::uint64_t kRowCountOffset = 0x184;
}  // namespace table_page

// The row count stored in the table page of `tablePageId`, or nothing when
// the file has no page map or the page the id names is not that table page.
std::optional<std::uint32_t> ReadStoredRowCount(const domain::IPageStorage& storage, const PageDirectory& directory,
                                                std::uint32_t tablePageId);

}  // namespace sdf::parsing
