// Every field of an engine catalog row, key entries, declared types as SQL,
// referential actions and the file header's collation.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_test_support.hpp"
#include "sdf/domain/table_info.hpp"
#include "sdf/parsing/catalog_record.hpp"
#include "sdf/parsing/file_collation.hpp"

namespace sdf::parsing {
namespace {

using domain::ByteVector;
using testing::CatalogRowBuilder;
using testing::PutU32;

// Copies the characters as bytes and adds no terminator, so text fields below append '\0'
// themselves, while binary fields such as "hist" go in bare.
ByteVector Bytes(const std::string& s) { return ByteVector(s.begin(), s.end()); }

// The variable fields from their stored bytes and one-byte flags; fields
// not given are empty.
CatalogRowBuilder& Vars(CatalogRowBuilder& b, const std::vector<std::pair<ByteVector, bool>>& fields) {
    // Running offset of the next field's bytes. Word k gets that start, with 0x8000 set when the
    // field's flag is true. For "Orders\0" (7 bytes) then the 6-byte UTF-16 name, word 0 is 0x8000
    // and word 1 is 7.
    std::uint16_t start = 0;
    // All ten words are written. A field not given gets the previous field's end as its start, so
    // it reads as empty rather than missing.
    for (unsigned k = 0; k < 10; ++k) {
        const bool given = k < fields.size();
        b.Word(k, static_cast<std::uint16_t>(start | (given && fields[k].second ? 0x8000 : 0)));
        if (!given) continue;
        b.Append(fields[k].first);
        start = static_cast<std::uint16_t>(start + fields[k].first.size());
    }
    return b;
}

// Builds a 20-byte entry. The first u32 packs the ordinal into the low 14 bits and the type code
// above them, so KeyEntry(1, 3) stores 1 | 3 << 14 = 0xC001. Bytes 8 to 11 hold a fixed word and
// the rest stay zero.
ByteVector KeyEntry(std::uint32_t ordinal, std::uint32_t typeCode) {
    ByteVector e(20, 0);
    PutU32(e, 0, ordinal | (typeCode << 14));
    PutU32(e, 8, 0x00030001);
    return e;
}

TEST(CatalogRecord, DecodesEveryFixedBitAndVariableField) {
    // A row built with kind 8, which the decoder reports as Constraint; 38 is the second argument
    // that OnlyEngineRowsDecode accepts.
    CatalogRowBuilder b(8, 38);
    // The version is two u32 words combined little-endian: 0x11223344 at 13 is the low half and
    // 0x55667788 at 17 the high half, giving 0x5566778811223344.
    b.U32(13, 0x11223344).U32(17, 0x55667788)  // version
        .U16(21, 7)
        .U32(23, 0x00020003)
        .U32(27, 0xABC00405)
        .U32(31, 0xFFFFFFFE)
        .U16(35, 9)
        .U32(37, 0x1234)
        .U16(41, 19)
        .U16(43, 19)
        .U8(45, 18)
        .U8(46, 2)
        .U16(47, 0)
        .U16(49, 12)
        .U32(51, 0xCAFE)
        .U16(55, 1)
        .U32(57, 2)
        .U32(61, 1)
        .U32(65, 3)
        .U16(9, 0x1FF);
    // The two trailing zero bytes end the UTF-16 text; the decoder returns it as UTF-8.
    ByteVector utf16Name = {'N', 0, 0xFC, 0, 0, 0};  // "Nü" in UTF-16LE
    // In order: owner, name, default, index key, histogram, constraint index, target index, target
    // table, constraint key, constraint column. Texts carry a terminator and flag true, while keys
    // and the histogram are raw bytes with flag false.
    Vars(b, {{Bytes(std::string("Orders") + '\0'), true},
             {utf16Name, false},
             {Bytes(std::string("(getdate())  ") + '\0'), true},
             {KeyEntry(1, 3), false},
             {Bytes("hist"), false},
             {Bytes(std::string("PK_Orders") + '\0'), true},
             {Bytes(std::string("PK_Customer") + '\0'), true},
             {Bytes(std::string("Customer") + '\0'), true},
             {KeyEntry(2, 8), false},
             {Bytes(std::string("col") + '\0'), true}});
    const auto rec = DecodeCatalogRecord(b.Build());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->kind, CatalogRowKind::Constraint);
    EXPECT_EQ(rec->bits, 0x1FF);
    EXPECT_EQ(rec->objectVersion, 0x5566778811223344ull);
    EXPECT_EQ(rec->objectOrdinal, 7);
    EXPECT_EQ(rec->cedbInfo, 0x00020003u);
    EXPECT_EQ(rec->tablePageId, 0xABC00405u);
    // 0xFFFFFFFE read as a signed 32-bit value.
    EXPECT_EQ(rec->tableNick, -2);
    EXPECT_EQ(rec->tableTrackingType, 9);
    EXPECT_EQ(rec->tableDdlGranted, 0x1234u);
    EXPECT_EQ(rec->columnType, 19);
    EXPECT_EQ(rec->columnSize, 19);
    EXPECT_EQ(rec->columnPrecision, 18);
    EXPECT_EQ(rec->columnScale, 2);
    EXPECT_EQ(rec->columnAutoType, 0);
    EXPECT_EQ(rec->columnPosition, 12);
    EXPECT_EQ(rec->indexRoot, 0xCAFEu);
    EXPECT_EQ(rec->indexNullOption, 1);
    EXPECT_EQ(rec->constraintType, 2u);
    EXPECT_EQ(rec->constraintOnDelete, 1u);
    EXPECT_EQ(rec->constraintOnUpdate, 3u);
    EXPECT_EQ(rec->owner, "Orders");
    EXPECT_EQ(rec->name, "N\xC3\xBC");
    // The default keeps its trailing spaces; only the terminator is dropped.
    EXPECT_EQ(rec->columnDefault, "(getdate())  ");
    EXPECT_EQ(rec->indexKey, KeyEntry(1, 3));
    EXPECT_EQ(rec->indexHistogram, Bytes("hist"));
    EXPECT_EQ(rec->constraintIndex, "PK_Orders");
    EXPECT_EQ(rec->constraintTargetIndex, "PK_Customer");
    EXPECT_EQ(rec->constraintTargetTable, "Customer");
    EXPECT_EQ(rec->constraintKey, KeyEntry(2, 8));
    EXPECT_EQ(rec->constraintColumn, "col");
}

TEST(CatalogRecord, NullFieldsAreEmptyAndTheirBitsClear) {
    CatalogRowBuilder b(4, 38);
    b.U16(9, 0x1FF).U16(47, 0).U16(41, 3);
    // Field 18 (SysColumnNullable, bit 4), 20 (SysColumnAutoType), 22 (SysColumnDefault).
    b.Null(18).Null(20).Null(22);
    // A third field "1" is stored, yet columnDefault is still empty below, because field 22 is
    // marked null and that wins over the stored bytes.
    Vars(b, {{Bytes(std::string("T") + '\0'), true}, {Bytes(std::string("c") + '\0'), true},
             {Bytes(std::string("1") + '\0'), true}});
    const auto rec = DecodeCatalogRecord(b.Build());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->bits, 0x1FF & ~0x10);
    EXPECT_FALSE(rec->Has(CatalogBit::ColumnNullable));
    EXPECT_TRUE(rec->Has(CatalogBit::ColumnWriteable));
    EXPECT_FALSE(rec->columnAutoType);
    EXPECT_FALSE(rec->columnDefault);
    EXPECT_EQ(rec->columnType, 3);
}

TEST(CatalogRecord, OnlyEngineRowsDecode) {
    const ByteVector engine = CatalogRowBuilder(1, 38).Texts("__SysObjects", "T").Build();
    EXPECT_TRUE(DecodeCatalogRecord(engine));
    // A second argument of 0 or 39 is refused, as is a row whose field 0 is null.
    EXPECT_FALSE(DecodeCatalogRecord(CatalogRowBuilder(1, 0).Texts("__SysObjects", "T").Build()));
    EXPECT_FALSE(DecodeCatalogRecord(CatalogRowBuilder(1, 39).Texts("__SysObjects", "T").Build()));
    EXPECT_FALSE(DecodeCatalogRecord(CatalogRowBuilder(1, 38).Null(0).Texts("__SysObjects", "T").Build()));
    ByteVector truncated = engine;
    // Cut to 88 bytes, the row is refused instead of partly decoded.
    truncated.resize(88);
    EXPECT_FALSE(DecodeCatalogRecord(truncated));
    EXPECT_FALSE(DecodeCatalogRecord(domain::ByteSpan()));
}

TEST(CatalogRecord, FieldRunningPastTheRowIsLeftOutAndTheRestKept) {
    CatalogRowBuilder b(2, 38);
    Vars(b, {{Bytes(std::string("T") + '\0'), true},
             {Bytes(std::string("IX") + '\0'), true},
             {ByteVector(), false},
             {KeyEntry(0, 3), false},
             {Bytes("h"), false}});
    // Overwrites word 4 with 0x7000: the key then ends past the row and the histogram starts past
    // it. Both are dropped, while fields 5 to 9 keep the valid starts Vars gave them.
    b.Word(4, 0x7000);  // the key's end (the histogram's start) lies past the row
    const auto rec = DecodeCatalogRecord(b.Build());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->owner, "T");
    EXPECT_EQ(rec->name, "IX");
    EXPECT_FALSE(rec->indexKey);
    EXPECT_FALSE(rec->indexHistogram);
    EXPECT_EQ(rec->constraintColumn, "");  // the fields after the damage still decode
}

struct KeyCase {
    const char* name;
    ByteVector bytes;
    // nullopt means the whole key is expected to be refused.
    std::optional<std::vector<std::pair<std::uint16_t, std::uint32_t>>> expected;
};

class CatalogKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CatalogKey, Decodes) {
    const auto entries = DecodeCatalogKey(GetParam().bytes);
    ASSERT_EQ(entries.has_value(), GetParam().expected.has_value());
    if (!entries) return;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> got;
    for (const CatalogKeyEntry& e : *entries) got.emplace_back(e.objectOrdinal, e.typeCode);
    EXPECT_EQ(got, *GetParam().expected);
}

// Takes a by value so the result can be built in place. Entries keep the given order, which the
// decoder must not sort.
ByteVector Concat(ByteVector a, const ByteVector& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Lengths of 0, 19 and 21 are refused, so a key must be a nonzero whole number of 20-byte entries.
// 0x30003 << 14 is 0xC000C000, which still fits in 32 bits, and the decoder returns the bits above
// the ordinal whole.
INSTANTIATE_TEST_SUITE_P(
    Entries, CatalogKey,
    ::testing::Values(
        KeyCase{"one", KeyEntry(0, 3), {{{0, 3}}}},
        KeyCase{"two_in_key_order", Concat(KeyEntry(5, 8), KeyEntry(1, 19)), {{{5, 8}, {1, 19}}}},
        KeyCase{"largest_ordinal", KeyEntry(0x3FFF, 5), {{{0x3FFF, 5}}}},
        // A type code past 16 bits stays whole, so it can never pass for a real one.
        KeyCase{"wide_type_code", KeyEntry(2, 0x30003), {{{2, 0x30003}}}},
        KeyCase{"empty", ByteVector(), std::nullopt},
        KeyCase{"short", ByteVector(19, 0), std::nullopt},
        KeyCase{"one_and_a_bit", ByteVector(21, 0), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct TypeCase {
    std::uint16_t code, size;
    std::uint8_t precision, scale;
    const char* sql;
};

class SqlType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(SqlType, IsWrittenAsDeclared) {
    const TypeCase& c = GetParam();
    EXPECT_EQ(domain::SqlTypeText(c.code, c.size, c.precision, c.scale), c.sql);
}

// Sizes are in bytes: the n types halve them (20 gives nchar(10)), binary types do not. Numeric
// takes precision and scale, and an unmapped code is printed as unknown(code).
INSTANTIATE_TEST_SUITE_P(
    Codes, SqlType,
    ::testing::Values(TypeCase{0, 1, 0, 0, "tinyint"}, TypeCase{1, 2, 0, 0, "smallint"}, TypeCase{3, 4, 0, 0, "int"},
                      TypeCase{5, 8, 0, 0, "bigint"}, TypeCase{7, 20, 0, 0, "nchar(10)"},
                      TypeCase{8, 8000, 0, 0, "nvarchar(4000)"}, TypeCase{9, 0, 0, 0, "ntext"},
                      TypeCase{10, 16, 0, 0, "binary(16)"}, TypeCase{11, 8000, 0, 0, "varbinary(8000)"},
                      TypeCase{12, 0, 0, 0, "image"}, TypeCase{13, 8, 0, 0, "datetime"},
                      TypeCase{14, 16, 0, 0, "uniqueidentifier"}, TypeCase{15, 1, 0, 0, "bit"},
                      TypeCase{16, 4, 0, 0, "real"}, TypeCase{17, 8, 0, 0, "float"}, TypeCase{18, 8, 0, 0, "money"},
                      TypeCase{19, 19, 18, 2, "numeric(18,2)"}, TypeCase{19, 19, 38, 0, "numeric(38,0)"},
                      TypeCase{2, 4, 0, 0, "unknown(2)"}, TypeCase{65535, 4, 0, 0, "unknown(65535)"}));

TEST(ReferentialAction, StoredCodesAndNames) {
    const std::vector<std::pair<std::uint32_t, const char*>> known = {
        {0, "NO ACTION"}, {1, "CASCADE"}, {2, "SET NULL"}, {3, "SET DEFAULT"}};
    for (const auto& [code, name] : known) {
        const auto action = domain::ReferentialActionFromCode(code);
        ASSERT_TRUE(action) << code;
        EXPECT_EQ(domain::NameOf(*action), name);
    }
    // Only codes 0 to 3 map; the next code and the largest value give nothing.
    EXPECT_FALSE(domain::ReferentialActionFromCode(4));
    EXPECT_FALSE(domain::ReferentialActionFromCode(0xFFFFFFFF));
}

TEST(FileCollation, LocaleAndCaseFlagFromPageZero) {
    ByteVector page0(4096, 0);
    // The locale is a u32 at 0x28 and the flags word a u32 at 0x38. The case flag is the 0x4 bit
    // of that word.
    PutU32(page0, 0x28, 3082);
    PutU32(page0, 0x38, 4);
    EXPECT_EQ(ReadFileCollation(page0), (FileCollation{3082, true}));
    // 0xFFFFFFFB clears only the 0x4 bit, so the flag reads false even with every other bit set.
    PutU32(page0, 0x38, 0xFFFFFFFB);  // every flag but the case flag
    EXPECT_EQ(ReadFileCollation(page0), (FileCollation{3082, false}));
    // 59 bytes of 0xFF end one byte short of the flags word. The result is all zero, including the
    // locale, although its bytes lie within the input.
    EXPECT_EQ(ReadFileCollation(ByteVector(0x3B, 0xFF)), (FileCollation{0, false}));
}

}  // namespace
}  // namespace sdf::parsing
