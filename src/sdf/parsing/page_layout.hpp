#pragma once

// On-disk layout of pages, records, catalog rows and the page map.
// All multi-byte numbers are little-endian. Code that reads these structures
// uses the constants below instead of repeating offsets.
//
// PAGE HEADER (every page, 4096 bytes; page 0 also carries the file header)
//
//   offset  width  meaning
//   0       4      key salt of an enciphered page (stored in clear)
//   4       4      bits 0-19: logical page id (lid); bits 20-23: page type
//   6       1      page type: 0x40 data page (table and catalog rows),
//                  0x30 table page, 0x90 large-value index page, 0x10
//                  page-map root, 0x20 page-map page. In files with a page
//                  map the type is the high nibble only: the low nibble is
//                  lid bits 16-19. Files without one compare the whole byte.
//   8       4      write counter (engine-written files; not authoritative)
//   16      4      owner: the table (or catalog) owning the records. Engine
//                  files keep the 20-bit lid of the owner's table page in
//                  bits 0-19 (bits 20-31 mean something else); files without
//                  that structure keep a one-byte object id in byte 16.
//   20      4      bits 0-11: slot count; bits 12-31 unused here
//   24      ...    record area
//
// SLOT ARRAY: entry j is the u32 at 4092 - 4*j, growing down from the page
// end. Entries from index 1024 on would start before the page and do not
// exist.
//
//   bits    meaning
//   0-11    offset: the record starts at page byte 24 + offset
//   12-23   size of the record, including its 4-byte continuation link
//   24      free: the slot holds no record
//   25      row start: the record is the first fragment of a row
//
// RECORD (page bytes 24 + offset .. 24 + offset + size - 1)
//
//   offset  width     meaning
//   0       4         continuation link L
//   4       size - 4  row body
//
// A link L >= 0x3FF000 continues the row in slot L & 0xFFF of another page;
// anything below ends it. L >> 12 names that page: in files with a page map
// it is the logical id of the page, otherwise the physical page + 1022.
//
// CATALOG ROW (a row body of the catalog's 38-field table)
//
//   offset  width  meaning
//   0       4      row header: number of fields stored (38 in engine rows)
//   4       5      null bitmap: field n null when bit n&7 of byte 4+n/8 set
//   9       2      bit area of the nine bit fields (not read)
//   11      58     fixed part: every fixed field for every object type
//   69      20     ten u16 offset words of the variable fields; low 15
//                  bits: start counted from byte 89; bit 15: one-byte text
//   89      ...    variable data; field k ends where field k+1 starts, the
//                  last one at the row end
//
//   fixed fields read:      offset  width
//     SysObjectType           11      2    1 table, 2 index, 4 column, 8 constraint
//     SysObjectOrdinal        21      2    column place, counted from 0
//     SysObjectCedbInfo       23      4    u16 low (db type), u16 high (ordinal)
//     SysTablePageId          27      4    the table's id: bits 0-19 (the lid
//                                          of its table page) where page owners
//                                          are wide, else the low byte
//     SysColumnType           41      2
//     SysColumnSize           43      2
//     SysColumnPrecision      45      1
//     SysColumnScale          46      1
//     SysColumnPosition       49      2    physical place in the row
//   variable fields read: 0 SysObjectOwner, 1 SysObjectName.
//
// PAGE MAP (engine-written files)
//
//   page 0, u32 at 0x2C: physical number of the root page.
//   root page: u32@4 & 0xFFFFFF == 0x100001 (type 0x10, lid 1); from byte
//     16 a packed id list naming map page j as entry j, ended by the first
//     0 entry. u32 at 4088 was taken for the number of map pages, but
//     engine files disagree with it (1 for five map pages, 0 for one): it
//     is only read when the list names no usable first map page.
//   map page j: type 0x20, lid 2 + j; bytes 16..4087
//     hold 1527 packed entries, entry k naming the physical page of lid
//     1027 + 1527*j + k (0 = unused); u32 at 4088 counts the non-zero
//     entries.
//   packed id list: u64 words, three 20-bit ids each at bits 0, 20, 40.

#include <cstdint>

namespace sdf::parsing::layout {

// Page header.
inline constexpr std::uint64_t kLidWordOffset = 4;
inline constexpr std::uint32_t kLidMask = 0xFFFFF;
inline constexpr std::uint64_t kPageTypeOffset = 6;
inline constexpr std::uint8_t kPageTypeNibbleMask = 0xF0;
inline constexpr std::uint64_t kCounterOffset = 8;
inline constexpr std::uint64_t kOwnerOffset = 16;
inline constexpr std::uint32_t kNarrowOwnerMask = 0xFF;
inline constexpr std::uint32_t kWideOwnerMask = 0xFFFFF;
inline constexpr std::uint64_t kSlotCountOffset = 20;
inline constexpr std::uint32_t kSlotCountMask = 0xFFF;
inline constexpr std::uint64_t kRecordAreaOffset = 24;

inline constexpr std::uint8_t kDataPageType = 0x40;
inline constexpr std::uint8_t kTablePageType = 0x30;
inline constexpr std::uint8_t kLobIndexPageType = 0x90;
inline constexpr std::uint8_t kMapRootPageType = 0x10;
inline constexpr std::uint8_t kMapPageType = 0x20;

// Slot array.
inline constexpr std::uint64_t kLastSlotEntryOffset = 4092;
inline constexpr std::uint64_t kSlotEntrySize = 4;
inline constexpr std::uint64_t kMaxSlots = 1024;
inline constexpr std::uint32_t kSlotFieldMask = 0xFFF;
inline constexpr unsigned kSlotSizeShift = 12;
inline constexpr std::uint32_t kSlotFreeBit = 1u << 24;
inline constexpr std::uint32_t kSlotRowStartBit = 1u << 25;

// Record and continuation link.
inline constexpr std::uint64_t kLinkSize = 4;
inline constexpr std::uint32_t kMinContinuationLink = 0x3FF000;
inline constexpr unsigned kLinkPageShift = 12;
inline constexpr std::uint32_t kLinkSlotMask = 0xFFF;
inline constexpr std::uint64_t kPlainLinkPageBias = 1022;

// Catalog row.
inline constexpr std::uint64_t kCatalogHeaderOffset = 0;
inline constexpr std::uint32_t kEngineCatalogHeader = 38;
inline constexpr std::uint64_t kCatalogNullBitmapOffset = 4;
inline constexpr std::uint64_t kCatalogNullBitmapSize = 5;
inline constexpr std::uint64_t kCatalogFixedOffset = 11;
inline constexpr std::uint64_t kCatalogFixedSize = 58;
inline constexpr std::uint64_t kCatalogVarWordsOffset = kCatalogFixedOffset + kCatalogFixedSize;  // 69
inline constexpr std::uint64_t kCatalogVarFieldCount = 10;
inline constexpr std::uint64_t kCatalogVarDataOffset = kCatalogVarWordsOffset + 2 * kCatalogVarFieldCount;  // 89
inline constexpr std::uint16_t kCatalogVarStartMask = 0x7FFF;
inline constexpr std::uint16_t kCatalogOneByteTextFlag = 0x8000;

// Page map.
inline constexpr std::uint64_t kMapRootPointerOffset = 0x2C;
inline constexpr std::uint32_t kTypeAndLidMask = 0xFFFFFF;
inline constexpr std::uint32_t kMapRootTypeAndLid = 0x100001;
inline constexpr std::uint32_t kFirstMapPageTypeAndLid = 0x200002;
inline constexpr std::uint32_t kFirstMapPageLid = 2;
inline constexpr std::uint64_t kMapListOffset = 16;
inline constexpr std::uint64_t kMapCountOffset = 4088;
inline constexpr std::uint64_t kMapEntriesPerPage = 1527;
inline constexpr std::uint32_t kFirstMappedLid = 1027;
inline constexpr std::uint64_t kMaxU32RootList = 1018;  // (4088 - 16) / 4

// Packed 20-bit id lists.
inline constexpr unsigned kPackedIdBits = 20;
inline constexpr unsigned kPackedIdsPerWord = 3;
inline constexpr std::uint32_t kPackedIdMask = 0xFFFFF;

}  // namespace sdf::parsing::layout
