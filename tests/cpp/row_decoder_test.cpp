// Row decoding: cell encodings per column class, the null bitmap, missing and
// backward ranges, shared ordinals, position layouts and short-header rows.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>

#include "rows_test_support.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/parsing/lob_chain_registry.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/row_decoder.hpp"

namespace sdf::parsing {
namespace {

using domain::ByteSpan;
using domain::ByteVector;
using domain::ColumnDef;
using domain::ColumnType;
using domain::ColumnValue;
using domain::TableDef;
using testing::MemoryStorage;
using testing::rows::SameValue;
using namespace testing::rows;

// ---- fixtures -----------------------------------------------------------------------

struct Col {
    std::string name;
    ColumnType type;
    // Declared byte width. Binary and Unknown with size 0 still decode from one and four bytes,
    // and NChar 6 holds three UTF-16 units.
    std::uint16_t size = 0;
    std::optional<std::uint16_t> ordinal;  // default: 1-based place in the list
    // Meaning depends on the column's class: a byte offset in the fixed area, an index into the
    // bit byte, or an index into the entry array. The decoder honours it only when the table is
    // built with usesPositions, and a nullopt leaves the column without one.
    std::optional<std::uint16_t> position;
    // Precision and scale reach the ColumnDef, but the Numeric test below shows decoding takes
    // both from the cell bytes, not from here.
    std::uint8_t precision = 0;
    std::uint8_t scale = 0;

    Col(std::string n, ColumnType t, std::uint16_t s = 0) : name(std::move(n)), type(t), size(s) {}
    // Ord and At return *this, so a Col can be adjusted inline inside a brace list passed to
    // MakeTable.
    Col& Ord(std::uint16_t o) { ordinal = o; return *this; }
    Col& At(std::uint16_t p) { position = p; return *this; }
};

// Builds a table named "T" from the column list, appending ColumnDefs in list order, so that order
// is the order of the decoded values.
TableDef MakeTable(std::vector<Col> cols, bool usesPositions = false) {
    TableDef table("T", 5);
    // next counts places, not ordinals, and advances for every column. A column without Ord
    // therefore gets its 1-based place even after overridden ones: in the `odd` table of the plan
    // test, the unadjusted second column gets ordinal 2.
    std::uint16_t next = 1;
    for (const Col& c : cols) {
        ColumnDef def(c.name, c.ordinal.value_or(next), 0, c.type, c.size, c.precision, c.scale);
        // Passes the optional on unchanged, so a Col without At leaves its ColumnDef without a
        // position.
        def.SetPosition(c.position);
        table.Columns().push_back(def);
        ++next;
    }
    // Without this flag, positions set by At are stored but the row is read in class order.
    table.SetUsesPositions(usesPositions);
    return table;
}

ColumnValue Null() { return ColumnValue(); }
ColumnValue I(std::int64_t v) { return ColumnValue(v); }
ColumnValue U(std::uint64_t v) { return ColumnValue(v); }
ColumnValue D(double v) { return ColumnValue(v); }
ColumnValue B(bool v) { return ColumnValue(v); }
ColumnValue S(const std::string& v) { return ColumnValue(v); }
ColumnValue Bytes(ByteVector v) { return ColumnValue(std::move(v)); }

// Gives every test one decoder over an in-memory store holding a single blank page, reached
// through a LOB chain registry and page directory.
class RowDecoderTest : public ::testing::Test {
protected:
    // The initializer order matches the member declaration order, so storage_ is built before the
    // registry and directory that take it, and registry_ exists before decoder_ is given it.
    RowDecoderTest()
        : storage_({BlankPage()}),
          registry_(std::make_shared<LobChainRegistry>(storage_, std::make_shared<PageDirectory>(storage_))),
          decoder_(registry_) {}

    // Decodes and checks every cell against `expected`, in column order.
    void ExpectRow(const TableDef& table, const ByteVector& row, const std::vector<ColumnValue>& expected) {
        const domain::Row decoded = decoder_.Decode(table, ByteSpan(row));
        // ASSERT rather than EXPECT: a size mismatch stops the helper before the loop indexes past
        // either vector.
        ASSERT_EQ(decoded.Values().size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Each decoded pair must name the table column at the same index, so values come out
            // in table-column order even when ordinals or positions place them elsewhere in the
            // row.
            EXPECT_EQ(decoded.Values()[i].first, table.Columns()[i].Name());
            // SameValue compares the variant contents. Streaming the index makes a failure point
            // at the column.
            EXPECT_TRUE(SameValue(decoded.Values()[i].second, expected[i])) << "column " << i;
        }
    }

    // The cells of a row, for comparing two decodings of it.
    std::vector<ColumnValue> Cells(const TableDef& table, const ByteVector& row) {
        // Strips names so that two decodings of one row (for example with and without positions)
        // can be compared value by value.
        std::vector<ColumnValue> out;
        const domain::Row decoded = decoder_.Decode(table, ByteSpan(row));
        for (const auto& pair : decoded.Values()) out.push_back(pair.second);
        return out;
    }

    // The declaration order here sets construction order, and the constructor above depends on it.
    MemoryStorage storage_;
    std::shared_ptr<LobChainRegistry> registry_;
    RowDecoder decoder_;
};

// ---- fixed cells ------------------------------------------------------------------------

struct FixedCase {
    const char* name;
    ColumnType type;
    std::uint16_t size;
    // The cell's raw bytes exactly as stored, without header or bitmap.
    ByteVector bytes;
    // The value both the row path and DecodeFixed must yield for those bytes.
    ColumnValue expected;
};

class FixedCellTest : public RowDecoderTest, public ::testing::WithParamInterface<FixedCase> {};

// The cell alone in a one-column row: header, bitmap 00, the cell.
TEST_P(FixedCellTest, DecodesCell) {
    const FixedCase& c = GetParam();
    const TableDef table = MakeTable({Col("c", c.type, c.size)});
    // A one-column row: a 4-byte header count of 1, one bitmap byte with no null bit set, then the
    // cell.
    ExpectRow(table, Cat({U32(1), U8(0), c.bytes}), {c.expected});
    // The same bytes through DecodeFixed with no row around them must give the same value, so the
    // row path adds no offset or conversion of its own.
    EXPECT_TRUE(SameValue(decoder_.DecodeFixed(table.Columns()[0], ByteSpan(c.bytes)), c.expected));
}

// Sixteen consecutive byte values from first, wrapping at 256. Seq16(0x10) gives 0x10 through
// 0x1F, a distinct pattern that shows GUID bytes are kept in stored order.
std::array<std::uint8_t, 16> Seq16(std::uint8_t first) {
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

ByteVector Vec(const std::array<std::uint8_t, 16>& a) { return ByteVector(a.begin(), a.end()); }

// A 16-byte little-endian magnitude with only the low 8 bytes filled. Magnitude(12345) sets
// out[0]=0x39 and out[1]=0x30, since 12345 is 0x3039, and leaves the rest zero.
std::array<std::uint8_t, 16> Magnitude(std::uint64_t low) {
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(low >> (8 * i));
    return out;
}

// Traced cases: DateTime stores a 4-byte tick count before a signed 4-byte day count, so
// 0xFFFFFFFF days is -1. Money divides the signed 64-bit value by 10000, so 12345 gives 1.2345.
// Numeric reads precision, scale and a sign byte (1 positive, 0 or 2 negative) before its 16-byte
// magnitude. Real is widened from float bits. The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Types, FixedCellTest,
    ::testing::Values(
        FixedCase{"tinyint_is_unsigned", ColumnType::TinyInt, 0, {0xFF}, U(255)},
        FixedCase{"smallint_sign_extends", ColumnType::SmallInt, 0, U16(0xFFFF), I(-1)},
        FixedCase{"smallint_max", ColumnType::SmallInt, 0, U16(0x7FFF), I(32767)},
        FixedCase{"int_min", ColumnType::Int, 0, U32(0x80000000), I(std::numeric_limits<std::int32_t>::min())},
        FixedCase{"bigint", ColumnType::BigInt, 0, U64(0x8000000000000001), I(std::numeric_limits<std::int64_t>::min() + 1)},
        FixedCase{"datetime_days_after_ticks", ColumnType::DateTime, 0, Cat({U32(0), U32(1)}),
                  ColumnValue(domain::DateTimeValue(1, 0))},
        FixedCase{"datetime_negative_days", ColumnType::DateTime, 0, Cat({U32(25919999), U32(0xFFFFFFFF)}),
                  ColumnValue(domain::DateTimeValue(-1, 25919999))},
        FixedCase{"guid_as_stored", ColumnType::UniqueIdentifier, 0, Vec(Seq16(0x10)),
                  ColumnValue(domain::Guid(Seq16(0x10)))},
        FixedCase{"float", ColumnType::Float, 0, F64(-2.5), D(-2.5)},
        FixedCase{"real_widened", ColumnType::Real, 0, U32(0x3E19999A), D(static_cast<double>(0.15f))},
        FixedCase{"money_scaled", ColumnType::Money, 0, U64(12345), D(1.2345)},
        FixedCase{"money_negative", ColumnType::Money, 0, U64(static_cast<std::uint64_t>(-980000)), D(-98.0)},
        FixedCase{"numeric_sign_1_positive", ColumnType::Numeric, 0, Cat({{18, 2, 1}, Vec(Magnitude(12345))}),
                  ColumnValue(domain::NumericValue(18, 2, true, Magnitude(12345)))},
        FixedCase{"numeric_sign_0_negative", ColumnType::Numeric, 0, Cat({{5, 0, 0}, Vec(Magnitude(7))}),
                  ColumnValue(domain::NumericValue(5, 0, false, Magnitude(7)))},
        FixedCase{"numeric_sign_2_negative", ColumnType::Numeric, 0, Cat({{5, 3, 2}, Vec(Magnitude(7))}),
                  ColumnValue(domain::NumericValue(5, 3, false, Magnitude(7)))},
        FixedCase{"binary_as_stored", ColumnType::Binary, 3, {1, 2, 3}, Bytes({1, 2, 3})},
        FixedCase{"binary_size_0_is_1_byte", ColumnType::Binary, 0, {9}, Bytes({9})},
        FixedCase{"unknown_size_0_is_4_bytes", ColumnType::Unknown, 0, {1, 2, 3, 4}, Bytes({1, 2, 3, 4})},
        FixedCase{"nchar_keeps_padding", ColumnType::NChar, 6, Utf16("ab "), S("ab ")}),
    [](const ::testing::TestParamInfo<FixedCase>& info) { return std::string(info.param.name); });

TEST_F(RowDecoderTest, NumericTakesPrecisionAndScaleFromTheCell) {
    // The column claims precision 10 and scale 4; the cell bytes carry 18 and 2.
    Col col("n", ColumnType::Numeric);
    col.precision = 10;
    col.scale = 4;
    const TableDef table = MakeTable({col});
    // The expected value uses the cell's 18 and 2, not the column's 10 and 4.
    ExpectRow(table, Cat({U32(1), U8(0), {18, 2, 1}, Vec(Magnitude(5))}),
              {ColumnValue(domain::NumericValue(18, 2, true, Magnitude(5)))});
}

// ---- variable-length cells ------------------------------------------------------------------

struct VarCase {
    const char* name;
    ColumnType type;
    ByteVector bytes;
    // When set, the entry's top bit (0x8000) is raised, marking NVarChar text as stored one byte
    // per character instead of UTF-16.
    bool oneByte;
    ColumnValue expected;
};

class VarCellTest : public RowDecoderTest, public ::testing::WithParamInterface<VarCase> {};

// The cell alone: header, bitmap, one entry (start 0, flag), the bytes.
TEST_P(VarCellTest, DecodesCell) {
    const VarCase& c = GetParam();
    const TableDef table = MakeTable({Col("v", c.type)});
    // One entry whose low 15 bits give start 0, so the single cell runs from the data start to the
    // end of the row.
    ExpectRow(table, Cat({U32(1), U8(0), U16(c.oneByte ? 0x8000 : 0), c.bytes}), {c.expected});
}

// Both the UTF-16 bytes {0x41,0,0xE9,0} and the flagged one-byte {0x41,0xE9} decode to the same
// UTF-8 string. An empty range is an empty string, not NULL, and VarBinary returns its bytes
// whatever the flag.
INSTANTIATE_TEST_SUITE_P(
    Types, VarCellTest,
    ::testing::Values(VarCase{"nvarchar_utf16", ColumnType::NVarChar, {0x41, 0, 0xE9, 0}, false, S("A\xC3\xA9")},
                      VarCase{"nvarchar_one_byte", ColumnType::NVarChar, {0x41, 0xE9}, true, S("A\xC3\xA9")},
                      VarCase{"nvarchar_empty", ColumnType::NVarChar, {}, false, S("")},
                      VarCase{"varbinary_ignores_flag", ColumnType::VarBinary, {0x41, 0xE9}, true,
                              Bytes({0x41, 0xE9})}),
    [](const ::testing::TestParamInfo<VarCase>& info) { return std::string(info.param.name); });

// ---- row layout -------------------------------------------------------------------------------

TEST_F(RowDecoderTest, NullFixedColumnStillTakesItsBytes) {
    // Fixed widths 2, 4 and 2, so c starts at byte 6 of the fixed area.
    const TableDef table = MakeTable({Col("a", ColumnType::SmallInt), Col("b", ColumnType::Int),
                                      Col("c", ColumnType::SmallInt)});
    // Bitmap 0x02 marks ordinal 2 null, yet b's four 0xFF bytes are still skipped. If a null
    // column gave up its width, c would read from b's bytes instead of 9.
    ExpectRow(table, Cat({U32(3), U8(0x02), U16(7), U32(0xFFFFFFFF), U16(9)}), {I(7), Null(), I(9)});
}

TEST_F(RowDecoderTest, NullBitmapIsIndexedByOrdinal) {
    std::vector<Col> nine;
    for (int i = 0; i < 9; ++i) nine.emplace_back("c" + std::to_string(i), ColumnType::TinyInt);
    // Nine columns need (9+7)/8 = 2 bitmap bytes, which is why the row writes a U16 after the
    // header.
    const TableDef table = MakeTable(nine);
    // Ordinal 9 is bit 0 of bitmap byte 1.
    ExpectRow(table, Cat({U32(9), U16(0x0100), {1, 2, 3, 4, 5, 6, 7, 8, 9}}),
              {U(1), U(2), U(3), U(4), U(5), U(6), U(7), U(8), Null()});

    // Ordinals with a gap: ordinal 3 is bit 2, whatever the column's place.
    const TableDef gaps = MakeTable({Col("a", ColumnType::TinyInt).Ord(1), Col("b", ColumnType::TinyInt).Ord(3)});
    // 0x04 is bit 2, ordinal 3, which belongs to b, the second column.
    ExpectRow(gaps, Cat({U32(2), U8(0x04), {1, 2}}), {U(1), Null()});
    // 0x02 is bit 1, ordinal 2, which no column has, so nothing is null.
    ExpectRow(gaps, Cat({U32(2), U8(0x02), {1, 2}}), {U(1), U(2)});

    // Ordinal 0 has no null bit; a bit beyond the bitmap means not null.
    const TableDef odd = MakeTable({Col("a", ColumnType::TinyInt).Ord(0xFFFF), Col("b", ColumnType::TinyInt).Ord(0)});
    // Two columns give a one-byte bitmap. Even with all eight bits set, a is not null because its
    // ordinal's bit lies far past byte 0, and b is not null because ordinal 0 has no bit.
    ExpectRow(odd, Cat({U32(2), U8(0xFF), {1, 2}}), {U(1), U(2)});
}

TEST_F(RowDecoderTest, BitColumns) {
    // Bit columns take no fixed bytes. x, y and z share one byte that the row stores before the
    // fixed area, indexed in their list order.
    const TableDef table = MakeTable({Col("x", ColumnType::Bit), Col("n", ColumnType::Int), Col("y", ColumnType::Bit),
                                      Col("z", ColumnType::Bit)});
    // 0x05 sets bits 0 and 2, so x and z are true and y false, and n still reads 1 after the bit
    // byte.
    ExpectRow(table, Cat({U32(4), U8(0), U8(0x05), U32(1)}), {B(true), I(1), B(false), B(true)});
    // A bit column that is null by the bitmap is NULL whatever its bit.
    ExpectRow(table, Cat({U32(4), U8(0x08), U8(0x07), U32(1)}), {B(true), I(1), B(true), Null()});
}

TEST_F(RowDecoderTest, VariableEntriesSplitTheData) {
    const TableDef table = MakeTable({Col("a", ColumnType::VarBinary), Col("b", ColumnType::NVarChar)});
    // Entry 0 starts a at 0 and entry 1 starts b at 5 with the one-byte flag. Each cell ends at
    // the next entry's start or at the row's end, so a gets five bytes and b the ASCII text.
    ExpectRow(table, Cat({U32(2), U8(0), U16(0), U16(0x8005), {1, 2, 3, 4, 5}, Ascii("wxyz")}),
              {Bytes({1, 2, 3, 4, 5}), S("wxyz")});
}

struct VarRangeCase {
    const char* name;
    // Two-byte entries followed by data; the three-column header and one-byte bitmap come from the
    // test.
    ByteVector entriesAndData;  // after header and bitmap of a three-column row
    // Null bits for ordinals 1 to 3, bits 0 to 2.
    std::uint8_t bitmap;
    std::vector<ColumnValue> expected;
};

class VarRangeTest : public RowDecoderTest, public ::testing::WithParamInterface<VarRangeCase> {};

TEST_P(VarRangeTest, MalformedRangesAreNull) {
    const VarRangeCase& c = GetParam();
    const TableDef table = MakeTable(
        {Col("a", ColumnType::VarBinary), Col("b", ColumnType::VarBinary), Col("c", ColumnType::VarBinary)});
    ExpectRow(table, Cat({U32(3), U8(c.bitmap), c.entriesAndData}), c.expected);
}

// Traced: entries 0,3,2 give a=[0,3) and c=[2,end), but b's [3,2) runs backwards and alone is
// NULL. With entries 0,2,9, b would run to 9 and c start at 9, both past the four data bytes, so
// both are NULL. Two of three entries leave every cell NULL, and when every variable column is
// null by the bitmap the entry array may be absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, VarRangeTest,
    ::testing::Values(
        VarRangeCase{"well_formed", Cat({U16(0), U16(2), U16(3), {1, 2, 3, 4}}), 0, {Bytes({1, 2}), Bytes({3}), Bytes({4})}},
        VarRangeCase{"backward_range_alone_is_null", Cat({U16(0), U16(3), U16(2), {1, 2, 3, 4}}), 0,
                     {Bytes({1, 2, 3}), Null(), Bytes({3, 4})}},
        VarRangeCase{"start_past_data", Cat({U16(0), U16(2), U16(9), {1, 2, 3, 4}}), 0,
                     {Bytes({1, 2}), Null(), Null()}},
        VarRangeCase{"entry_array_cut_off", Cat({U16(0), U16(2)}), 0, {Null(), Null(), Null()}},
        // Every variable column null: the entry array is not needed.
        VarRangeCase{"all_null_without_entries", ByteVector{}, 0x07, {Null(), Null(), Null()}},
        VarRangeCase{"null_column_keeps_others", Cat({U16(0), U16(2), U16(2), {1, 2, 3}}), 0x02,
                     {Bytes({1, 2}), Null(), Bytes({3})}}),
    [](const ::testing::TestParamInfo<VarRangeCase>& info) { return std::string(info.param.name); });

// A row cut short: the areas that are missing leave their columns NULL.
TEST_F(RowDecoderTest, TruncatedRows) {
    const TableDef table = MakeTable({Col("a", ColumnType::Int), Col("b", ColumnType::SmallInt),
                                      Col("v", ColumnType::VarBinary)});
    // Byte map of this 15-byte row: header 0-3, bitmap 4, a 5-8, b 9-10, the single entry 11-12,
    // data 13-14. Each cut below is read against it.
    const ByteVector full = Cat({U32(3), U8(0), U32(10), U16(20), U16(0), {7, 7}});
    struct Cut {
        std::size_t length;
        std::vector<ColumnValue> expected;
    };
    // Length 13 keeps the whole entry, so v is an empty range rather than NULL. 12 splits the
    // entry. 10 holds a but only half of b. 5 holds the bitmap but no fixed bytes.
    const std::vector<Cut> cuts = {
        {full.size(), {I(10), I(20), Bytes({7, 7})}},
        {13, {I(10), I(20), Bytes({})}},  // entries present, no data
        {12, {I(10), I(20), Null()}},     // entry array cut
        {10, {I(10), Null(), Null()}},
        {5, {Null(), Null(), Null()}},
        {4, {Null(), Null(), Null()}},  // no bitmap
        {0, {Null(), Null(), Null()}},
    };
    for (const Cut& cut : cuts) {
        // Labels any failure with the cut length being tested.
        SCOPED_TRACE(cut.length);
        ExpectRow(table, ByteVector(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut.length)),
                  cut.expected);
    }
}

TEST_F(RowDecoderTest, SharedOrdinalLandsInFirstColumn) {
    // a and b share ordinal 1 and both take bytes: four for a, two for b. c's TinyInt is read at
    // offset 6 of the fixed area.
    const TableDef table = MakeTable({Col("a", ColumnType::Int).Ord(1), Col("b", ColumnType::SmallInt).Ord(1),
                                      Col("c", ColumnType::TinyInt).Ord(2)});
    // b is decoded after a and replaces its value; b itself stays NULL.
    ExpectRow(table, Cat({U32(3), U8(0), U32(100), U16(200), U8(3)}), {I(200), Null(), U(3)});
}

TEST_F(RowDecoderTest, TableWithoutColumns) {
    const TableDef table = MakeTable({});
    // Header 0 and three trailing bytes give no values and no failure.
    EXPECT_TRUE(decoder_.Decode(table, ByteSpan(Cat({U32(0), {1, 2, 3}}))).Values().empty());
}

// ---- large values ---------------------------------------------------------------------------

TEST_F(RowDecoderTest, LobCells) {
    // NText and Image are laid out as variable columns with entries, and both decode to a LazyLob
    // rather than a plain value.
    const TableDef table = MakeTable({Col("t", ColumnType::NText), Col("i", ColumnType::Image)});
    ByteVector image(100);
    // Bytes follow k*3+1 modulo 256, so the read-back catches reordering or shifted chunks that a
    // constant fill would hide.
    for (std::size_t k = 0; k < image.size(); ++k) image[k] = static_cast<std::uint8_t>(k * 3 + 1);
    // As built here, the cell holds a 4-byte length of 3, a zero word, then the three inline
    // bytes.
    const ByteVector text = Cat({U32(3), U32(0), Ascii("abc")});  // one-byte text, inline
    // The same shape for the image: length 100, a zero word, then the 100 inline bytes.
    const ByteVector pointer = Cat({U32(100), U32(0), image});
    // Entry 0 is flagged one-byte and starts at 0; entry 1 starts at text.size(), 11, so the image
    // cell runs from there to the row's end.
    const ByteVector row = Cat({U32(2), U8(0), U16(0x8000), U16(static_cast<std::uint16_t>(text.size())), text, pointer});
    const domain::Row decoded = decoder_.Decode(table, ByteSpan(row));

    // std::get throws if the cell is not a LazyLob, which fails the test.
    const auto& t = std::get<domain::LazyLob>(decoded.Values()[0].second.Storage());
    EXPECT_TRUE(t.IsText());
    EXPECT_EQ(t.ReadText(), "abc");
    const auto& i = std::get<domain::LazyLob>(decoded.Values()[1].second.Storage());
    EXPECT_FALSE(i.IsText());
    // The length comes from the cell's leading word, 100.
    EXPECT_EQ(i.TotalLength(), 100u);
    EXPECT_EQ(i.ReadBytes(), image);
}

TEST_F(RowDecoderTest, LobCellWithoutPointerIsEmpty) {
    const TableDef table = MakeTable({Col("t", ColumnType::NText)});
    // Five bytes are too few for the length and zero word that LobLobCells stores before inline
    // data. The entry is also unflagged.
    const domain::Row decoded = decoder_.Decode(table, ByteSpan(Cat({U32(1), U8(0), U16(0), {5, 0, 0, 0, 1}})));
    const auto& lob = std::get<domain::LazyLob>(decoded.Values()[0].second.Storage());
    // Still text, so IsText follows the NText column type, not the entry flag.
    EXPECT_TRUE(lob.IsText());
    EXPECT_EQ(lob.TotalLength(), 0u);
    EXPECT_EQ(lob.ReadChunks().begin(), lob.ReadChunks().end());
}

// ---- engine layouts: positions and short-header rows -------------------------------------------

// Columns whose places differ from their class order: the fixed columns, the
// two bits and the two entries are all stored out of ordinal order.
TableDef PositionedTable() {
    // Fixed area: b (DateTime) at 0-7, a at 8-11, e (three UTF-16 units) at 12-17, g at 18-21, 22
    // bytes in all. d takes bit 0 and c bit 1. h takes entry 0 and f entry 1. Ordinals follow list
    // order, so every class is stored out of ordinal order.
    return MakeTable({Col("a", ColumnType::Int).At(8), Col("b", ColumnType::DateTime).At(0),
                      Col("c", ColumnType::Bit).At(1), Col("d", ColumnType::Bit).At(0),
                      Col("e", ColumnType::NChar, 6).At(12), Col("f", ColumnType::NVarChar).At(1),
                      Col("g", ColumnType::Real).At(18), Col("h", ColumnType::VarBinary).At(0)},
                     true);
}

ByteVector PositionedRow() {
    // One bitmap byte for eight columns. The bit byte comes before the fixed area, as in the class
    // layout.
    return Cat({U32(8), U8(0), U8(0x02),                            // header, bitmap, bits: c=1, d=0
                U32(300), U32(2), U32(static_cast<std::uint32_t>(-5)),  // b at 0, a at 8
                Utf16("ab "), U32(0x3E19999A),                        // e at 12, g at 18
                U16(0), U16(0x8003), {1, 2, 3}, Ascii("xyz")});        // h entry 0, f entry 1
}

TEST_F(RowDecoderTest, PositionsPlaceEachColumn) {
    // Values come back in column order: a's -5 from offset 8 first, then b's DateTime with 2 days
    // and 300 ticks from offset 0.
    ExpectRow(PositionedTable(), PositionedRow(),
              {I(-5), ColumnValue(domain::DateTimeValue(2, 300)), B(true), B(false), S("ab "), S("xyz"),
               D(static_cast<double>(0.15f)), Bytes({1, 2, 3})});
}

// Positions that do not describe a layout are not used: the row is read in
// class order, as for a table without positions.
TEST_F(RowDecoderTest, InvalidPositionsFallBackToClassLayout) {
    struct Breakage {
        const char* name;
        // Captureless lambdas convert to plain function pointers, so each case can be stored in a
        // constant array.
        void (*apply)(TableDef&);
    };
    // Traced: with a at 9, byte 8 is covered by no column. With a at 4, a overlaps b's 0-7. Giving
    // c bit 0 duplicates d. Entry index 2 is past the two entries that exist. Removing a's
    // position leaves the layout incomplete.
    const Breakage breakages[] = {
        {"missing position", [](TableDef& t) { t.Columns()[0].SetPosition(std::nullopt); }},
        {"fixed gap", [](TableDef& t) { t.Columns()[0].SetPosition(9); }},
        {"fixed overlap", [](TableDef& t) { t.Columns()[0].SetPosition(4); }},
        {"bit index twice", [](TableDef& t) { t.Columns()[2].SetPosition(0); }},
        {"entry index out of range", [](TableDef& t) { t.Columns()[5].SetPosition(2); }},
    };
    for (const Breakage& b : breakages) {
        SCOPED_TRACE(b.name);
        TableDef broken = PositionedTable();
        b.apply(broken);
        // A copy of the same broken table with positions switched off gives the class-order
        // reading to compare against.
        TableDef classOrder = broken;
        classOrder.SetUsesPositions(false);
        // The expected cells come from the decoder itself, so only agreement between the two
        // readings is tested, not their exact values.
        const std::vector<ColumnValue> expected = Cells(classOrder, PositionedRow());
        ExpectRow(broken, PositionedRow(), expected);
        // And the class order really differs from the positions' here.
        EXPECT_FALSE(SameValue(expected[0], I(-5)));
    }
}

// After ALTER TABLE ADD, the older rows store fewer columns (their header
// says how many). Ordinals 1-2 variable, 3-4 bits, 5-8 fixed.
TableDef AlteredTable(bool usesPositions = true) {
    // Fixed area by position: izlazio 0-3, ispitni_rok 4-11, uplatnice 12-19, ocjena 20-23. The
    // first seven ordinals alone end at 20. predmet is entry 0 and Student entry 1; the bits are
    // prijavio 0 and polozio 1.
    return MakeTable({Col("Student", ColumnType::NVarChar).At(1), Col("predmet", ColumnType::NVarChar).At(0),
                      Col("prijavio", ColumnType::Bit).At(0), Col("polozio", ColumnType::Bit).At(1),
                      Col("izlazio", ColumnType::Int).At(0), Col("ispitni_rok", ColumnType::DateTime).At(4),
                      Col("uplatnice", ColumnType::Money).At(12), Col("ocjena", ColumnType::Int).At(20)},
                     usesPositions);
}

ByteVector ShortRow(std::uint32_t header) {
    // Built for header 7. Bitmap 0xE0 sets bits 5-7, ordinals 6-8. The bit byte is 0, then
    // izlazio's four bytes and 16 zero bytes fill the 20-byte fixed area of seven columns, then
    // two entries split the ten ASCII bytes at 5.
    return Cat({U32(header), U8(0xE0), U8(0), U32(0), Zeros(16), U16(0x8000), U16(0x8005), Ascii("MR1-1mr6/5")});
}

TEST_F(RowDecoderTest, ShortHeaderRowHoldsOnlyItsColumns) {
    // Under header 7, ocjena is not stored and is NULL. Its four bytes are not taken from the
    // entry array, so predmet gets the first five bytes and Student the rest.
    ExpectRow(AlteredTable(), ShortRow(7),
              {S("mr6/5"), S("MR1-1"), B(false), B(false), I(0), Null(), Null(), Null()});
    // A full eight-column row: bitmap 0xA0 marks ispitni_rok and ocjena null, bit byte 0x01 sets
    // prijavio, and the fixed area spans all 24 bytes before the entries.
    const ByteVector full = Cat({U32(8), U8(0xA0), U8(0x01), U32(1), Zeros(8), Zeros(8), U32(0), U16(0x8000),
                                 U16(0x8005), Ascii("MR1-1MR6/11")});
    // uplatnice's eight zero bytes give 0.0 rather than NULL, because its bit 6 is clear in 0xA0.
    ExpectRow(AlteredTable(), full, {S("MR6/11"), S("MR1-1"), B(true), B(false), I(1), Null(), D(0.0), Null()});
}

// The header is not read when it does not name a shorter layout: the row is
// decoded exactly as with the full column count.
TEST_F(RowDecoderTest, ShortHeaderFallbacks) {
    struct Case {
        const char* name;
        TableDef table;
        std::uint32_t header;
    };
    // A copy whose full layout still covers bytes 0-23, but where ordinals 1-7 alone do not start
    // at 0.
    TableDef untiled = AlteredTable();
    // Ordinal 8 now starts the fixed area: ordinals 1-7 alone leave a gap.
    untiled.Columns()[7].SetPosition(0);
    for (std::size_t i = 4; i < 7; ++i) {
        // izlazio, ispitni_rok and uplatnice each shift up by four: to 4, 8 and 16.
        untiled.Columns()[i].SetPosition(static_cast<std::uint16_t>(*untiled.Columns()[i].Position() + 4));
    }
    // Each header here is ignored: 0, a count equal to or larger than the table's, a table without
    // positions, and a short layout that leaves a gap.
    const Case cases[] = {
        {"header zero", AlteredTable(), 0},
        {"header equals column count", AlteredTable(), 8},
        {"header beyond column count", AlteredTable(), 9},
        {"header all ones", AlteredTable(), 0xFFFFFFFF},
        {"table without positions", AlteredTable(false), 7},
        {"stored columns do not tile", untiled, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableDef table = c.table;
        // The expected cells are those of the same bytes under header 8, so a header that is
        // ignored must change nothing.
        ExpectRow(table, ShortRow(c.header), Cells(table, ShortRow(8)));
    }
}

// Rows of many generations (one per header value) each hold their own
// columns; the later columns are NULL.
TEST_F(RowDecoderTest, ManyShortHeaderGenerations) {
    constexpr std::uint16_t kColumns = 40;
    std::vector<Col> cols;
    // Forty SmallInt columns tiled at offsets 0, 2, 4 … 78, so every header value 1-40 names a
    // gapless short layout.
    for (std::uint16_t i = 0; i < kColumns; ++i) cols.push_back(Col("c" + std::to_string(i), ColumnType::SmallInt).At(2 * i));
    const TableDef table = MakeTable(cols, true);
    // The whole sweep runs twice, so each header value is decoded again after all forty have been
    // seen once, and a second reading must match the first.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint32_t stored = 1; stored <= kColumns; ++stored) {
            SCOPED_TRACE(stored);
            // The bitmap length follows the header, not the table. With stored 9 it is (9+7)/8 = 2
            // bytes, followed by nine SmallInts.
            ByteVector row = Cat({U32(stored), Zeros((stored + 7) / 8)});
            std::vector<ColumnValue> expected;
            for (std::uint32_t i = 0; i < kColumns; ++i) {
                if (i < stored) {
                    // Cat re-copies the row on every append, which costs little at forty columns.
                    row = Cat({row, U16(100 + i)});
                    expected.push_back(I(100 + i));
                } else {
                    expected.push_back(Null());
                }
            }
            ExpectRow(table, row, expected);
        }
    }
}

// A row whose header counts fewer columns than the table has ends where
// that shorter layout ends: after its fixed area when it stores no entry
// array, at D + the last entry's start when that entry is NULL, and wherever
// its bytes end when the last entry holds a value. Bytes past that end are
// reported once, on the row path and to the columnar reader alike, and the
// row is still read by its header.
TEST_F(RowDecoderTest, ShortHeaderRowWithBytesPastItsLayoutIsReported) {
    // id (fixed 0), name (entry 0), qty (fixed 4), note (entry 1).
    const TableDef table = MakeTable({Col("id", ColumnType::Int).At(0), Col("name", ColumnType::NVarChar).At(0),
                                      Col("qty", ColumnType::Int).At(4), Col("note", ColumnType::NVarChar).At(1)},
                                     true);
    // Builds the full four-column row: bitmap nulls, id=1 and qty=10 in the fixed area, entries at
    // 0 and 5 (both flagged), "alpha", then whatever tail is given.
    const auto full = [](std::uint32_t header, std::uint8_t nulls, const ByteVector& tail) {
        return Cat({U32(header), U8(nulls), U32(1), U32(10), U16(0x8000), U16(0x8005), Ascii("alpha"), tail});
    };
    struct Case {
        const char* name;
        TableDef table;
        ByteVector row;
        // Set only for cases whose row runs past its header's layout; the count is the one that
        // appears in the report message.
        std::optional<std::uint32_t> overrun;  // the header's count when reported
    };
    // Traced for header 1: only id is stored, so the layout ends after header, bitmap and four
    // bytes, 9 bytes. Nine bytes pass, ten are reported. Header 2 adds name's one entry, so bytes
    // after a NULL last entry or a half entry are reported. A header of 4 is the table's full
    // count and is never judged.
    const Case cases[] = {
        {"whole row under header 1", table, full(1, 0, Ascii("first")), 1},
        {"header 1, exactly its column", table, Cat({U32(1), U8(0), U32(7)}), std::nullopt},
        {"header 1, one byte more", table, Cat({U32(1), U8(0), U32(7), U8(0)}), 1},
        {"header 2, last entry holds a value", table, Cat({U32(2), U8(0), U32(7), U16(0x8000), Ascii("abc")}),
         std::nullopt},
        {"header 2, entries all NULL and left out", table, Cat({U32(2), U8(0x02), U32(7)}), std::nullopt},
        {"header 2, NULL last entry and nothing after", table, Cat({U32(2), U8(0x02), U32(7), U16(0)}), std::nullopt},
        {"header 2, bytes after a NULL last entry", table, Cat({U32(2), U8(0x02), U32(7), U16(0), Ascii("xy")}), 2},
        {"header 2, half an entry array", table, Cat({U32(2), U8(0x02), U32(7), U8(0)}), 2},
        {"full header is not judged", table, full(4, 0x08, Ascii("zz")), std::nullopt},
        {"short row of two generations", AlteredTable(), ShortRow(7), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        domain::DamageLog log;
        domain::Row decoded;
        // Decodes with a damage log as sink. The values below must equal those from Decode without
        // one.
        decoder_.DecodeInto(c.table, ByteSpan(c.row), decoded, false, &log);
        std::vector<ColumnValue> values;
        for (const auto& pair : decoded.Values()) values.push_back(pair.second);
        // values must equal what ExpectRow decodes without a sink, so reporting never changes what
        // is read.
        ExpectRow(c.table, c.row, values);  // the values are those read without a sink
        std::vector<CellBytes> cells;
        // LocateCells reports the overrun through its return value, with no log, and must give the
        // same count as the row path.
        EXPECT_EQ(decoder_.LocateCells(c.table, ByteSpan(c.row), cells, false), c.overrun);
        if (!c.overrun) {
            // GoogleTest evaluates the streamed message only when the check fails, which is
            // exactly when front() exists.
            EXPECT_TRUE(log.Events().empty()) << log.Events().front().message;
            continue;
        }
        // Exactly one event, even though the row passed through DecodeInto once with the log and
        // LocateCells returns its own result.
        ASSERT_EQ(log.Events().size(), 1u);
        EXPECT_EQ(log.Events()[0].kind, domain::DamageKind::MalformedRecord);
        // The message carries the header's count, for example "… than the 1 columns …" for a
        // header of 1.
        EXPECT_EQ(log.Events()[0].message, "record holds more bytes than the " + std::to_string(*c.overrun) +
                                               " columns its header counts");
    }
    // Read by its header: the first column as stored, the rest NULL.
    ExpectRow(table, full(1, 0, Ascii("first")), {I(1), Null(), Null(), Null()});
}

TEST(RowDecoderIsNullTest, BitsCountFromTheLeastSignificant) {
    // Zero-based bit indices: byte 0 holds indices 0-7 and byte 1 holds 8-15, each counted from
    // the low bit.
    const ByteVector bitmap = {0x01, 0x80};
    const ByteSpan span(bitmap);
    EXPECT_TRUE(RowDecoder::IsNull(span, 0));
    EXPECT_FALSE(RowDecoder::IsNull(span, 1));
    EXPECT_FALSE(RowDecoder::IsNull(span, 8));
    // 0x80 is bit 7 of byte 1, index 15.
    EXPECT_TRUE(RowDecoder::IsNull(span, 15));
    // Index 16 is past the two-byte span, so it reads not null rather than failing.
    EXPECT_FALSE(RowDecoder::IsNull(span, 16));
    // An empty bitmap leaves every column not null.
    EXPECT_FALSE(RowDecoder::IsNull(ByteSpan(), 0));
}

// ---- layout cache -----------------------------------------------------------------------------

TEST_F(RowDecoderTest, ChangedTableIsNotDecodedWithAnOldLayout) {
    TableDef table = MakeTable({Col("a", ColumnType::SmallInt), Col("b", ColumnType::SmallInt)});
    // Two SmallInt cells, 1 and 2.
    const ByteVector row = Cat({U32(2), U8(0), U16(1), U16(2)});
    ExpectRow(table, row, {I(1), I(2)});
    // Replaces the first column in place with an Int at the same ordinal, keeping the table object
    // and its name.
    table.Columns()[0] = ColumnDef("a", 1, 0, ColumnType::Int, 0, 0, 0);
    // a now reads the four bytes 01 00 02 00 as 0x00020001, 131073. b's SmallInt has nothing left
    // in the row and is NULL.
    ExpectRow(table, row, {I(0x00020001), Null()});
    table.Columns().pop_back();
    // With b gone, one value comes back even though the row's header still says 2.
    ExpectRow(table, row, {I(0x00020001)});
}

// Random bytes never make decoding fail: every row has one value per column,
// and every large value can be read.
// One column of every type.
std::vector<Col> EveryType() {
    // Eighteen columns, one per ColumnType in this list, with sizes where the type needs one.
    return {Col("a", ColumnType::TinyInt), Col("b", ColumnType::SmallInt), Col("c", ColumnType::Int),
            Col("d", ColumnType::BigInt), Col("e", ColumnType::NChar, 6), Col("f", ColumnType::NVarChar),
            Col("g", ColumnType::NText), Col("h", ColumnType::Binary, 3), Col("i", ColumnType::VarBinary),
            Col("j", ColumnType::Image), Col("k", ColumnType::DateTime),
            Col("l", ColumnType::UniqueIdentifier), Col("m", ColumnType::Bit), Col("n", ColumnType::Real),
            Col("o", ColumnType::Float), Col("p", ColumnType::Money), Col("q", ColumnType::Numeric),
            Col("r", ColumnType::Unknown)};
}

// The same columns with positions that place them in class order.
std::vector<Col> Positioned(std::vector<Col> all) {
    // fixedAt advances by each fixed column's width, and varAt counts entries in list order.
    std::uint16_t fixedAt = 0, varAt = 0;
    for (Col& c : all) {
        // A throwaway ColumnDef answers IsBit, IsVarLength and FixedSize for the Col's type.
        const ColumnDef def(c.name, 1, 0, c.type, c.size, 0, 0);
        if (def.IsBit()) {
            // Every bit column gets index 0. The list above has only one Bit column, so the index
            // is not shared there.
            c.At(0);
        } else if (def.IsVarLength()) {
            c.At(varAt++);
        } else {
            c.At(fixedAt);
            // Each fixed column starts where the previous one's FixedSize ends, so the positions
            // describe the class layout exactly.
            fixedAt = static_cast<std::uint16_t>(fixedAt + def.FixedSize());
        }
    }
    return all;
}

TEST_F(RowDecoderTest, RandomRowsDecodeToOneValuePerColumn) {
    const std::vector<Col> all = EveryType();
    // The same columns read in class order and, below, through positions that describe that order.
    const TableDef classes = MakeTable(all);
    const TableDef positions = MakeTable(Positioned(all), true);

    // A fixed seed keeps the 2000 rounds the same on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        // Lengths 0-259 cover rows shorter than the header as well as long ones.
        ByteVector row(rng() % 260);
        for (auto& b : row) b = static_cast<std::uint8_t>(rng());
        // In half the rounds a header of 0-19 is written, so short-header layouts of fewer than
        // the 18 columns are reached, not just random huge counts.
        if (row.size() >= 4 && round % 2 == 0) testing::PutU32(row, 0, rng() % 20);  // plausible headers
        for (const TableDef* table : {&classes, &positions}) {
            const domain::Row decoded = decoder_.Decode(*table, ByteSpan(row));
            // Every row gives one value per column, however the bytes fall.
            ASSERT_EQ(decoded.Values().size(), all.size());
            for (const auto& [name, value] : decoded.Values()) {
                if (auto* lob = std::get_if<domain::LazyLob>(&value.Storage())) {
                    // Each LazyLob can be read in full, and its bytes match the length it reports.
                    EXPECT_EQ(lob->ReadBytes().size(), lob->TotalLength());
                }
            }
        }
    }
}

// ---- row plans ---------------------------------------------------------------------------------

std::vector<std::size_t> EveryColumn(const TableDef& table) {
    // Indices 0 to n-1, so a plan covers every column in table order.
    std::vector<std::size_t> columns(table.Columns().size());
    for (std::size_t i = 0; i < columns.size(); ++i) columns[i] = i;
    return columns;
}

// A plan is taken only for rows laid out by the full layout.
TEST_F(RowDecoderTest, PlanTakesOnlyRowsOfTheFullLayout) {
    const TableDef positioned = PositionedTable();
    // Planning needs only the table and the chosen columns; each row is then checked with Follows
    // before the plan is trusted for it.
    const RowPlan plan = decoder_.PlanRows(positioned, EveryColumn(positioned));
    ASSERT_TRUE(plan.usable);
    const ByteVector row = PositionedRow();
    EXPECT_TRUE(plan.Follows(ByteSpan(row)));
    // Every Fixed and Bit cell must lie in the row; the entries need not.
    EXPECT_TRUE(plan.Follows(ByteSpan(row.data(), plan.fixedEnd)));
    // One byte less cuts g's last byte, and the plan refuses the row.
    EXPECT_FALSE(plan.Follows(ByteSpan(row.data(), plan.fixedEnd - 1)));

    // A short header names a layout of its own; other headers do not.
    const TableDef altered = AlteredTable();
    const RowPlan alteredPlan = decoder_.PlanRows(altered, EveryColumn(altered));
    ASSERT_TRUE(alteredPlan.usable);
    // Headers 7 and 1 each name a shorter gapless layout that differs from the plan's full one.
    EXPECT_FALSE(alteredPlan.Follows(ByteSpan(ShortRow(7))));
    EXPECT_FALSE(alteredPlan.Follows(ByteSpan(ShortRow(1))));
    // These headers are ignored by decoding, as ShortHeaderFallbacks shows, so the row counts as
    // full.
    for (const std::uint32_t header : {0u, 8u, 9u, 0xFFFFFFFFu}) {
        EXPECT_TRUE(alteredPlan.Follows(ByteSpan(ShortRow(header)))) << header;
    }
    // Without positions the header is never read.
    const TableDef classOrder = AlteredTable(false);
    // Without positions the header is not read, and even ShortRow(7) is followed.
    EXPECT_TRUE(decoder_.PlanRows(classOrder, EveryColumn(classOrder)).Follows(ByteSpan(ShortRow(7))));

    // Columns sharing an ordinal: no plan, every row is located cell by cell.
    const TableDef shared = MakeTable({Col("a", ColumnType::Int).Ord(1), Col("b", ColumnType::SmallInt).Ord(1)});
    const RowPlan sharedPlan = decoder_.PlanRows(shared, EveryColumn(shared));
    // Two columns on ordinal 1 leave no plan, and Follows refuses every row, so callers fall back
    // to LocateCells.
    EXPECT_FALSE(sharedPlan.usable);
    EXPECT_FALSE(sharedPlan.Follows(ByteSpan(Cat({U32(2), U8(0), U32(1), U16(2)}))));
}

// In every row a plan takes, it finds exactly the cells LocateCells finds:
// rows of random bytes, of lengths around the entry array and with headers
// and entries that are often plausible.
TEST_F(RowDecoderTest, PlannedCellsAreTheCellsLocateCellsFinds) {
    struct Case {
        const char* name;
        TableDef table;
        std::vector<std::size_t> columns;
    };
    const TableDef classes = MakeTable(EveryType());
    const TableDef positions = MakeTable(Positioned(EveryType()), true);
    // Traced ordinals: z 0, a 2, b 12, c 4, d 5, e 300. With six columns the bitmap has one byte,
    // so b's and e's bits lie past it, and z has none.
    const TableDef odd = MakeTable({Col("z", ColumnType::Int).Ord(0), Col("a", ColumnType::NVarChar),
                                    Col("b", ColumnType::SmallInt).Ord(12), Col("c", ColumnType::Bit),
                                    Col("d", ColumnType::VarBinary), Col("e", ColumnType::TinyInt).Ord(300)});
    const Case cases[] = {
        {"class layout", classes, EveryColumn(classes)},
        {"positions", positions, EveryColumn(positions)},
        {"positions out of class order, some columns", PositionedTable(), {5, 0, 3, 7, 2}},
        {"short-header table", AlteredTable(), EveryColumn(AlteredTable())},
        {"ordinal 0 and ordinals past the bitmap", odd, {4, 2, 5, 1, 0, 3}},
    };
    std::mt19937 rng(11);
    // Reused across rounds; LocateCells fills it indexed by table column, not by request order.
    std::vector<CellBytes> cells;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RowPlan plan = decoder_.PlanRows(c.table, c.columns);
        ASSERT_TRUE(plan.usable);
        ASSERT_EQ(plan.cells.size(), c.columns.size());
        std::uint64_t taken = 0;
        for (int round = 0; round < 3000; ++round) {
            // Lengths run from fixedEnd to dataStart+23, so many rows end inside or just after the
            // entry array.
            ByteVector row(plan.fixedEnd + rng() % (plan.dataStart - plan.fixedEnd + 24));
            // Every fourth round is cut to 0 … dataStart+7, which can cut into the fixed area
            // itself.
            if (round % 4 == 0) row.resize(rng() % (plan.dataStart + 8));
            for (auto& b : row) b = static_cast<std::uint8_t>(rng());
            if (row.size() >= 4) {
                const std::uint32_t count = static_cast<std::uint32_t>(c.table.Columns().size());
                // One round in three writes the full column count; the rest write 0 to count+1,
                // including short and oversized headers.
                testing::PutU32(row, 0, round % 3 == 0 ? count : static_cast<std::uint32_t>(rng() % (count + 2)));
            }
            if (round % 2 == 0 && row.size() >= plan.dataStart) {
                // Entries that run forwards, some text flagged one byte per character.
                std::uint16_t start = 0;
                // Writes each two-byte entry little-endian between plan.entries and dataStart.
                // Starts grow by 0-5, so ranges run forwards and mostly fit the data.
                for (std::uint64_t at = plan.entries; at < plan.dataStart; at += 2) {
                    const std::uint16_t flag = rng() % 2 ? 0x8000 : 0;
                    row[at] = static_cast<std::uint8_t>(start);
                    // The flag's 0x80 goes into the high byte together with the start's own high
                    // bits.
                    row[at + 1] = static_cast<std::uint8_t>((start >> 8) | (flag >> 8));
                    start = static_cast<std::uint16_t>(start + rng() % 6);
                }
            }
            // Runs before the Follows check, so rows the plan refuses still pass through
            // LocateCells.
            decoder_.LocateCells(c.table, ByteSpan(row), cells, false, &c.columns);
            // Only rows the plan accepts are compared.
            if (!plan.Follows(ByteSpan(row))) continue;
            ++taken;
            for (std::size_t k = 0; k < c.columns.size(); ++k) {
                SCOPED_TRACE(k);
                // Cell k of the plan corresponds to column c.columns[k] of the table.
                const CellBytes planned = plan.Locate(plan.cells[k], ByteSpan(row));
                const CellBytes& located = cells[c.columns[k]];
                ASSERT_EQ(planned.kind, located.kind);
                if (located.kind == CellBytes::Kind::Bit) {
                    EXPECT_EQ(planned.bit, located.bit);
                }
                if (located.kind == CellBytes::Kind::Bytes) {
                    // Comparing data pointers requires the same bytes in the row, not merely equal
                    // contents elsewhere.
                    EXPECT_EQ(planned.bytes.data(), located.bytes.data());
                    EXPECT_EQ(planned.bytes.size(), located.bytes.size());
                    EXPECT_EQ(planned.oneByte, located.oneByte);
                }
            }
        }
        // Most rows are long enough, and most headers name the full layout.
        EXPECT_GT(taken, 1000u);
    }
}

}  // namespace
}  // namespace sdf::parsing
