/*
 * Checks the column-type helpers and the ColumnDef and TableDef value classes. A parameterised
 * table runs every stored type code, including unassigned and out-of-range codes, through the
 * name, fixed-size and class functions. Unknown codes get the name "unknown"; FixedSizeOf gives 4
 * for them at declared size 0 and the declared size at 50. The remaining tests cover the numeric
 * declared-size formula, how a column's class changes its declared and fixed sizes, and the plain
 * accessors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sdf/domain/column_types.hpp"

namespace {

using sdf::domain::ColumnDef;
using sdf::domain::ColumnType;
using sdf::domain::TableDef;

// One code with its expected name, FixedSizeOf results for declared sizes 0 and 50, and the four
// class flags. In the table, at most one of bit, varLength and numeric is set per code, and every
// lob code is also varLength.
struct TypeCase {
    std::uint16_t code;
    const char* name;
    std::uint64_t fixedSizeDeclared0;
    std::uint64_t fixedSizeDeclared50;
    bool bit;
    bool varLength;
    bool lob;
    bool numeric;
};

// Every stored type code, known or not, with its name, its size in the fixed
// part of a row for declared sizes 0 and 50, and its class.
const TypeCase kTypeCases[] = {
    {0, "tinyint", 1, 1, false, false, false, false},
    {1, "smallint", 2, 2, false, false, false, false},
    {2, "unknown", 4, 50, false, false, false, false},
    {3, "int", 4, 4, false, false, false, false},
    {4, "unknown", 4, 50, false, false, false, false},
    {5, "bigint", 8, 8, false, false, false, false},
    {6, "unknown", 4, 50, false, false, false, false},
    {7, "nvarchar/nchar", 4, 50, false, false, false, false},
    {8, "nvarchar/nchar", 0, 0, false, true, false, false},
    {9, "ntext", 0, 0, false, true, true, false},
    {10, "binary", 1, 50, false, false, false, false},
    {11, "varbinary", 0, 0, false, true, false, false},
    {12, "image", 0, 0, false, true, true, false},
    {13, "datetime", 8, 8, false, false, false, false},
    {14, "uniqueidentifier", 16, 16, false, false, false, false},
    {15, "bit", 0, 0, true, false, false, false},
    {16, "float/real", 4, 4, false, false, false, false},
    {17, "float/real", 8, 8, false, false, false, false},
    {18, "money", 8, 8, false, false, false, false},
    {19, "numeric/decimal", 19, 19, false, false, false, true},
    {20, "unknown", 4, 50, false, false, false, false},
    {0x1234, "unknown", 4, 50, false, false, false, false},
    {0xFFFF, "unknown", 4, 50, false, false, false, false},
};

class ColumnTypeTable : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ColumnTypeTable, NameSizeAndClass) {
    const TypeCase& c = GetParam();
    // Codes with no enumerator are cast in as well, so each helper is exercised on values outside
    // the named set.
    const auto type = static_cast<ColumnType>(c.code);
    EXPECT_EQ(sdf::domain::NameOf(type), c.name);
    EXPECT_EQ(sdf::domain::FixedSizeOf(type, 0), c.fixedSizeDeclared0);
    EXPECT_EQ(sdf::domain::FixedSizeOf(type, 50), c.fixedSizeDeclared50);
    EXPECT_EQ(sdf::domain::IsBitColumnType(type), c.bit);
    EXPECT_EQ(sdf::domain::IsVarLengthColumnType(type), c.varLength);
    EXPECT_EQ(sdf::domain::IsLobColumnType(type), c.lob);
    EXPECT_EQ(sdf::domain::IsNumericColumnType(type), c.numeric);
}

// Instances are named Code plus the decimal code, so 0x1234 runs as Code4660.
INSTANTIATE_TEST_SUITE_P(AllCodes, ColumnTypeTable, ::testing::ValuesIn(kTypeCases),
                         [](const ::testing::TestParamInfo<TypeCase>& info) {
                             return "Code" + std::to_string(info.param.code);
                         });

// The expected sizes follow (precision + 1) / 2 + 1: 18 gives 9 + 1 = 10 and 255 gives 128 + 1 =
// 129. Done in 8 bits, 255 + 1 would wrap to 0 and give 1.
TEST(ColumnTypes, DeclaredSizeOfNumericWidensBeforeAdding) {
    struct Case {
        std::uint8_t precision;
        std::uint16_t size;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{2, 2}, Case{18, 10}, Case{38, 20}, Case{254, 128},
                          Case{255, 129}}) {
        EXPECT_EQ(sdf::domain::DeclaredSizeOfNumeric(c.precision), c.size) << "precision " << int(c.precision);
    }
}

TEST(ColumnDef, DeclaredAndFixedSizeByColumnClass) {
    struct Case {
        ColumnType type;
        std::uint16_t size;
        std::uint8_t precision;
        std::uint16_t declared;
        std::uint64_t fixed;
    };
    const Case cases[] = {
        {ColumnType::Numeric, 0, 18, 10, 19},   // reports digits, occupies 19 bytes
        {ColumnType::Numeric, 9, 15, 9, 19},    // declared size comes from precision
        {ColumnType::Bit, 0, 0, 1, 0},          // reports 1, occupies no fixed bytes
        {ColumnType::NVarChar, 100, 0, 100, 0},
        {ColumnType::NChar, 10, 0, 10, 10},
        {ColumnType::Binary, 0, 0, 0, 1},
        {ColumnType::Int, 4, 10, 4, 4},
        {ColumnType::Unknown, 6, 0, 6, 6},
    };
    for (const Case& c : cases) {
        // Argument order is name, ordinal, db type, type, size, precision, scale, as
        // KeepsEveryMemberInPlace reads them back.
        ColumnDef column("c", 1, 0, c.type, c.size, c.precision, 0);
        EXPECT_EQ(column.DeclaredSize(), c.declared) << sdf::domain::NameOf(c.type);
        EXPECT_EQ(column.FixedSize(), c.fixed) << sdf::domain::NameOf(c.type);
    }
}

// Position starts empty and holds a value only after SetPosition.
TEST(ColumnDef, KeepsEveryMemberInPlace) {
    ColumnDef column("Price", 7, 0x83, ColumnType::Numeric, 9, 15, 2);
    EXPECT_EQ(column.Name(), "Price");
    EXPECT_EQ(column.Ordinal(), 7);
    EXPECT_EQ(column.DbType(), 0x83);
    EXPECT_EQ(column.Type(), ColumnType::Numeric);
    EXPECT_EQ(column.Precision(), 15);
    EXPECT_EQ(column.Scale(), 2);
    EXPECT_TRUE(column.IsNumeric());
    EXPECT_FALSE(column.IsVarLength());
    EXPECT_FALSE(column.Position().has_value());
    column.SetPosition(12);
    EXPECT_EQ(column.Position(), std::optional<std::uint16_t>(12));
}

// On a non-const TableDef, Columns() and DataPageNumbers() return mutable references, so the test
// grows them in place; the const view then reads the same contents.
TEST(TableDef, StartsEmptyAndGrowsThroughItsAccessors) {
    TableDef table("Orders", 42);
    EXPECT_EQ(table.Name(), "Orders");
    EXPECT_EQ(table.ObjectId(), 42);
    EXPECT_TRUE(table.Columns().empty());
    EXPECT_TRUE(table.DataPageNumbers().empty());
    EXPECT_FALSE(table.UsesPositions());

    table.Columns().emplace_back("Id", 1, 0, ColumnType::Int, 4, 0, 0);
    table.DataPageNumbers().push_back(9);
    table.SetUsesPositions(true);
    const TableDef& view = table;
    ASSERT_EQ(view.Columns().size(), 1u);
    EXPECT_EQ(view.Columns()[0].Name(), "Id");
    EXPECT_EQ(view.DataPageNumbers(), std::vector<std::uint64_t>{9});
    EXPECT_TRUE(view.UsesPositions());
}

}  // namespace
