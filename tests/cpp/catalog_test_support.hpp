#pragma once

// Builders for hand-made pages, catalog rows and page maps used by the page,
// directory, scanner and catalog tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sdf/domain/byte_span.hpp"
#include "test_support.hpp"

namespace sdf::testing {

using domain::ByteVector;

inline std::uint32_t ReadU32ForTest(const ByteVector& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

inline std::uint32_t PlainLink(std::uint64_t page, std::uint32_t slot) {
    return static_cast<std::uint32_t>(((page + 1022) << 12) | (slot & 0xFFF));
}
inline std::uint32_t LogicalLink(std::uint32_t lid, std::uint32_t slot) { return (lid << 12) | (slot & 0xFFF); }

// One 4096-byte page with records appended from byte 24 and slot entries
// growing down from the end.
class PageBuilder {
public:
    explicit PageBuilder(std::uint8_t type = 0x40, std::uint8_t owner = 0, std::uint32_t lid = 0,
                         std::uint32_t counter = 0)
        : bytes_(4096, 0) {
        PutU32(bytes_, 4, (lid & 0xFFFFF) | (static_cast<std::uint32_t>(type) << 16));
        // the type byte overlaps lid bits 16-19; keep the caller's type byte
        bytes_[6] = type;
        PutU32(bytes_, 8, counter);
        bytes_[16] = owner;
    }

    // Appends link + body; returns the slot index.
    unsigned Add(const ByteVector& body, std::uint32_t link = 0, bool rowStart = true) {
        const std::uint32_t offset = free_;
        PutU32(bytes_, 24 + offset, link);
        std::copy(body.begin(), body.end(), bytes_.begin() + 24 + offset + 4);
        free_ += static_cast<std::uint32_t>(body.size() + 4);
        const std::uint32_t size = static_cast<std::uint32_t>(body.size() + 4);
        return Entry(offset | (size << 12) | (rowStart ? (1u << 25) : 0u));
    }
    unsigned Entry(std::uint32_t entry) {
        PutU32(bytes_, 4092 - 4 * slots_, entry);
        SetSlotCount(slots_ + 1);
        return slots_ - 1;
    }
    void SetSlotCount(unsigned count) {
        slots_ = count;
        PutU32(bytes_, 20, count & 0xFFF);
    }
    PageBuilder& Put(std::size_t offset, const std::string& text) {
        std::copy(text.begin(), text.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
        return *this;
    }
    ByteVector& Bytes() { return bytes_; }
    ByteVector Build() const { return bytes_; }

private:
    ByteVector bytes_;
    std::uint32_t free_ = 0;
    unsigned slots_ = 0;
};

// A catalog row: header, null bitmap, fixed part, ten offset words, data.
class CatalogRowBuilder {
public:
    explicit CatalogRowBuilder(std::uint16_t objectType, std::uint32_t header = 0) : bytes_(89, 0) {
        PutU32(bytes_, 0, header);
        PutU16(bytes_, 11, objectType);
    }
    CatalogRowBuilder& Null(unsigned field) {
        bytes_[4 + field / 8] |= static_cast<std::uint8_t>(1u << (field % 8));
        return *this;
    }
    CatalogRowBuilder& U8(std::size_t offset, std::uint8_t v) {
        bytes_[offset] = v;
        return *this;
    }
    CatalogRowBuilder& U16(std::size_t offset, std::uint16_t v) {
        PutU16(bytes_, offset, v);
        return *this;
    }
    CatalogRowBuilder& U32(std::size_t offset, std::uint32_t v) {
        PutU32(bytes_, offset, v);
        return *this;
    }
    // Variable fields 0 (owner) and 1 (name) from raw stored bytes; the
    // remaining eight fields are empty. flags: bit 15 of words 0 and 1.
    CatalogRowBuilder& Texts(const ByteVector& owner, const ByteVector& name, bool ownerFlag = false,
                             bool nameFlag = false) {
        bytes_.resize(89);
        const std::uint16_t nameStart = static_cast<std::uint16_t>(owner.size());
        const std::uint16_t end = static_cast<std::uint16_t>(owner.size() + name.size());
        PutU16(bytes_, 69, ownerFlag ? 0x8000 : 0);
        PutU16(bytes_, 71, static_cast<std::uint16_t>(nameStart | (nameFlag ? 0x8000 : 0)));
        for (int k = 2; k < 10; ++k) PutU16(bytes_, 69 + 2 * k, end);
        bytes_.insert(bytes_.end(), owner.begin(), owner.end());
        bytes_.insert(bytes_.end(), name.begin(), name.end());
        return *this;
    }
    CatalogRowBuilder& Texts(const std::string& owner, const std::string& name) {
        return Texts(ByteVector(owner.begin(), owner.end()), ByteVector(name.begin(), name.end()));
    }
    CatalogRowBuilder& Word(unsigned k, std::uint16_t v) { return U16(69 + 2 * k, v); }
    CatalogRowBuilder& Append(const ByteVector& data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    ByteVector Build() const { return bytes_; }

private:
    ByteVector bytes_;
};

// Catalog rows in the two forms the tests need.
inline ByteVector PlainTableRow(const std::string& name, std::uint32_t tablePageId) {
    return CatalogRowBuilder(1).U32(27, tablePageId).Texts("__SysObjects", name).Build();
}

struct ColumnSpec {
    std::string table;
    std::string name;
    std::uint16_t type;
    std::uint16_t size;
    std::uint16_t cedbOrdinal;
};

inline ByteVector PlainColumnRow(const ColumnSpec& c, std::uint8_t precision = 0, std::uint8_t scale = 0) {
    return CatalogRowBuilder(4)
        .U16(23, 0x1F)
        .U16(25, c.cedbOrdinal)
        .U16(41, c.type)
        .U16(43, c.size)
        .U8(45, precision)
        .U8(46, scale)
        .Texts(c.table, c.name)
        .Build();
}

// Engine form: header 38, SysObjectOrdinal, SysColumnPosition, one-byte texts.
inline ByteVector EngineColumnRow(const std::string& table, const std::string& name, std::uint16_t type,
                                  std::uint16_t size, std::uint16_t objectOrdinal, std::uint16_t position,
                                  std::uint16_t cedbOrdinal = 0) {
    auto terminated = [](const std::string& s) {
        ByteVector v(s.begin(), s.end());
        v.push_back(0);
        return v;
    };
    return CatalogRowBuilder(4, 38)
        .U16(21, objectOrdinal)
        .U16(25, cedbOrdinal)
        .U16(41, type)
        .U16(43, size)
        .U16(49, position)
        .Texts(terminated(table), terminated(name), true, true)
        .Build();
}

// Packs 20-bit ids three to a u64 word from `offset`.
inline void PutPackedIds(ByteVector& page, std::size_t offset, const std::vector<std::uint32_t>& ids) {
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const std::size_t at = offset + (k / 3) * 8;
        std::uint64_t word = 0;
        for (int b = 0; b < 8; ++b) word |= static_cast<std::uint64_t>(page[at + b]) << (8 * b);
        word |= static_cast<std::uint64_t>(ids[k] & 0xFFFFF) << (20 * (k % 3));
        for (int b = 0; b < 8; ++b) page[at + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
}

// Page-map pages: the root (type 0x10, lid 1) listing the map pages, and a
// map page (type 0x20) whose entry k names the page of lid 1027 + 1527*j + k.
inline ByteVector MapRootPage(const std::vector<std::uint32_t>& mapPages) {
    ByteVector page = PageBuilder(0x10, 0, 1).Build();
    PutPackedIds(page, 16, mapPages);
    PutU32(page, 4088, static_cast<std::uint32_t>(mapPages.size()));
    return page;
}

inline ByteVector MapPage(const std::vector<std::uint32_t>& entries, std::uint32_t lid = 2) {
    ByteVector page = PageBuilder(0x20, 0, lid).Build();
    PutPackedIds(page, 16, entries);
    std::uint32_t used = 0;
    for (std::uint32_t e : entries) used += e != 0;
    PutU32(page, 4088, used);
    return page;
}

}  // namespace sdf::testing
