#include "sdf/parsing/catalog_row_decoder.hpp"

#include <map>

#include <gtest/gtest.h>

#include "catalog_test_support.hpp"

namespace sdf::parsing {
namespace {

using domain::ByteSpan;
using domain::ByteVector;
using testing::CatalogRowBuilder;

std::optional<CatalogRow> Decode(const ByteVector& row) { return CatalogRowDecoder().Decode(row); }

ByteVector Bytes(std::initializer_list<std::uint8_t> b) { return ByteVector(b); }
ByteVector Str(const std::string& s) { return ByteVector(s.begin(), s.end()); }

TEST(CatalogFieldTableTest, FixedFieldsFillTheFixedPartInOrder) {
    std::uint64_t p = 11, varCount = 0, bitCount = 0;
    std::map<std::string_view, std::uint64_t> offsets;
    for (std::size_t i = 0; i < kCatalogFields.size(); ++i) {
        const CatalogFieldSpec& f = kCatalogFields[i];
        EXPECT_EQ(f.nullBit, i);
        if (IsVarLikeKind(f.kind)) ++varCount;
        if (IsBitKind(f.kind)) ++bitCount;
        offsets[f.name] = p;
        p += FixedKindSize(f.kind);
    }
    EXPECT_EQ(p, 69u);
    EXPECT_EQ(varCount, 10u);
    EXPECT_EQ(bitCount, 9u);
    EXPECT_EQ(offsets["SysObjectOrdinal"], 21u);
    EXPECT_EQ(offsets["SysTablePageId"], 27u);
    EXPECT_EQ(offsets["SysColumnType"], 41u);
    EXPECT_EQ(offsets["SysColumnScale"], 46u);
    EXPECT_EQ(offsets["SysColumnPosition"], 49u);
    EXPECT_EQ(offsets["SysConstraintOnUpdate"], 65u);
    EXPECT_EQ(kCatalogFields[37].name, "SysConstraintColumn");
    EXPECT_EQ(kCatalogFields[21].objectType, 4);
    EXPECT_EQ(kCatalogFields[6].objectType, -1);
}

TEST(CatalogFieldTableTest, KindHelpers) {
    struct Case {
        std::uint8_t code;
        std::uint64_t size;
        bool varLike;
        bool bit;
    };
    for (const Case& c : {Case{0, 1, false, false}, Case{1, 0, false, false}, Case{2, 2, false, false},
                          Case{3, 4, false, false}, Case{4, 4, false, false}, Case{5, 0, false, false},
                          Case{7, 0, false, false}, Case{8, 0, true, false}, Case{9, 0, false, false},
                          Case{10, 8, false, false}, Case{11, 0, true, false}, Case{12, 0, true, false},
                          Case{15, 0, false, true}, Case{200, 0, false, false}}) {
        auto kind = static_cast<CatalogFieldKind>(c.code);
        EXPECT_EQ(FixedKindSize(kind), c.size) << int(c.code);
        EXPECT_EQ(IsVarLikeKind(kind), c.varLike) << int(c.code);
        EXPECT_EQ(IsBitKind(kind), c.bit) << int(c.code);
    }
}

TEST(CatalogFieldTableTest, RowKindFromObjectType) {
    EXPECT_EQ(CatalogRowKindFromSysObjectType(1), CatalogRowKind::Table);
    EXPECT_EQ(CatalogRowKindFromSysObjectType(2), CatalogRowKind::Index);
    EXPECT_EQ(CatalogRowKindFromSysObjectType(4), CatalogRowKind::Column);
    EXPECT_EQ(CatalogRowKindFromSysObjectType(8), CatalogRowKind::Constraint);
    for (std::uint16_t t : {0, 3, 5, 9, 16, 65535}) EXPECT_EQ(CatalogRowKindFromSysObjectType(t), CatalogRowKind::Other);
}

TEST(CatalogRowDecoderTest, IsFieldNull) {
    ByteVector bitmap = Bytes({0x81, 0, 0, 0, 0x40});
    EXPECT_TRUE(CatalogRowDecoder::IsFieldNull(bitmap, 0));
    EXPECT_FALSE(CatalogRowDecoder::IsFieldNull(bitmap, 1));
    EXPECT_TRUE(CatalogRowDecoder::IsFieldNull(bitmap, 7));
    EXPECT_TRUE(CatalogRowDecoder::IsFieldNull(bitmap, 38));
    EXPECT_FALSE(CatalogRowDecoder::IsFieldNull(bitmap, 39));
    EXPECT_TRUE(CatalogRowDecoder::IsFieldNull(bitmap, 40));  // past the bitmap
    EXPECT_TRUE(CatalogRowDecoder::IsFieldNull(ByteSpan(), 0));
}

TEST(CatalogRowDecoderTest, RowsTooShortOrWithoutTypeGiveNoRecord) {
    ByteVector full = CatalogRowBuilder(1).U32(27, 5).Texts("o", "n").Build();
    EXPECT_TRUE(Decode(full).has_value());
    EXPECT_FALSE(Decode(ByteVector(full.begin(), full.begin() + 8)).has_value());
    EXPECT_FALSE(Decode(ByteVector(full.begin(), full.begin() + 12)).has_value());
    EXPECT_FALSE(Decode(ByteVector(full.begin(), full.begin() + 88)).has_value());
    ByteVector typeNull = CatalogRowBuilder(1).Null(0).U32(27, 5).Texts("o", "n").Build();
    EXPECT_FALSE(Decode(typeNull).has_value());
}

TEST(CatalogRowDecoderTest, EmptyVariablePart) {
    // 89 bytes, all offset words 0: owner and name present and empty.
    auto row = Decode(CatalogRowBuilder(1).Build());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->owner, "");
    EXPECT_EQ(row->name, "");
    EXPECT_EQ(row->tablePageId, 0u);

    // Word 1 (the owner's end) points past the empty data area.
    row = Decode(CatalogRowBuilder(1).Word(1, 3).Build());
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->owner);
    EXPECT_FALSE(row->name);
    // Word 2 (the name's end) past the data area.
    row = Decode(CatalogRowBuilder(1).Word(2, 3).Build());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->owner, "");
    EXPECT_FALSE(row->name);
}

TEST(CatalogRowDecoderTest, VariableFieldBoundaries) {
    // Offsets 0, 7, 12 in a 120-byte row: owner 89-95, name 96-100.
    CatalogRowBuilder b(4);
    b.Word(0, 0).Word(1, 0x8007).Word(2, 12);  // bit 15 of a word is ignored in plain rows
    for (unsigned k = 3; k < 10; ++k) b.Word(k, 12);
    b.Append(Str("OWNER12NAME!"));
    b.Append(ByteVector(120 - 89 - 12, 'x'));
    ByteVector bytes = b.Build();
    ASSERT_EQ(bytes.size(), 120u);
    auto row = Decode(bytes);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->owner, "OWNER12");
    EXPECT_EQ(row->name, "NAME!");
}

TEST(CatalogRowDecoderTest, PlainTextStopsAtTheFirstZeroByte) {
    auto row = Decode(CatalogRowBuilder(4).Texts(Bytes({'a', 'b', 'c', 0, 'd'}), Str("col")).Build());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->owner, "abc");
    EXPECT_EQ(row->name, "col");
}

TEST(CatalogRowDecoderTest, NullOrBackwardsNameIsAbsent) {
    auto row = Decode(CatalogRowBuilder(4).Null(2).Texts("tbl", "col").Build());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->owner, "tbl");
    EXPECT_FALSE(row->name);

    // Name ends (word 2) before it starts (word 1).
    row = Decode(CatalogRowBuilder(4).Texts("tbl", "col").Word(2, 1).Build());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->owner, "tbl");
    EXPECT_FALSE(row->name);
}

TEST(CatalogRowDecoderTest, TableRowKeepsOnlyTableFields) {
    auto row = Decode(CatalogRowBuilder(1)
                          .U32(27, 0x00000107)
                          .U16(41, 3)
                          .U16(43, 4)
                          .U8(45, 9)
                          .U16(49, 8)
                          .Texts("__SysObjects", "Orders")
                          .Build());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, CatalogRowKind::Table);
    EXPECT_EQ(row->tablePageId, 263u);
    EXPECT_EQ(row->name, "Orders");
    EXPECT_FALSE(row->columnType);
    EXPECT_FALSE(row->columnSize);
    EXPECT_FALSE(row->columnPrecision);
    EXPECT_FALSE(row->columnPosition);
}

TEST(CatalogRowDecoderTest, ColumnRowFields) {
    auto row = Decode(CatalogRowBuilder(4, 38)
                          .U16(21, 6)
                          .U32(23, 0x0003000A)
                          .U32(27, 99)
                          .U16(41, 19)
                          .U16(43, 19)
                          .U8(45, 18)
                          .U8(46, 4)
                          .U16(49, 12)
                          .Texts("Orders", "amount")
                          .Build());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, CatalogRowKind::Column);
    EXPECT_EQ(row->header, 38u);
    EXPECT_EQ(row->cedbInfoLow, 10);
    EXPECT_EQ(row->cedbInfoHigh, 3);
    EXPECT_EQ(row->objectOrdinal, 6);
    EXPECT_EQ(row->columnType, 19);
    EXPECT_EQ(row->columnSize, 19);
    EXPECT_EQ(row->columnPrecision, 18);
    EXPECT_EQ(row->columnScale, 4);
    EXPECT_EQ(row->columnPosition, 12);
    EXPECT_FALSE(row->tablePageId);
}

TEST(CatalogRowDecoderTest, NullFixedFieldsAreAbsent) {
    auto row = Decode(CatalogRowBuilder(4).Null(5).Null(6).Null(15).Null(16).Null(21).U16(41, 8).Build());
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->objectOrdinal);
    EXPECT_FALSE(row->cedbInfoLow);
    EXPECT_FALSE(row->cedbInfoHigh);
    EXPECT_FALSE(row->columnPrecision);
    EXPECT_FALSE(row->columnScale);
    EXPECT_FALSE(row->columnPosition);
    EXPECT_EQ(row->columnType, 8);
}

TEST(CatalogRowDecoderTest, OtherObjectTypeKeepsOnlyCommonFields) {
    auto row = Decode(
        CatalogRowBuilder(3).U32(23, 0x00020001).U32(27, 5).U16(41, 3).U16(43, 4).Texts("a", "b").Build());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, CatalogRowKind::Other);
    EXPECT_EQ(row->cedbInfoLow, 1);
    EXPECT_EQ(row->cedbInfoHigh, 2);
    EXPECT_EQ(row->owner, "a");
    EXPECT_EQ(row->name, "b");
    EXPECT_FALSE(row->tablePageId);
    EXPECT_FALSE(row->columnType);
    EXPECT_FALSE(row->columnSize);
}

// Engine rows (header 38) store owner and name like nvarchar cells: bit 15
// of the field's offset word marks one byte per character, otherwise
// UTF-16LE; the U+0000 characters closing the field are dropped, one inside
// the text is kept (two names differing after it are two names).
TEST(CatalogRowDecoderTest, EngineTextsFollowTheirFlag) {
    // The catalog row of a table named "Verknüpfung", one byte per character.
    ByteVector owner = Str(std::string("__SysObjects") + '\0');
    ByteVector name = Bytes({'V', 'e', 'r', 'k', 'n', 0xFC, 'p', 'f', 'u', 'n', 'g', 0});
    auto row = Decode(CatalogRowBuilder(1, 38).U32(27, 0x405).Texts(owner, name, true, true).Build());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->owner, "__SysObjects");
    EXPECT_EQ(row->name, "Verkn\xC3\xBCpfung");

    // UTF-16LE "AĀB", U+0000, "Z": the zero byte inside U+0100 is no
    // U+0000, and the U+0000 before "Z" is part of the name.
    ByteVector utf16 = Bytes({'A', 0, 0x00, 0x01, 'B', 0, 0, 0, 'Z', 0});
    row = Decode(CatalogRowBuilder(4, 38).Texts(Str("T"), utf16, true, false).Build());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->owner, "T");
    EXPECT_EQ(row->name, std::string("A\xC4\x80" "B\0Z", 6));
    // Closing U+0000 characters are dropped, also after a U+0100.
    row = Decode(CatalogRowBuilder(4, 38).Texts(Str("T"), Bytes({'A', 0, 0x00, 0x01, 0, 0, 0, 0}), true, false).Build());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name, "A\xC4\x80");

    // A one-byte text with no terminator runs to the field's end.
    row = Decode(CatalogRowBuilder(4, 38).Texts(Str("T"), Str("col"), false, true).Build());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name, "col");
    // The owner's flag is clear here, so its single byte is an odd UTF-16 tail.
    EXPECT_EQ(row->owner, "");
}

// Other headers store UTF-8, which is kept as it is. Bytes that are not
// UTF-8 (the one-byte name of an engine row whose header was damaged) are
// read as one-byte text rather than handed on as text no caller can use.
TEST(CatalogRowDecoderTest, OtherHeadersKeepUtf8AndReadOtherBytesAsOneByteText) {
    ByteVector name = Bytes({'V', 'e', 'r', 'k', 'n', 0xFC, 'p', 'f', 'u', 'n', 'g', 0});
    ByteVector utf8 = Bytes({'V', 'e', 'r', 'k', 'n', 0xC3, 0xBC, 'p', 'f', 'u', 'n', 'g', 0});
    for (std::uint32_t header : {0u, 37u, 0x26000000u}) {
        auto row = Decode(CatalogRowBuilder(1, header).U32(27, 5).Texts(Str("o"), name, true, true).Build());
        ASSERT_TRUE(row);
        EXPECT_EQ(row->name, "Verkn\xC3\xBCpfung") << header;
        row = Decode(CatalogRowBuilder(1, header).U32(27, 5).Texts(Str("o"), utf8, true, true).Build());
        ASSERT_TRUE(row);
        EXPECT_EQ(row->name, "Verkn\xC3\xBCpfung") << header;
        // A lone surrogate's three bytes stay, as in engine names.
        row = Decode(CatalogRowBuilder(1, header).U32(27, 5).Texts(Str("o"), Bytes({'T', 0xED, 0xA0, 0xBD, 0}), true,
                                                                     true).Build());
        ASSERT_TRUE(row);
        EXPECT_EQ(row->name, "T\xED\xA0\xBD") << header;
        // A cut UTF-8 sequence: every byte is kept, each as its character.
        row = Decode(CatalogRowBuilder(1, header).U32(27, 5).Texts(Bytes({0xC3, 0}), Str("n"), true, true).Build());
        ASSERT_TRUE(row);
        EXPECT_EQ(row->owner, "\xC3\x83") << header;
    }
}

}  // namespace
}  // namespace sdf::parsing
