#include "sdf/parsing/page_view.hpp"

#include "sdf/domain/page_storage.hpp"
#include "sdf/infrastructure/little_endian.hpp"
#include "sdf/parsing/page_layout.hpp"

namespace sdf::parsing {

namespace {

using infrastructure::ReadUInt32LE;
namespace L = layout;

// One usable slot: the entry's offset and body, or nothing for a slot that is
// free, too small to hold a link and one body byte, or that would run past
// the page. This is the only place slot entries are bounds-checked.
struct SlotRecord {
    std::uint32_t entry;
    std::uint64_t offset;
    std::uint64_t bodyLength;
};

bool ReadSlot(domain::ByteSpan page, unsigned j, SlotRecord& out) {
    std::uint32_t entry = ReadUInt32LE(page, L::kLastSlotEntryOffset - L::kSlotEntrySize * j);
    if (entry & L::kSlotFreeBit) return false;
    std::uint64_t size = (entry >> L::kSlotSizeShift) & L::kSlotFieldMask;
    if (size <= L::kLinkSize) return false;
    std::uint64_t offset = entry & L::kSlotFieldMask;
    std::uint64_t length = size - L::kLinkSize;
    if (L::kRecordAreaOffset + L::kLinkSize + offset + length > domain::kPageSize) return false;
    out = SlotRecord{entry, offset, length};
    return true;
}

unsigned WalkLimit(unsigned slotCount) {
    return slotCount < L::kMaxSlots ? slotCount : static_cast<unsigned>(L::kMaxSlots);
}

}  // namespace

std::uint8_t PageView::PageType() const { return bytes_[L::kPageTypeOffset]; }

std::uint8_t PageView::OwnerObjectId() const { return bytes_[L::kOwnerOffset]; }

bool PageView::IsDataPage() const { return PageType() == L::kDataPageType; }

unsigned PageView::SlotCount() const { return ReadUInt32LE(bytes_, L::kSlotCountOffset) & L::kSlotCountMask; }

std::vector<RowSlice> PageView::Rows() const {
    std::vector<RowSlice> out;
    unsigned limit = WalkLimit(SlotCount());
    out.reserve(limit);
    SlotRecord rec{};
    for (unsigned j = 0; j < limit; ++j) {
        if (!ReadSlot(bytes_, j, rec)) continue;
        out.push_back(RowSlice{j, bytes_.subspan(L::kRecordAreaOffset + L::kLinkSize + rec.offset, rec.bodyLength)});
    }
    return out;
}

std::vector<ContinuedRowSlice> PageView::RowsWithContinuation() const {
    std::vector<ContinuedRowSlice> out;
    RowsWithContinuation(out);
    return out;
}

void PageView::RowsWithContinuation(std::vector<ContinuedRowSlice>& out) const {
    out.clear();
    unsigned limit = WalkLimit(SlotCount());
    out.reserve(limit);
    SlotRecord rec{};
    for (unsigned j = 0; j < limit; ++j) {
        if (!ReadSlot(bytes_, j, rec)) continue;
        ContinuedRowSlice slice;
        slice.slot = j;
        slice.offset = rec.offset;
        slice.bytes = bytes_.subspan(L::kRecordAreaOffset + L::kLinkSize + rec.offset, rec.bodyLength);
        slice.isRowStart = (rec.entry & L::kSlotRowStartBit) != 0;
        slice.link = ReadUInt32LE(bytes_, L::kRecordAreaOffset + rec.offset);
        if (slice.link >= L::kMinContinuationLink) {
            slice.hasContinuation = true;
            slice.nextPage = (slice.link >> L::kLinkPageShift) - L::kPlainLinkPageBias;
            slice.nextSlot = slice.link & L::kLinkSlotMask;
        }
        out.push_back(slice);
    }
}

}  // namespace sdf::parsing
