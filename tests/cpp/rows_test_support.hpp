#pragma once

// Helpers for the row, fragment and large-value tests: byte builders, pages
// with records, an engine page map, and a value comparison for cells.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/domain/values.hpp"
#include "test_support.hpp"

namespace sdf::testing::rows {

using domain::ByteVector;

// ---- byte builders ------------------------------------------------------------

inline ByteVector Le(std::uint64_t v, int width) {
    ByteVector out(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}
inline ByteVector U8(std::uint64_t v) { return Le(v, 1); }
inline ByteVector U16(std::uint64_t v) { return Le(v, 2); }
inline ByteVector U32(std::uint64_t v) { return Le(v, 4); }
inline ByteVector U64(std::uint64_t v) { return Le(v, 8); }
inline ByteVector Zeros(std::size_t n) { return ByteVector(n, 0); }
inline ByteVector Fill(std::size_t n, std::uint8_t b) { return ByteVector(n, b); }
inline ByteVector Ascii(const std::string& s) { return ByteVector(s.begin(), s.end()); }
inline ByteVector Utf16(const std::string& ascii) {
    ByteVector out;
    for (char c : ascii) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}
inline ByteVector F64(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return U64(bits);
}

inline ByteVector Cat(std::initializer_list<ByteVector> parts) {
    ByteVector out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Packed 20-bit id list: three ids per u64 word at bits 0, 20, 40. Unused
// places of the last word hold the 0xFFFFF terminator when `terminate`.
inline ByteVector PackIds(const std::vector<std::uint32_t>& ids, bool terminate = true) {
    const std::size_t words = (ids.size() + 2) / 3;
    ByteVector out(words * 8, 0);
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t word = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t i = w * 3 + k;
            const std::uint64_t id = i < ids.size() ? ids[i] : (terminate ? 0xFFFFF : 0);
            word |= (id & 0xFFFFF) << (20 * k);
        }
        for (int b = 0; b < 8; ++b) out[w * 8 + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    return out;
}

// ---- pages ------------------------------------------------------------------------

constexpr std::uint32_t kRowStart = 1u << 25;
constexpr std::uint32_t kFree = 1u << 24;

inline ByteVector BlankPage(std::uint32_t lid = 0, std::uint8_t type = 0, std::uint8_t owner = 0) {
    ByteVector page(domain::kPageSize, 0);
    PutU32(page, 4, (lid & 0xFFFFF) | (static_cast<std::uint32_t>(type) << 16));
    page[16] = owner;
    return page;
}

// A data page that records are appended to, slot by slot.
class PageBuilder {
public:
    explicit PageBuilder(std::uint32_t lid = 0, std::uint8_t owner = 1) : page_(BlankPage(lid, 0x40, owner)) {}

    // Appends link + body and a slot entry; returns the slot index.
    std::uint32_t Add(const ByteVector& body, std::uint32_t link = 0, bool rowStart = true) {
        const std::uint32_t size = static_cast<std::uint32_t>(body.size() + 4);
        PutU32(page_, 24 + used_, link);
        std::memcpy(page_.data() + 28 + used_, body.data(), body.size());
        const std::uint32_t entry = used_ | (size << 12) | (rowStart ? kRowStart : 0);
        used_ += size;
        return AddEntry(entry);
    }
    // A raw slot entry (free or malformed slots).
    std::uint32_t AddEntry(std::uint32_t entry) {
        const std::uint32_t j = slots_++;
        PutU32(page_, 4092 - 4 * j, entry);
        PutU32(page_, 20, slots_);
        return j;
    }
    void SetLink(std::uint32_t slot, std::uint32_t link) {
        const std::uint32_t entry = page_[4092 - 4 * slot] | (page_[4093 - 4 * slot] << 8);
        PutU32(page_, 24 + (entry & 0xFFF), link);
    }
    const ByteVector& Bytes() const { return page_; }

private:
    ByteVector page_;
    std::uint32_t used_ = 0;
    std::uint32_t slots_ = 0;
};

// Link to (page, slot) in a file without a page map.
inline std::uint32_t PlainLink(std::uint64_t page, std::uint32_t slot) {
    return static_cast<std::uint32_t>(((page + 1022) << 12) | slot);
}
// Link naming a logical page id (files with a page map).
inline std::uint32_t LogicalLink(std::uint32_t lid, std::uint32_t slot) { return (lid << 12) | slot; }

// Appends an engine page map (a root page and one map page) naming, for
// every lid from 1027 up, the page that carries it in `mapped`, and points
// page 0 at the root. Pages not listed in `mapped` are not current.
inline void AddPageMap(std::vector<ByteVector>& pages, const std::vector<std::uint64_t>& mapped) {
    std::vector<std::uint32_t> entries;
    for (std::uint64_t page : mapped) {
        const std::uint32_t lid = (pages[page][4] | (pages[page][5] << 8) | (pages[page][6] << 16)) & 0xFFFFF;
        if (lid < 1027) continue;
        if (entries.size() <= lid - 1027) entries.resize(lid - 1027 + 1, 0);
        entries[lid - 1027] = static_cast<std::uint32_t>(page);
    }
    ByteVector mapPage = BlankPage(2, 0x20);
    const ByteVector packed = PackIds(entries, false);
    std::memcpy(mapPage.data() + 16, packed.data(), packed.size());
    std::uint32_t used = 0;
    for (std::uint32_t e : entries) used += e != 0;
    PutU32(mapPage, 4088, used);
    const std::uint64_t mapNumber = pages.size();
    pages.push_back(mapPage);

    ByteVector root = BlankPage(1, 0x10);
    const ByteVector rootList = PackIds({static_cast<std::uint32_t>(mapNumber)}, false);
    std::memcpy(root.data() + 16, rootList.data(), rootList.size());
    PutU32(root, 4088, 1);
    const std::uint64_t rootNumber = pages.size();
    pages.push_back(root);
    PutU32(pages[0], 0x2C, static_cast<std::uint32_t>(rootNumber));
}

// ---- cell comparison ---------------------------------------------------------------

// Same alternative and same content; large values compare their flags and
// bytes.
inline ::testing::AssertionResult SameValue(const domain::ColumnValue& actual, const domain::ColumnValue& expected) {
    const auto& a = actual.Storage();
    const auto& e = expected.Storage();
    auto fail = [&]() {
        return ::testing::AssertionFailure() << "got [" << a.index() << "] " << actual.ToDisplayString()
                                             << ", expected [" << e.index() << "] " << expected.ToDisplayString();
    };
    if (a.index() != e.index()) return fail();
    bool same = true;
    if (auto* x = std::get_if<std::int64_t>(&a)) same = *x == std::get<std::int64_t>(e);
    if (auto* x = std::get_if<std::uint64_t>(&a)) same = *x == std::get<std::uint64_t>(e);
    if (auto* x = std::get_if<double>(&a)) same = *x == std::get<double>(e);
    if (auto* x = std::get_if<bool>(&a)) same = *x == std::get<bool>(e);
    if (auto* x = std::get_if<std::string>(&a)) same = *x == std::get<std::string>(e);
    if (auto* x = std::get_if<ByteVector>(&a)) same = *x == std::get<ByteVector>(e);
    if (auto* x = std::get_if<domain::DateTimeValue>(&a)) {
        const auto& y = std::get<domain::DateTimeValue>(e);
        same = x->DaysSinceEpoch() == y.DaysSinceEpoch() && x->Ticks() == y.Ticks();
    }
    if (auto* x = std::get_if<domain::NumericValue>(&a)) {
        const auto& y = std::get<domain::NumericValue>(e);
        same = x->Precision() == y.Precision() && x->Scale() == y.Scale() && x->IsPositive() == y.IsPositive() &&
               x->Magnitude() == y.Magnitude();
    }
    if (auto* x = std::get_if<domain::Guid>(&a)) same = x->Bytes() == std::get<domain::Guid>(e).Bytes();
    if (auto* x = std::get_if<domain::LazyLob>(&a)) {
        const auto& y = std::get<domain::LazyLob>(e);
        same = x->IsText() == y.IsText() && x->ReadBytes() == y.ReadBytes() && x->ReadText() == y.ReadText();
    }
    return same ? ::testing::AssertionSuccess() : fail();
}

}  // namespace sdf::testing::rows
