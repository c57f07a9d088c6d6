#pragma once

// Generic page format; see page_layout.hpp for the byte layout.

#include <cstdint>
#include <vector>

#include "sdf/domain/byte_span.hpp"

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
    // Same as RowsWithContinuation, filling a caller-owned vector (reused
    // across pages to keep scans allocation-free).
    void RowsWithContinuation(std::vector<ContinuedRowSlice>& out) const;

private:
    domain::ByteSpan bytes_;
};

}  // namespace sdf::parsing
