#pragma once

// Generic page format; see page_layout.hpp for the byte layout.

#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/damage_report.hpp"

namespace sdf::parsing {

struct RowSlice {
    std::uint64_t slot = 0;
    domain::ByteSpan bytes;
};

struct ContinuedRowSlice {
    std::uint64_t slot = 0;
    std::uint64_t offset = 0;  // the entry's 12-bit offset field, without the 24
    domain::ByteSpan bytes;    // row body (the record without its 4-byte link)
    bool isRowStart = false;
    bool hasContinuation = false;
    std::uint64_t nextPage = 0;  // plain-file page number: (link >> 12) - 1022
    std::uint64_t nextSlot = 0;
    std::uint32_t link = 0;      // the continuation link as stored
};

// Read-only view of one 4096-byte page. Never throws on page content.
//
// The slot walk lists, in slot order, every slot that is not free, whose
// record holds a link and at least one body byte inside the page, and whose
// record shares no byte with the record of a lower listed slot.
class PageView {
public:
    explicit PageView(domain::ByteSpan bytes) : bytes_(bytes) {}

    std::uint8_t PageType() const;
    std::uint8_t OwnerObjectId() const;
    bool IsDataPage() const;
    unsigned SlotCount() const;
    domain::ByteSpan Bytes() const { return bytes_; }

    std::vector<RowSlice> Rows() const;
    std::vector<ContinuedRowSlice> RowsWithContinuation() const;
    // Bit j set when the slot walk lists slot j.
    using SlotSet = std::bitset<1024>;

    // Same as RowsWithContinuation, filling a caller-owned vector (reused
    // across pages to keep scans allocation-free). With `malformed`, also
    // sets there the slots that claim a record (neither free nor all zeros)
    // but that the walk does not list: damaged records, skipped.
    void RowsWithContinuation(std::vector<ContinuedRowSlice>& out, SlotSet* malformed = nullptr) const;
    SlotSet ListedSlots() const;
    // The record of slot j as RowsWithContinuation lists it, or nothing when
    // the walk does not list it. The second form takes ListedSlots() of this
    // page, worked out before, and reads only slot j's entry.
    std::optional<ContinuedRowSlice> SlotWithContinuation(std::uint64_t j) const;
    std::optional<ContinuedRowSlice> SlotWithContinuation(std::uint64_t j, const SlotSet& listed) const;

private:
    domain::ByteSpan bytes_;
};

// Reports each slot in `malformed` (as RowsWithContinuation marks them on
// page `page`) as a skipped record: its slot entry names bytes that cannot
// hold a record (too short, past the page, overlapping another record), so
// the record, or a part of one, is lost. `what` names the record ("record",
// "catalog record"). Almost every page has none: the bits are looked
// through only when the set holds some.
void ReportSkippedRecords(domain::IDamageSink& damage, const PageView::SlotSet& malformed, std::uint64_t page,
                          const char* what);

}  // namespace sdf::parsing
