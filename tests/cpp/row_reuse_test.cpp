// Decoding into a reused Row (RowDecoder::DecodeInto, as table walks do):
// whatever the row held before, the result is the row Decode gives.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rows_test_support.hpp"
#include "sdf/parsing/lob_chain_registry.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/row_decoder.hpp"

namespace sdf::parsing {
namespace {

using domain::ByteSpan;
using domain::ByteVector;
using domain::ColumnDef;
using domain::ColumnType;
using domain::TableDef;
using testing::MemoryStorage;
using namespace testing::rows;

// Columns with ordinals in list order unless given (for shared ordinals).
TableDef Table(const std::vector<std::pair<std::string, ColumnType>>& columns,
               const std::vector<std::uint16_t>& ordinals = {}) {
    TableDef table("T", 5);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto ordinal = static_cast<std::uint16_t>(ordinals.empty() ? i + 1 : ordinals[i]);
        table.Columns().push_back(ColumnDef(columns[i].first, ordinal, 0, columns[i].second, 0, 0, 0));
    }
    return table;
}

class RowReuseTest : public ::testing::Test {
protected:
    RowReuseTest()
        : storage_({BlankPage()}),
          decoder_(std::make_shared<LobChainRegistry>(storage_, std::make_shared<PageDirectory>(storage_))) {}

    // `row` refilled from `bytes` must equal a fresh decode of them.
    void ExpectSameAsFresh(const TableDef& table, const ByteVector& bytes, domain::Row& row, bool refill = false) {
        decoder_.DecodeInto(table, ByteSpan(bytes), row, refill);
        const domain::Row fresh = decoder_.Decode(table, ByteSpan(bytes));
        ASSERT_EQ(row.Values().size(), fresh.Values().size());
        for (std::size_t i = 0; i < fresh.Values().size(); ++i) {
            EXPECT_EQ(row.Values()[i].first, fresh.Values()[i].first) << i;
            EXPECT_TRUE(SameValue(row.Values()[i].second, fresh.Values()[i].second)) << i;
        }
    }

    MemoryStorage storage_;
    RowDecoder decoder_;
};

// a int, s nvarchar, b smallint: header, null bitmap, fixed a and b, the
// entry of s (one-byte text), its text.
ByteVector IntTextSmall(std::uint8_t nulls, std::uint32_t a, const std::string& s, std::uint16_t b) {
    return Cat({U32(3), U8(nulls), U32(a), U16(b), U16(0x8000), Ascii(s)});
}

TEST_F(RowReuseTest, RowsOfOneTableInTurn) {
    const TableDef table = Table({{"a", ColumnType::Int}, {"s", ColumnType::NVarChar}, {"b", ColumnType::SmallInt}});
    domain::Row row;
    const std::vector<ByteVector> rows = {
        IntTextSmall(0, 1, "a text longer than the short-string buffer", 7),
        IntTextSmall(0b010, 2, "", 8),      // text NULL after text
        IntTextSmall(0b101, 3, "short", 9),  // numbers NULL after numbers
        IntTextSmall(0, 4, "again a text longer than the short-string buffer", 10),
    };
    for (const ByteVector& bytes : rows) ExpectSameAsFresh(table, bytes, row);
}

// Binary and UTF-16 values refilled over each other: each keeps only its
// own bytes, whatever the buffer held before.
TEST_F(RowReuseTest, BinaryAndWideTextRefilled) {
    const TableDef table = Table({{"v", ColumnType::VarBinary}, {"w", ColumnType::NVarChar}});
    // header, null bitmap, two entries (v, then w as UTF-16), v's bytes, w's units
    auto bytes = [](std::uint8_t nulls, const std::string& v, const std::string& w) {
        ByteVector wide;
        for (char ch : w) wide.insert(wide.end(), {static_cast<std::uint8_t>(ch), 0xE9});  // U+E9xx
        return Cat({U32(2), U8(nulls), U16(0), U16(v.size()), Ascii(v), wide});
    };
    domain::Row row;
    const std::vector<ByteVector> rows = {
        bytes(0, "binary bytes longer than the next ones", "wide text, long"),
        bytes(0, "ab", "w"),
        bytes(0b01, "", "wide text after NULL"),
        bytes(0b10, "bytes after text NULL", ""),
        bytes(0, "", ""),
    };
    for (const ByteVector& r : rows) ExpectSameAsFresh(table, r, row, true);
}

TEST_F(RowReuseTest, RowOfAnotherTableReplacesNamesAndCount) {
    const TableDef first = Table({{"a", ColumnType::Int}, {"s", ColumnType::NVarChar}, {"b", ColumnType::SmallInt}});
    const TableDef second = Table({{"x", ColumnType::BigInt}, {"y", ColumnType::Bit}});
    const TableDef third = Table({{"first", ColumnType::Int}, {"second", ColumnType::Int}, {"third", ColumnType::Int},
                                  {"fourth", ColumnType::Int}});
    domain::Row row;
    ExpectSameAsFresh(first, IntTextSmall(0, 1, "text", 2), row);
    ExpectSameAsFresh(second, Cat({U32(2), U8(0), U8(1), U32(5), U32(0)}), row);  // bit area, then x
    ExpectSameAsFresh(third, Cat({U32(4), U8(0b0100), U32(1), U32(2), U32(3), U32(4)}), row);
    ExpectSameAsFresh(first, IntTextSmall(0, 3, "text", 4), row);
}

// A walk refills its row from one table: the layout and names are taken as
// they were, and the values are still the row's own.
TEST_F(RowReuseTest, RefillsOfOneTable) {
    const TableDef table = Table({{"a", ColumnType::Int}, {"s", ColumnType::NVarChar}, {"b", ColumnType::SmallInt}});
    domain::Row row;
    ExpectSameAsFresh(table, IntTextSmall(0, 1, "first", 2), row);
    ExpectSameAsFresh(table, IntTextSmall(0b010, 3, "", 4), row, true);
    ExpectSameAsFresh(table, IntTextSmall(0, 5, "a text longer than the short-string buffer", 6), row, true);
}

// Another table decoded in between: a refill of the first one looks its
// layout up again.
TEST_F(RowReuseTest, RefillAfterAnotherTable) {
    const TableDef first = Table({{"a", ColumnType::Int}, {"s", ColumnType::NVarChar}, {"b", ColumnType::SmallInt}});
    const TableDef second = Table({{"x", ColumnType::SmallInt}, {"y", ColumnType::Int}, {"z", ColumnType::NVarChar}});
    domain::Row row;
    domain::Row other;
    ExpectSameAsFresh(first, IntTextSmall(0, 1, "one", 2), row);
    ExpectSameAsFresh(second, Cat({U32(3), U8(0), U16(7), U32(8), U16(0x8000), Ascii("zed")}), other);
    ExpectSameAsFresh(first, IntTextSmall(0, 9, "two", 10), row, true);
}

TEST_F(RowReuseTest, SharedOrdinals) {
    const TableDef table = Table({{"a", ColumnType::Int}, {"b", ColumnType::SmallInt}, {"c", ColumnType::TinyInt}},
                                 {1, 1, 2});
    domain::Row row;
    ExpectSameAsFresh(table, Cat({U32(3), U8(0), U32(100), U16(200), U8(3)}), row);
    ExpectSameAsFresh(table, Cat({U32(3), U8(0b01), U32(101), U16(201), U8(4)}), row);
}

}  // namespace
}  // namespace sdf::parsing
