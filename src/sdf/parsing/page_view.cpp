#include "sdf/parsing/page_view.hpp"

#include <algorithm>
#include <string>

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

// A slot ReadSlot refuses although it is not free: an entry that claims a
// record but whose record cannot be one. An entry of all zeros (a slot never
// used) is not counted.
bool IsMalformedSlot(domain::ByteSpan page, unsigned j) {
    const std::uint32_t entry = ReadUInt32LE(page, L::kLastSlotEntryOffset - L::kSlotEntrySize * j);
    return entry != 0 && (entry & L::kSlotFreeBit) == 0;
}

unsigned WalkLimit(unsigned slotCount) {
    return slotCount < L::kMaxSlots ? slotCount : static_cast<unsigned>(L::kMaxSlots);
}

// The page bytes that listed records already occupy, one bit per byte.
//
// Records of a page never share bytes: the engine writes each into space of
// its own. A slot whose record overlaps the record of a lower slot is damaged
// (or hostile: every slot entry of a page may name the same bytes, which
// would turn one 4 KB record into a thousand rows) and is not listed. So the
// records a page lists hold at most 4072 bytes together, and all work that
// grows with row bytes stays proportional to the file.
class Occupied {
public:
    // Marks [begin, end) (begin < end <= the page size) and returns true
    // when none of it was marked.
    bool Claim(std::uint64_t begin, std::uint64_t end) {
        const std::uint64_t first = begin / 64;
        const std::uint64_t last = (end - 1) / 64;
        const std::uint64_t head = ~std::uint64_t{0} << (begin % 64);       // bits from begin on
        const std::uint64_t tail = ~std::uint64_t{0} >> (63 - (end - 1) % 64);  // bits up to end - 1
        if (first == last) {
            if ((bits_[first] & head & tail) != 0) return false;
            bits_[first] |= head & tail;
            return true;
        }
        if ((bits_[first] & head) != 0 || (bits_[last] & tail) != 0) return false;
        for (std::uint64_t word = first + 1; word < last; ++word) {
            if (bits_[word] != 0) return false;
        }
        bits_[first] |= head;
        for (std::uint64_t word = first + 1; word < last; ++word) bits_[word] = ~std::uint64_t{0};
        bits_[last] |= tail;
        return true;
    }

private:
    std::uint64_t bits_[domain::kPageSize / 64] = {};
};

// Calls visit(j, record) for every listed slot, in slot order: a usable slot
// (ReadSlot) whose record shares no byte with the record of a lower listed
// slot. With `malformed`, the slots that are not free but are not listed
// either (their record is too short, runs past the page or overlaps another)
// are marked there.
template <typename Visit>
void WalkSlots(domain::ByteSpan page, unsigned slotCount, Visit visit, PageView::SlotSet* malformed = nullptr) {
    Occupied occupied;
    SlotRecord rec{};
    const unsigned limit = WalkLimit(slotCount);
    for (unsigned j = 0; j < limit; ++j) {
        if (!ReadSlot(page, j, rec)) {
            if (malformed != nullptr && IsMalformedSlot(page, j)) malformed->set(j);
            continue;
        }
        const std::uint64_t begin = L::kRecordAreaOffset + rec.offset;
        if (!occupied.Claim(begin, begin + L::kLinkSize + rec.bodyLength)) {
            if (malformed != nullptr) malformed->set(j);
            continue;
        }
        if (!visit(j, rec)) return;
    }
}

// Fills `slice` (a new, default one) in place: built elsewhere and copied,
// its small fields would be read back as wide words before their stores
// land, which stalls the copy on every slot of every page.
void FillSlice(domain::ByteSpan page, unsigned j, const SlotRecord& rec, ContinuedRowSlice& slice) {
    slice.slot = j;
    slice.offset = rec.offset;
    slice.bytes = page.subspan(L::kRecordAreaOffset + L::kLinkSize + rec.offset, rec.bodyLength);
    slice.isRowStart = (rec.entry & L::kSlotRowStartBit) != 0;
    slice.link = ReadUInt32LE(page, L::kRecordAreaOffset + rec.offset);
    if (slice.link >= L::kMinContinuationLink) {
        slice.hasContinuation = true;
        slice.nextPage = (slice.link >> L::kLinkPageShift) - L::kPlainLinkPageBias;
        slice.nextSlot = slice.link & L::kLinkSlotMask;
    }
}

ContinuedRowSlice MakeSlice(domain::ByteSpan page, unsigned j, const SlotRecord& rec) {
    ContinuedRowSlice slice;
    FillSlice(page, j, rec, slice);
    return slice;
}

}  // namespace

std::uint8_t PageView::PageType() const { return bytes_[L::kPageTypeOffset]; }

std::uint8_t PageView::OwnerObjectId() const { return bytes_[L::kOwnerOffset]; }

bool PageView::IsDataPage() const { return PageType() == L::kDataPageType; }

unsigned PageView::SlotCount() const { return ReadUInt32LE(bytes_, L::kSlotCountOffset) & L::kSlotCountMask; }

std::vector<RowSlice> PageView::Rows() const {
    std::vector<RowSlice> out;
    out.reserve(WalkLimit(SlotCount()));
    WalkSlots(bytes_, SlotCount(), [&](unsigned j, const SlotRecord& rec) {
        out.push_back(RowSlice{j, bytes_.subspan(L::kRecordAreaOffset + L::kLinkSize + rec.offset, rec.bodyLength)});
        return true;
    });
    return out;
}

std::vector<ContinuedRowSlice> PageView::RowsWithContinuation() const {
    std::vector<ContinuedRowSlice> out;
    RowsWithContinuation(out);
    return out;
}

void PageView::RowsWithContinuation(std::vector<ContinuedRowSlice>& out, SlotSet* malformed) const {
    out.clear();
    out.reserve(WalkLimit(SlotCount()));
    WalkSlots(
        bytes_, SlotCount(),
        [&](unsigned j, const SlotRecord& rec) {
            FillSlice(bytes_, j, rec, out.emplace_back());
            return true;
        },
        malformed);
}

PageView::SlotSet PageView::ListedSlots() const {
    SlotSet listed;
    WalkSlots(bytes_, SlotCount(), [&](unsigned j, const SlotRecord&) {
        listed.set(j);
        return true;
    });
    return listed;
}

std::optional<ContinuedRowSlice> PageView::SlotWithContinuation(std::uint64_t j) const {
    return j < L::kMaxSlots ? SlotWithContinuation(j, ListedSlots()) : std::nullopt;
}

std::optional<ContinuedRowSlice> PageView::SlotWithContinuation(std::uint64_t j, const SlotSet& listed) const {
    SlotRecord rec{};
    if (j >= L::kMaxSlots || !listed.test(j) || !ReadSlot(bytes_, static_cast<unsigned>(j), rec)) return std::nullopt;
    return MakeSlice(bytes_, static_cast<unsigned>(j), rec);
}

void ReportSkippedRecords(domain::IDamageSink& damage, const PageView::SlotSet& malformed, std::uint64_t page,
                          const char* what) {
    if (malformed.none()) return;
    for (std::size_t j = 0; j < malformed.size(); ++j) {
        if (!malformed.test(j)) continue;
        domain::DamageEvent event;
        event.kind = domain::DamageKind::SkippedRecord;
        event.page = page;
        event.slot = j;
        event.message = std::string(what) + " skipped: its slot entry names bytes that cannot hold a record";
        damage.Report(event);
    }
}

}  // namespace sdf::parsing
