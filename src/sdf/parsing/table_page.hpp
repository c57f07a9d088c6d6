#pragma once

// The table page: one page per table, whose logical id is the table's
// SysTablePageId (bits 0-19), holding the table's counters. Signed numbers
// are two's complement, all little-endian.
//
//   offset  width  content
//   6       1      high nibble: page type 0x30
//   0x130   4      where the table's catalog row lies, in the form of a
//                  continuation link: the catalog page's lid << 12 | slot
//   0x134   4      number of indexes
//   0x138   8      identity: the value the next insert gets (the seed in a
//                  table never inserted into)
//   0x140   8      identity seed
//   0x148   8      identity increment
//   0x150   8      smallest value of the identity column's type
//   0x158   8      largest value of the identity column's type
//   0x184   4      the table's current row count
//
// A table that lost its identity column keeps stale numbers at 0x138-0x15F,
// so they mean something only beside a column that is an identity column.
// A large value's data pages have the same type: a page is a table page only
// when its 0x130 field names a catalog page.

#include <cstdint>
#include <optional>

#include "sdf/domain/page_storage.hpp"
#include "sdf/parsing/page_directory.hpp"

namespace sdf::parsing {

struct TablePage {
    std::uint32_t catalogRecordId = 0;
    std::uint32_t indexCount = 0;
    std::int64_t identityNext = 0;
    std::int64_t identitySeed = 0;
    std::int64_t identityIncrement = 0;
    std::int64_t identityMin = 0;
    std::int64_t identityMax = 0;
    std::uint32_t rowCount = 0;
};

// The page of logical id `lid` (bits 0-19 of SysTablePageId). Only a file
// with a page map says which copy of a page is current, so without one, and
// when the page is missing, of another type, carries another id or names no
// catalog page, there is none.
std::optional<TablePage> ReadTablePage(const domain::IPageStorage& storage, const PageDirectory& directory,
                                       std::uint32_t lid);

}  // namespace sdf::parsing
