#include "sdf/parsing/catalog_row_decoder.hpp"

#include <cstring>

#include "sdf/domain/stored_text.hpp"
#include "sdf/infrastructure/little_endian.hpp"
#include "sdf/parsing/page_layout.hpp"

namespace sdf::parsing {

namespace {

using domain::ByteSpan;
using infrastructure::ReadUInt16LE;
using infrastructure::ReadUInt32LE;
namespace L = layout;
using K = CatalogFieldKind;

// Field numbers of the fields kept in a CatalogRow.
enum Field : std::size_t {
    kObjectType = 0,
    kObjectOwner = 1,
    kObjectName = 2,
    kObjectOrdinal = 5,
    kObjectCedbInfo = 6,
    kTablePageId = 7,
    kColumnType = 13,
    kColumnSize = 14,
    kColumnPrecision = 15,
    kColumnScale = 16,
    kColumnPosition = 21,
};

std::uint64_t ReadUnsigned(ByteSpan row, std::uint64_t offset, std::uint64_t width) {
    std::uint64_t value = 0;
    for (std::uint64_t b = 0; b < width; ++b) value |= static_cast<std::uint64_t>(row[offset + b]) << (8 * b);
    return value;
}

void KeepFixed(CatalogRow& rec, std::size_t field, ByteSpan row, std::uint64_t p, std::uint64_t value) {
    switch (field) {
        case kObjectOrdinal: rec.objectOrdinal = static_cast<std::uint16_t>(value); break;
        case kObjectCedbInfo:
            rec.cedbInfoLow = ReadUInt16LE(row, p);
            rec.cedbInfoHigh = ReadUInt16LE(row, p + 2);
            break;
        case kTablePageId: rec.tablePageId = static_cast<std::uint32_t>(value); break;
        case kColumnType: rec.columnType = static_cast<std::uint16_t>(value); break;
        case kColumnSize: rec.columnSize = static_cast<std::uint16_t>(value); break;
        case kColumnPrecision: rec.columnPrecision = static_cast<std::uint8_t>(value); break;
        case kColumnScale: rec.columnScale = static_cast<std::uint8_t>(value); break;
        case kColumnPosition: rec.columnPosition = static_cast<std::uint16_t>(value); break;
        default: break;
    }
}

// Catalog text as the format's plain form stores it: the bytes up to the
// first zero byte, which are UTF-8 (lone surrogates in their three-byte
// form pass, as in every name). Bytes that are not (a damaged row, or an
// engine row whose header was lost, whose one-byte names then show here)
// are read as one-byte text, so every name is text that a caller can pass
// back, and one bad name does not make the whole catalog unreadable.
std::string PlainText(ByteSpan field) {
    const void* zero = std::memchr(field.data(), 0, field.size());
    std::size_t length = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - field.data())
                              : field.size();
    const ByteSpan text = field.subspan(0, length);
    if (!domain::IsValidUtf8(text, /*surrogatesAllowed=*/true)) return domain::DecodeText(text, /*oneByte=*/true);
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace

std::string DecodeEngineCatalogText(ByteSpan field, bool oneByte) {
    // The engine ends a name with U+0000 where the next field starts; only
    // those closing zeros are dropped. A zero inside a name (which only a
    // damaged or hostile file holds) stays, so that two names differing after
    // it stay two names.
    const std::size_t unit = oneByte ? 1 : 2;
    std::size_t length = field.size() - field.size() % unit;
    while (length >= unit && field[length - 1] == 0 && field[length - unit] == 0) length -= unit;
    return domain::DecodeText(field.subspan(0, length), oneByte);
}

const std::array<CatalogFieldSpec, kCatalogFieldCount> kCatalogFields = {{
    {"SysObjectType", K::UInt16, 0, -1},
    {"SysObjectOwner", K::Text, 1, -1},
    {"SysObjectName", K::Text, 2, -1},
    {"SysObjectIsSystem", K::Bit, 3, -1},
    {"SysObjectVersion", K::UInt64, 4, -1},
    {"SysObjectOrdinal", K::UInt16, 5, -1},
    {"SysObjectCedbInfo", K::UInt32, 6, -1},
    {"SysTablePageId", K::UInt32, 7, 1},
    {"SysTableNick", K::Int32, 8, 1},
    {"SysTableTrackingType", K::UInt16, 9, 1},
    {"SysTableDdlGranted", K::UInt32, 10, 1},
    {"SysTableReadOnly", K::Bit, 11, 1},
    {"SysTableCompressed", K::Bit, 12, 1},
    {"SysColumnType", K::UInt16, 13, 4},
    {"SysColumnSize", K::UInt16, 14, 4},
    {"SysColumnPrecision", K::UInt8, 15, 4},
    {"SysColumnScale", K::UInt8, 16, 4},
    {"SysColumnFixed", K::Bit, 17, 4},
    {"SysColumnNullable", K::Bit, 18, 4},
    {"SysColumnWriteable", K::Bit, 19, 4},
    {"SysColumnAutoType", K::UInt16, 20, 4},
    {"SysColumnPosition", K::UInt16, 21, 4},
    {"SysColumnDefault", K::Text, 22, 4},
    {"SysColumnCompressed", K::Bit, 23, 4},
    {"SysIndexRoot", K::UInt32, 24, 2},
    {"SysIndexKey", K::VarBytes, 25, 2},
    {"SysIndexUnique", K::Bit, 26, 2},
    {"SysIndexNullOption", K::UInt16, 27, 2},
    {"SysIndexPositional", K::Bit, 28, 2},
    {"SysIndexHistogram", K::LongBytes, 29, 2},
    {"SysConstraintType", K::UInt32, 30, 8},
    {"SysConstraintIndex", K::Text, 31, 8},
    {"SysConstraintTargetIndex", K::Text, 32, 8},
    {"SysConstraintTargetTable", K::Text, 33, 8},
    {"SysConstraintOnDelete", K::UInt32, 34, 8},
    {"SysConstraintOnUpdate", K::UInt32, 35, 8},
    {"SysConstraintKey", K::VarBytes, 36, 8},
    {"SysConstraintColumn", K::Text, 37, 8},
}};

bool IsVarLikeKind(CatalogFieldKind kind) { return kind == K::Text || kind == K::VarBytes || kind == K::LongBytes; }

bool IsBitKind(CatalogFieldKind kind) { return kind == K::Bit; }

std::uint64_t FixedKindSize(CatalogFieldKind kind) {
    switch (kind) {
        case K::UInt8: return 1;
        case K::UInt16: return 2;
        case K::Int32:
        case K::UInt32: return 4;
        case K::UInt64: return 8;
        default: return 0;
    }
}

CatalogRowKind CatalogRowKindFromSysObjectType(std::uint16_t type) {
    switch (type) {
        case 1: return CatalogRowKind::Table;
        case 2: return CatalogRowKind::Index;
        case 4: return CatalogRowKind::Column;
        case 8: return CatalogRowKind::Constraint;
        default: return CatalogRowKind::Other;
    }
}

bool CatalogRowDecoder::IsFieldNull(ByteSpan bitmap, std::uint8_t bit) {
    std::size_t byte = bit / 8u;
    if (byte >= bitmap.size()) return true;
    return (bitmap[byte] >> (bit & 7u)) & 1u;
}

std::optional<CatalogRow> CatalogRowDecoder::Decode(ByteSpan row) const {
    const std::uint64_t n = row.size();
    if (n <= 8) return std::nullopt;
    const ByteSpan bitmap = row.subspan(L::kCatalogNullBitmapOffset, L::kCatalogNullBitmapSize);
    if (IsFieldNull(bitmap, kCatalogFields[kObjectType].nullBit)) return std::nullopt;
    if (n <= 12) return std::nullopt;

    const std::uint16_t type = ReadUInt16LE(row, L::kCatalogFixedOffset);
    const int filter = (type == 1 || type == 2 || type == 4 || type == 8) ? type : 0;
    auto applies = [filter](const CatalogFieldSpec& field) {
        return field.objectType == -1 || field.objectType == filter;
    };

    CatalogRow rec;
    rec.kind = CatalogRowKindFromSysObjectType(type);
    rec.header = ReadUInt32LE(row, L::kCatalogHeaderOffset);

    // Fixed part: every fixed field occupies its bytes whether or not it
    // applies to this object type.
    std::uint64_t p = L::kCatalogFixedOffset;
    for (std::size_t i = 0; i < kCatalogFields.size(); ++i) {
        const CatalogFieldSpec& field = kCatalogFields[i];
        const std::uint64_t w = FixedKindSize(field.kind);
        if (w == 0) continue;
        if (applies(field)) {
            if (p + w > n) return std::nullopt;
            if (!IsFieldNull(bitmap, field.nullBit)) KeepFixed(rec, i, row, p, ReadUnsigned(row, p, w));
        }
        p += w;
    }

    // Variable part: ten offset words, then the data they point into.
    if (L::kCatalogVarDataOffset > n) return std::nullopt;
    const std::uint64_t dataLength = n - L::kCatalogVarDataOffset;
    const ByteSpan data = row.subspan(L::kCatalogVarDataOffset);
    const bool engineText = rec.header == L::kEngineCatalogHeader;
    std::uint64_t start = 0;
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < kCatalogFields.size(); ++i) {
        const CatalogFieldSpec& field = kCatalogFields[i];
        if (!IsVarLikeKind(field.kind)) continue;
        const std::uint16_t word = ReadUInt16LE(row, L::kCatalogVarWordsOffset + 2 * k);
        const std::uint64_t end =
            k + 1 < L::kCatalogVarFieldCount
                ? (ReadUInt16LE(row, L::kCatalogVarWordsOffset + 2 * (k + 1)) & L::kCatalogVarStartMask)
                : dataLength;
        const bool taken = applies(field) && !IsFieldNull(bitmap, field.nullBit) && end <= dataLength && end >= start;
        if (taken && (i == kObjectOwner || i == kObjectName)) {
            const ByteSpan field = data.subspan(start, end - start);
            std::string text = engineText ? DecodeEngineCatalogText(field, (word & L::kCatalogOneByteTextFlag) != 0)
                                          : PlainText(field);
            (i == kObjectOwner ? rec.owner : rec.name) = std::move(text);
        }
        start = end;
        ++k;
    }
    return rec;
}

}  // namespace sdf::parsing
