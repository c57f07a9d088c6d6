/*
 * Decodes one engine catalog row into a CatalogRecord holding all of its fields, and splits a key
 * field into its entries. DecodeCatalogRecord first checks the row's length, header and object
 * type. It then reads the bit area and the fixed fields through RecordReader, which yields nothing
 * for a field whose null bit is set. Last it cuts the ten variable fields out by their offset
 * words. DecodeCatalogKey stands apart: it takes the indexKey or constraintKey bytes of a decoded
 * record.
 */
#include "sdf/parsing/catalog_record.hpp"

#include "sdf/infrastructure/little_endian.hpp"
#include "sdf/parsing/page_layout.hpp"

namespace sdf::parsing {

namespace {

using domain::ByteSpan;
using infrastructure::ReadUInt16LE;
using infrastructure::ReadUInt32LE;
using infrastructure::ReadUInt64LE;
namespace L = layout;

constexpr std::uint64_t kBitAreaOffset = 9;

// Field numbers (null bitmap bits) of the fixed fields, with their offsets.
struct FixedField {
    std::uint8_t field;
    std::uint64_t offset;
};
// Each field is read at its offset whatever the object type, so a column row whose table fields
// are not marked NULL still yields values for them.
constexpr FixedField kObjectVersion{4, 13};
constexpr FixedField kObjectOrdinal{5, 21};
constexpr FixedField kObjectCedbInfo{6, 23};
constexpr FixedField kTablePageId{7, 27};
constexpr FixedField kTableNick{8, 31};
constexpr FixedField kTableTrackingType{9, 35};
constexpr FixedField kTableDdlGranted{10, 37};
constexpr FixedField kColumnType{13, 41};
constexpr FixedField kColumnSize{14, 43};
constexpr FixedField kColumnPrecision{15, 45};
constexpr FixedField kColumnScale{16, 46};
constexpr FixedField kColumnAutoType{20, 47};
constexpr FixedField kColumnPosition{21, 49};
constexpr FixedField kIndexRoot{24, 51};
constexpr FixedField kIndexNullOption{27, 55};
constexpr FixedField kConstraintType{30, 57};
constexpr FixedField kConstraintOnDelete{34, 61};
constexpr FixedField kConstraintOnUpdate{35, 65};

// Field numbers of the nine bit fields, in bit-area order.
constexpr std::uint8_t kBitFields[] = {3, 11, 12, 17, 18, 19, 23, 26, 28};
// Field numbers of the ten variable fields, in stored order.
constexpr std::uint8_t kVarFields[L::kCatalogVarFieldCount] = {1, 2, 22, 25, 29, 31, 32, 33, 36, 37};

// Only built on rows already checked to reach the variable data, so every fixed offset here (the
// last field ends at byte 69) lies inside the row.
class RecordReader {
public:
    // Field numbers reach 37, within the five bitmap bytes; IsFieldNull counts any bit beyond the
    // bitmap as NULL.
    explicit RecordReader(ByteSpan row) : row_(row), bitmap_(row.subspan(L::kCatalogNullBitmapOffset, 5)) {}

    bool IsNull(std::uint8_t field) const { return CatalogRowDecoder::IsFieldNull(bitmap_, field); }

    std::optional<std::uint8_t> U8(FixedField f) const {
        if (IsNull(f.field)) return std::nullopt;
        return row_[f.offset];
    }
    std::optional<std::uint16_t> U16(FixedField f) const {
        if (IsNull(f.field)) return std::nullopt;
        return ReadUInt16LE(row_, f.offset);
    }
    std::optional<std::uint32_t> U32(FixedField f) const {
        if (IsNull(f.field)) return std::nullopt;
        return ReadUInt32LE(row_, f.offset);
    }
    std::optional<std::uint64_t> U64(FixedField f) const {
        if (IsNull(f.field)) return std::nullopt;
        return ReadUInt64LE(row_, f.offset);
    }

private:
    ByteSpan row_;
    ByteSpan bitmap_;
};

}  // namespace

// The length check comes first so that the header read and every fixed-field read stay in range; a
// row with another header or a NULL SysObjectType yields nothing.
std::optional<CatalogRecord> DecodeCatalogRecord(ByteSpan row) {
    if (row.size() < L::kCatalogVarDataOffset) return std::nullopt;
    if (ReadUInt32LE(row, L::kCatalogHeaderOffset) != L::kEngineCatalogHeader) return std::nullopt;
    const RecordReader r(row);
    if (r.IsNull(0)) return std::nullopt;

    CatalogRecord rec;
    rec.objectType = ReadUInt16LE(row, L::kCatalogFixedOffset);
    rec.kind = CatalogRowKindFromSysObjectType(rec.objectType);

    const std::uint16_t area = ReadUInt16LE(row, kBitAreaOffset);
    // Area bit j is kept only when field kBitFields[j] is not NULL: for j = 4, field 18 NULL
    // leaves ColumnNullable clear even when the area bit is 1.
    for (std::size_t j = 0; j < sizeof kBitFields; ++j) {
        if (!r.IsNull(kBitFields[j])) rec.bits |= static_cast<std::uint16_t>(area & (1u << j));
    }

    rec.objectVersion = r.U64(kObjectVersion);
    rec.objectOrdinal = r.U16(kObjectOrdinal);
    rec.cedbInfo = r.U32(kObjectCedbInfo);
    rec.tablePageId = r.U32(kTablePageId);
    // The stored u32 is reinterpreted as signed.
    if (auto nick = r.U32(kTableNick)) rec.tableNick = static_cast<std::int32_t>(*nick);
    rec.tableTrackingType = r.U16(kTableTrackingType);
    rec.tableDdlGranted = r.U32(kTableDdlGranted);
    rec.columnType = r.U16(kColumnType);
    rec.columnSize = r.U16(kColumnSize);
    rec.columnPrecision = r.U8(kColumnPrecision);
    rec.columnScale = r.U8(kColumnScale);
    rec.columnAutoType = r.U16(kColumnAutoType);
    rec.columnPosition = r.U16(kColumnPosition);
    rec.indexRoot = r.U32(kIndexRoot);
    rec.indexNullOption = r.U16(kIndexNullOption);
    rec.constraintType = r.U32(kConstraintType);
    rec.constraintOnDelete = r.U32(kConstraintOnDelete);
    rec.constraintOnUpdate = r.U32(kConstraintOnUpdate);

    // Variable fields: field k runs from the start its word gives (the
    // first from 0) to the next field's start, the last one to the row end.
    // Each field is cut by its own two words, so one damaged word costs only
    // the fields it bounds.
    const ByteSpan data = row.subspan(L::kCatalogVarDataOffset);
    for (std::size_t k = 0; k < L::kCatalogVarFieldCount; ++k) {
        const std::uint16_t word = ReadUInt16LE(row, L::kCatalogVarWordsOffset + 2 * k);
        // The start mask drops the one-byte text flag; the first field always starts at 0,
        // whatever its word holds.
        const std::uint64_t start = k == 0 ? 0 : (word & L::kCatalogVarStartMask);
        const std::uint64_t end =
            k + 1 < L::kCatalogVarFieldCount
                ? (ReadUInt16LE(row, L::kCatalogVarWordsOffset + 2 * (k + 1)) & L::kCatalogVarStartMask)
                : data.size();
        // A NULL field, or an extent that is reversed or runs past the data, leaves the field
        // empty; for example starts 10 and 24 give data bytes 10 to 23.
        const bool present = !r.IsNull(kVarFields[k]) && start <= end && end <= data.size();
        if (present) {
            const ByteSpan field = data.subspan(start, end - start);
            // The flag comes from the field's own word, the first field's included, though its
            // start bits are ignored.
            const bool oneByte = (word & L::kCatalogOneByteTextFlag) != 0;
            // Cases follow the stored order of kVarFields: 0 owner, 1 name, 9 (the default case)
            // constraintColumn.
            switch (k) {
                case 0: rec.owner = DecodeEngineCatalogText(field, oneByte); break;
                case 1: rec.name = DecodeEngineCatalogText(field, oneByte); break;
                case 2: rec.columnDefault = DecodeEngineCatalogText(field, oneByte); break;
                case 3: rec.indexKey = field.ToVector(); break;
                case 4: rec.indexHistogram = field.ToVector(); break;
                case 5: rec.constraintIndex = DecodeEngineCatalogText(field, oneByte); break;
                case 6: rec.constraintTargetIndex = DecodeEngineCatalogText(field, oneByte); break;
                case 7: rec.constraintTargetTable = DecodeEngineCatalogText(field, oneByte); break;
                case 8: rec.constraintKey = field.ToVector(); break;
                default: rec.constraintColumn = DecodeEngineCatalogText(field, oneByte); break;
            }
        }
    }
    return rec;
}

std::optional<std::vector<CatalogKeyEntry>> DecodeCatalogKey(ByteSpan key) {
    // An empty key, or one whose length is not a multiple of 20, yields nothing rather than a
    // partial list.
    if (key.empty() || key.size() % kCatalogKeyEntrySize != 0) return std::nullopt;
    std::vector<CatalogKeyEntry> entries;
    entries.reserve(key.size() / kCatalogKeyEntrySize);
    for (std::size_t at = 0; at < key.size(); at += kCatalogKeyEntrySize) {
        const std::uint32_t w = ReadUInt32LE(key, at);
        // Only the first four bytes of each entry are read: w = 0x0001C003 gives ordinal 3 and
        // type code 7.
        entries.push_back(CatalogKeyEntry{static_cast<std::uint16_t>(w & 0x3FFF), w >> 14});
    }
    return entries;
}

}  // namespace sdf::parsing
