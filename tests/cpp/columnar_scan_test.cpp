// The columnar scan and its column builder: Arrow buffers as the C data
// interface lays them out, values decoded exactly, batches cut anywhere, and
// large values read only for the columns asked for.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_database_support.hpp"
#include "rows_test_support.hpp"
#include "sdf/application/column_builder.hpp"
#include "sdf/application/columnar_scan.hpp"
#include "sdf/application/sqlce_database.hpp"
#include "sdf/infrastructure/block_pool.hpp"
#include "sdf/parsing/catalog_page_scanner.hpp"
#include "test_support.hpp"

namespace sdf::application {
namespace {

using domain::ByteVector;
using domain::ColumnType;
using domain::TableDef;
using namespace testing::rows;
using namespace memory_database;

// ---- helpers ------------------------------------------------------------------------

// Releases an exported array (and everything it owns) at the end of a scope.
struct OwnedArray {
    // Zero-initialised, so a release of null means there is nothing to free. The destructor calls
    // release at most once.
    ArrowArray array{};
    ~OwnedArray() {
        if (array.release != nullptr) array.release(&array);
    }
};

// The Arrow validity bitmap is read least-significant bit first: slot 10 is bit 2 of byte 1. A
// null validity buffer means every slot is valid.
bool ValidAt(const ArrowArray& a, std::int64_t i) {
    if (a.buffers[0] == nullptr) return true;
    const auto* bits = static_cast<const std::uint8_t*>(a.buffers[0]);
    return ((bits[i / 8] >> (i % 8)) & 1) != 0;
}

// Reads fixed-width slot i from the data buffer. memcpy avoids relying on the buffer's alignment
// for T.
template <typename T>
T ValueAt(const ArrowArray& a, std::int64_t i) {
    T value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(a.buffers[1]) + i * sizeof(T), sizeof(T));
    return value;
}

// String slot i spans offsets[i] to offsets[i + 1] in buffers[2]. A null slot has equal offsets
// and so reads as "".
std::string StringAt(const ArrowArray& a, std::int64_t i) {
    const auto* offsets = static_cast<const std::int32_t*>(a.buffers[1]);
    const auto* data = static_cast<const char*>(a.buffers[2]);
    return std::string(data + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
}

// The same layout as StringAt, but LargeBinary uses 64-bit offsets.
ByteVector LargeBytesAt(const ArrowArray& a, std::int64_t i) {
    const auto* offsets = static_cast<const std::int64_t*>(a.buffers[1]);
    const auto* data = static_cast<const std::uint8_t*>(a.buffers[2]);
    return ByteVector(data + offsets[i], data + offsets[i + 1]);
}

// ---- ColumnBuilder --------------------------------------------------------------------

TEST(ColumnBuilder, FixedWidthValuesWithNulls) {
    ColumnBuilder builder({ArrowKind::Int32}, 4);
    for (std::int32_t v : {7, -1}) builder.AppendFixed(&v);
    builder.AppendNull();
    // Slots 3 to 12 run past slot 7, so validity and values must carry on in a second bitmap byte.
    for (int i = 0; i < 10; ++i) builder.AppendFixed(&i);  // past the first validity byte
    OwnedArray out;
    builder.Finish(&out.array);
    const ArrowArray& a = out.array;
    ASSERT_EQ(a.length, 13);
    EXPECT_EQ(a.null_count, 1);
    EXPECT_EQ(a.n_buffers, 2);
    EXPECT_EQ(a.offset, 0);
    EXPECT_EQ(ValueAt<std::int32_t>(a, 0), 7);
    EXPECT_EQ(ValueAt<std::int32_t>(a, 1), -1);
    EXPECT_FALSE(ValidAt(a, 2));
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(ValidAt(a, 3 + i));
        EXPECT_EQ(ValueAt<std::int32_t>(a, 3 + i), i);
    }
    // The data buffer must start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.buffers[1]) % 64, 0u);
    // The builder starts anew.
    EXPECT_EQ(builder.Length(), 0);
}

// The bitmap is made at the first NULL: every slot before it, on either side
// of a byte boundary, stays valid.
TEST(ColumnBuilder, FirstNullAnywhereKeepsEarlierSlotsValid) {
    // 0 is the first slot, 3 is inside byte 0, 8 is the first bit of byte 1, and 13 is inside byte
    // 1. Slot 17 is always a second NULL, set after the bitmap exists.
    for (int firstNull : {0, 3, 8, 13}) {
        ColumnBuilder builder({ArrowKind::Int16}, 0);
        for (int i = 0; i < 20; ++i) {
            if (i == firstNull || i == 17) {
                builder.AppendNull();
            } else {
                builder.AppendValue(static_cast<std::int16_t>(i));
            }
        }
        OwnedArray out;
        builder.Finish(&out.array);
        EXPECT_EQ(out.array.null_count, 2) << firstNull;
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(ValidAt(out.array, i), i != firstNull && i != 17) << firstNull << " " << i;
            if (ValidAt(out.array, i)) {
                EXPECT_EQ(ValueAt<std::int16_t>(out.array, i), i);
            }
        }
    }
}

// With no NULL appended, the bitmap is never made and buffers[0] stays null.
TEST(ColumnBuilder, NoNullsLeavesTheValidityBitmapOut) {
    ColumnBuilder builder({ArrowKind::Int64}, 1);
    const std::int64_t v = 1;
    builder.AppendFixed(&v);
    OwnedArray out;
    builder.Finish(&out.array);
    EXPECT_EQ(out.array.null_count, 0);
    EXPECT_EQ(out.array.buffers[0], nullptr);
    EXPECT_NE(out.array.buffers[1], nullptr);
}

TEST(ColumnBuilder, StringsAsOffsetsAndData) {
    ColumnBuilder builder({ArrowKind::String}, 2);
    builder.AppendVariable("ab", 2);
    builder.AppendNull();
    builder.AppendVariable("", 0);
    // Room reserved for more than is written: only the bytes written count.
    std::uint8_t* start = builder.BeginVariable(30);
    std::memcpy(start, "xyz", 3);
    builder.FinishVariable(start, 3);
    OwnedArray out;
    builder.Finish(&out.array);
    const ArrowArray& a = out.array;
    ASSERT_EQ(a.length, 4);
    ASSERT_EQ(a.n_buffers, 3);
    EXPECT_EQ(a.null_count, 1);
    EXPECT_EQ(StringAt(a, 0), "ab");
    EXPECT_FALSE(ValidAt(a, 1));
    // The NULL slot still has an offset pair, and the pair is equal.
    EXPECT_EQ(StringAt(a, 1), "");
    EXPECT_EQ(StringAt(a, 2), "");
    EXPECT_EQ(StringAt(a, 3), "xyz");
}

// Whether a batch of `rows` values of `size` bytes was written where its
// first value was, without the data buffer growing (and moving) midway.
bool WrittenInPlace(ColumnBuilder& builder, int rows, std::size_t size) {
    // Start begins a fresh batch. The first value is written through the pointer BeginVariable
    // returns, which sits at the very start of the data buffer. If the buffer never moves,
    // buffers[2] still equals that pointer after Finish.
    const std::string value(size, 'v');
    builder.Start();
    std::uint8_t* first = builder.BeginVariable(size);
    std::memcpy(first, value.data(), size);
    builder.FinishVariable(first, size);
    for (int i = 1; i < rows; ++i) builder.AppendVariable(value.data(), size);
    OwnedArray out;
    builder.Finish(&out.array);
    EXPECT_EQ(StringAt(out.array, rows - 1), value);
    return out.array.buffers[2] == first;
}

// 100 rows of 1000 bytes make 100000 bytes, which overflows the first batch's 800 bytes. The next
// batch starts with room for 100000 plus an eighth, i.e. 112500. So 110000 fits, but 400000 does
// not.
TEST(ColumnBuilder, TheLastBatchsDataSizesTheNextOnesRoom) {
    ColumnBuilder builder({ArrowKind::String}, 100);
    EXPECT_FALSE(WrittenInPlace(builder, 100, 1000));  // 8 bytes a slot at first: grown
    EXPECT_TRUE(WrittenInPlace(builder, 100, 1000));
    EXPECT_TRUE(WrittenInPlace(builder, 100, 1100));   // an eighth more fits
    EXPECT_FALSE(WrittenInPlace(builder, 100, 4000));  // more grows, as before
}

// The pool must hold no kept bytes when the test starts, so the count at the end is the builder's
// alone.
TEST(ColumnBuilder, OnlyTheBlocksABatchEndsWithAreKept) {
    auto& pool = infrastructure::BlockPool::Shared();
    ASSERT_EQ(pool.KeptBytes(), 0u);
    infrastructure::BlockPool::User user;
    {
        ColumnBuilder builder({ArrowKind::LargeBinary}, 0);
        const std::string value(256 << 10, 'v');
        // The data grows block by block to 1 MiB; the blocks it outgrew go.
        for (int i = 0; i < 4; ++i) builder.AppendVariable(value.data(), value.size());
        OwnedArray out;
        builder.Finish(&out.array);
    }
    // Four values of 256 KiB end the batch in one 1 MiB block, and that block is the only one
    // kept.
    EXPECT_EQ(pool.KeptBytes(), std::size_t{1} << 20);
}

TEST(ColumnBuilder, EmptyVariableColumnStillHasItsBuffers) {
    // Even with no rows, the offsets buffer holds its single 0 offset and the data buffer is
    // non-null.
    ColumnBuilder builder({ArrowKind::LargeBinary}, 0);
    OwnedArray out;
    builder.Finish(&out.array);
    EXPECT_EQ(out.array.length, 0);
    EXPECT_NE(out.array.buffers[1], nullptr);
    EXPECT_NE(out.array.buffers[2], nullptr);
    EXPECT_EQ(static_cast<const std::int64_t*>(out.array.buffers[1])[0], 0);
}

// Nine values fill byte 0 and bit 0 of byte 1 in the value bitmap.
TEST(ColumnBuilder, BooleansAreBits) {
    ColumnBuilder builder({ArrowKind::Bool}, 0);
    const bool values[] = {true, false, true, true, false, false, false, false, true};
    for (bool v : values) builder.AppendBool(v);
    builder.AppendNull();
    OwnedArray out;
    builder.Finish(&out.array);
    const auto* bits = static_cast<const std::uint8_t*>(out.array.buffers[1]);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(((bits[i / 8] >> (i % 8)) & 1) != 0, values[i]) << i;
    EXPECT_FALSE(ValidAt(out.array, 9));
}

// FinishBatch wraps the columns in one struct array with a single, null validity buffer and one
// child per builder.
TEST(ColumnBuilder, BatchIsAStructOfTheColumns) {
    std::vector<ColumnBuilder> columns;
    columns.emplace_back(ArrowColumnType{ArrowKind::UInt8}, 2);
    columns.emplace_back(ArrowColumnType{ArrowKind::String}, 2);
    const std::uint8_t one = 1, two = 2;
    columns[0].AppendFixed(&one);
    columns[0].AppendFixed(&two);
    columns[1].AppendVariable("a", 1);
    columns[1].AppendNull();
    OwnedArray out;
    FinishBatch(columns, 2, &out.array);
    const ArrowArray& a = out.array;
    EXPECT_EQ(a.length, 2);
    EXPECT_EQ(a.n_buffers, 1);
    EXPECT_EQ(a.buffers[0], nullptr);
    ASSERT_EQ(a.n_children, 2);
    EXPECT_EQ(a.children[0]->length, 2);
    EXPECT_EQ(a.children[1]->null_count, 1);
    // A consumer may move a child out and release it on its own.
    ArrowArray moved = *a.children[1];
    a.children[1]->release = nullptr;
    moved.release(&moved);
    EXPECT_EQ(moved.release, nullptr);
}

// "+s" is a struct, "i" is int32, "w:16" is 16-byte fixed binary, and "d:19,4" is decimal128 with
// precision 19 and scale 4. Only the uuid field gets metadata.
TEST(ArrowSchemaExport, FieldsCarryFormatsNamesAndTheUuidExtension) {
    ArrowSchema schema{};
    ExportSchema({"id", "g", "m"}, {{ArrowKind::Int32}, {ArrowKind::Uuid}, {ArrowKind::Decimal128, 19, 4}}, &schema);
    EXPECT_STREQ(schema.format, "+s");
    ASSERT_EQ(schema.n_children, 3);
    EXPECT_STREQ(schema.children[0]->format, "i");
    EXPECT_STREQ(schema.children[0]->name, "id");
    EXPECT_EQ(schema.children[0]->flags, ARROW_FLAG_NULLABLE);
    EXPECT_EQ(schema.children[0]->metadata, nullptr);
    EXPECT_STREQ(schema.children[1]->format, "w:16");
    EXPECT_STREQ(schema.children[2]->format, "d:19,4");
    // Metadata: int32 count, then length-prefixed keys and values.
    const char* meta = schema.children[1]->metadata;
    ASSERT_NE(meta, nullptr);
    std::int32_t count, keyLength, valueLength;
    std::memcpy(&count, meta, 4);
    std::memcpy(&keyLength, meta + 4, 4);
    // Only the first key and value pair is read here.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::string(meta + 8, static_cast<std::size_t>(keyLength)), "ARROW:extension:name");
    std::memcpy(&valueLength, meta + 8 + keyLength, 4);
    EXPECT_EQ(std::string(meta + 12 + keyLength, static_cast<std::size_t>(valueLength)), "arrow.uuid");
    schema.release(&schema);
    EXPECT_EQ(schema.release, nullptr);
}

// ---- ColumnarScan over in-memory pages -------------------------------------------------
// ---- ColumnarScan over in-memory pages -------------------------------------------------

struct Batches {
    // Batch lengths, plus the id and doc values gathered across every batch in order.
    std::vector<std::int64_t> sizes;
    std::vector<std::int32_t> ids;
    std::vector<ByteVector> docs;
};

// Reads until NextBatch returns false. Each batch is released at the end of its loop turn. Child 0
// holds the int32 ids, and child 1 holds the large-binary docs when they were asked for.
Batches ScanAll(ColumnarScan& scan, bool withDoc) {
    Batches out;
    for (;;) {
        OwnedArray batch;
        if (!scan.NextBatch(&batch.array)) break;
        out.sizes.push_back(batch.array.length);
        const ArrowArray& ids = *batch.array.children[0];
        for (std::int64_t i = 0; i < ids.length; ++i) out.ids.push_back(ValueAt<std::int32_t>(ids, i));
        if (withDoc) {
            const ArrowArray& docs = *batch.array.children[1];
            for (std::int64_t i = 0; i < docs.length; ++i) out.docs.push_back(LargeBytesAt(docs, i));
        }
    }
    return out;
}

TEST(ColumnarScan, LeavingALargeValueColumnOutReadsNoneOfItsPages) {
    std::set<std::uint64_t> lobPages;
    // lobPages receives the page numbers that hold the image values.
    Database d(IdAndImagePages(6, 3, lobPages), {IdAndImage()});
    // Clears the pages read while opening, so only the scan's own reads are counted.
    d.storage->Read().clear();
    auto scan = d.db->ScanColumns("T", std::vector<std::string>{"id"}, 100);
    const Batches got = ScanAll(*scan, false);
    EXPECT_EQ(got.ids, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));
    // No page read by the id-only scan is one of the large-value pages.
    for (std::uint64_t page : d.storage->Read()) EXPECT_EQ(lobPages.count(page), 0u) << page;
    EXPECT_EQ(scan->LobPagesRead(), 0u);

    d.storage->Read().clear();
    auto withDoc = d.db->ScanColumns("T", std::vector<std::string>{"id", "doc"}, 100);
    const Batches all = ScanAll(*withDoc, true);
    ASSERT_EQ(all.docs.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        // Each doc is checked at both ends, at bytes 0 and 4999.
        ASSERT_EQ(all.docs[i].size(), kLobLength);
        EXPECT_EQ(all.docs[i][0], LobByte(i, 0)[0]);
        EXPECT_EQ(all.docs[i][4999], LobByte(i, 4999)[0]);
    }
    // With doc asked for, each large-value page is read exactly once.
    for (std::uint64_t page : lobPages) EXPECT_EQ(d.storage->Read().count(page), 1u) << page;
    EXPECT_EQ(withDoc->LobPagesRead(), lobPages.size());
}

TEST(ColumnarScan, BatchesCrossPageBoundariesInRowOrder) {
    std::set<std::uint64_t> lobPages;
    Database d(IdAndImagePages(25, 4, lobPages), {IdAndImage()});
    auto scan = d.db->ScanColumns("T", std::vector<std::string>{"id"}, 7);
    const Batches got = ScanAll(*scan, false);
    // 25 rows in batches of 7 give 7, 7, 7 and then 25 - 21 = 4.
    EXPECT_EQ(got.sizes, (std::vector<std::int64_t>{7, 7, 7, 4}));
    std::vector<std::int32_t> expected;
    for (int i = 0; i < 25; ++i) expected.push_back(i);
    EXPECT_EQ(got.ids, expected);
    // The data pages are consecutive: read in runs, each page once.
    EXPECT_EQ(scan->RowPagesRead(), 7u);
    OwnedArray after;
    // Once the scan is over, NextBatch returns false and leaves the array unreleased, with a null
    // release.
    EXPECT_FALSE(scan->NextBatch(&after.array));
    EXPECT_EQ(after.array.release, nullptr);
}

TEST(ColumnarScan, BatchBuffersAreKeptForReuseWhileTheDatabaseIsOpen) {
    auto& pool = infrastructure::BlockPool::Shared();
    // The pool must start empty, so the counts below belong to this database alone.
    ASSERT_EQ(pool.KeptBytes(), 0u);
    std::set<std::uint64_t> lobPages;
    auto d = std::make_unique<Database>(IdAndImagePages(6, 1, lobPages), std::vector<TableDef>{IdAndImage()});
    // Room for 20000 ids: a block the pool keeps.
    auto scan = d->db->ScanColumns("T", std::vector<std::string>{"id"}, 20000);
    {
        OwnedArray batch;
        ASSERT_TRUE(scan->NextBatch(&batch.array));
        EXPECT_EQ(batch.array.length, 6);
    }
    const std::size_t kept = pool.KeptBytes();
    // 20000 int32 ids need at least 80000 bytes.
    EXPECT_GE(kept, 20000u * 4);
    // The next batch's buffers come from what was kept.
    auto again = d->db->ScanColumns("T", std::vector<std::string>{"id"}, 20000);
    // The new scan takes its buffers from the kept blocks, so the kept count drops.
    EXPECT_LT(pool.KeptBytes(), kept);
    scan.reset();
    again.reset();
    d.reset();
    // Once both scans and the database are gone, the pool keeps nothing.
    EXPECT_EQ(pool.KeptBytes(), 0u);
}

TEST(ColumnarScan, ColumnErrorsNameThePositionNotTheName) {
    std::set<std::uint64_t> lobPages;
    Database d(IdAndImagePages(1, 1, lobPages), {IdAndImage()});
    // Errors name columns by their index in the request. A repeated name fails just like an
    // unknown one.
    EXPECT_EQ(testing::MessageOf([&] { d.db->ScanColumns("T", std::vector<std::string>{"id", "zz"}, 1); }),
              "columns[1] is not a column of table T");
    EXPECT_EQ(testing::MessageOf([&] { d.db->ScanColumns("T", std::vector<std::string>{"doc", "doc"}, 1); }),
              "columns[1] names a column already requested");
    // A batch size of 0 throws invalid_argument, and an unknown table throws out_of_range.
    EXPECT_THROW(d.db->ScanColumns("T", std::nullopt, 0), std::invalid_argument);
    EXPECT_THROW(d.db->ScanColumns("Nope", std::nullopt, 1), std::out_of_range);
}

// V: money, datetime, uniqueidentifier, numeric(5, 2), nvarchar.
TableDef Typed() {
    // Ordinals 1 to 5, in the order the row bytes below lay the values out.
    TableDef table("V", kObject);
    table.Columns().emplace_back("m", 1, 0, ColumnType::Money, 8, 0, 0);
    table.Columns().emplace_back("t", 2, 0, ColumnType::DateTime, 8, 0, 0);
    table.Columns().emplace_back("g", 3, 0, ColumnType::UniqueIdentifier, 16, 0, 0);
    table.Columns().emplace_back("n", 4, 0, ColumnType::Numeric, 19, 5, 2);
    table.Columns().emplace_back("s", 5, 0, ColumnType::NVarChar, 100, 0, 0);
    return table;
}

// Builds a stored numeric with a scale byte and a sign byte (1 for positive). The magnitude goes
// in the first 64-bit half and the second half is zero.
ByteVector Numeric(std::uint8_t scale, bool positive, std::uint64_t magnitude) {
    return Cat({U8(5), U8(scale), U8(positive ? 1 : 0), U64(magnitude), U64(0)});
}

ByteVector TypedRow(const ByteVector& numeric) {
    // The first three groups are stored byte-reversed: 78 56 34 12 becomes 12 34 56 78, bc 9a
    // becomes 9a bc, and f0 de becomes de f0. The last eight bytes stay as they are.
    const ByteVector guid = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                             0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    // money: the largest count a double cannot hold exactly; datetime: day
    // 45411 (2024-05-01) at 14857500 ticks (13:45:25.000).
    return Cat({U32(5), U8(0), U64((std::uint64_t{1} << 62) + 1), U32(14857500), U32(45411), guid, numeric,
                U16(0x8000), Ascii("h\xe9")});
}

TEST(ColumnarScan, ValuesInTheirArrowForms) {
    PageBuilder page(0, kObject);
    page.Add(TypedRow(Numeric(1, false, 1234)));  // -123.4 stored at scale 1
    Database d({ByteVector(domain::kPageSize, 0), page.Bytes()}, {Typed()});
    auto scan = d.db->ScanColumns("V", std::nullopt, 10);
    OwnedArray batch;
    ASSERT_TRUE(scan->NextBatch(&batch.array));
    ArrowArray** c = batch.array.children;

    std::uint8_t money[16];
    // Money comes out as a 16-byte value. Its low half is the raw count with the sign bit clear,
    // and its high half is zero.
    std::memcpy(money, c[0]->buffers[1], 16);
    EXPECT_EQ(ValueAt<std::uint64_t>(*c[0], 0), (std::uint64_t{1} << 62) + 1);  // low half: the count itself
    EXPECT_EQ(ValueAt<std::uint64_t>(*c[0], 0) >> 63, 0u);
    std::uint64_t high;
    std::memcpy(&high, money + 8, 8);
    EXPECT_EQ(high, 0u);

    const std::int64_t ms = ValueAt<std::int64_t>(*c[1], 0);
    EXPECT_EQ(ms, 1714571125000);  // 2024-05-01T13:45:25Z in Unix milliseconds

    const auto* g = static_cast<const std::uint8_t*>(c[2]->buffers[1]);
    const std::uint8_t rfc[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                  0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    // The GUID comes out in the RFC byte order traced in TypedRow.
    EXPECT_EQ(std::memcmp(g, rfc, 16), 0);

    // -123.4 at the column's scale 2: -12340, two's complement.
    std::int64_t low;
    std::memcpy(&low, static_cast<const std::uint8_t*>(c[3]->buffers[1]), 8);
    std::memcpy(&high, static_cast<const std::uint8_t*>(c[3]->buffers[1]) + 8, 8);
    // 1234 at scale 1 becomes -1234 × 10 at scale 2. The all-ones high half is the sign extension
    // of the negative value.
    EXPECT_EQ(low, -12340);
    EXPECT_EQ(high, ~std::uint64_t{0});

    EXPECT_EQ(StringAt(*c[4], 0), "h\xc3\xa9");  // one byte per character, to UTF-8
}

TEST(ColumnarScan, NumericTooWideForItsColumnFailsTheScan) {
    PageBuilder page(0, kObject);
    // 1000000 at scale 2 is 10000.00, which is seven digits against the column's precision 5.
    page.Add(TypedRow(Numeric(2, true, 1000000)));  // 10000.00: seven digits in numeric(5, 2)
    Database d({ByteVector(domain::kPageSize, 0), page.Bytes()}, {Typed()});
    auto scan = d.db->ScanColumns("V", std::vector<std::string>{"n"}, 10);
    OwnedArray batch;
    // The failure ends the scan, so the following call reports no more batches.
    EXPECT_THROW(scan->NextBatch(&batch.array), std::domain_error);
    EXPECT_FALSE(scan->NextBatch(&batch.array));  // the scan is over
    // Left out, the column does not stop the scan.
    auto other = d.db->ScanColumns("V", std::vector<std::string>{"s"}, 10);
    // Only requested columns are decoded, so the bad numeric is never looked at.
    EXPECT_TRUE(other->NextBatch(&batch.array));
}

// A row whose header counts fewer columns than its bytes hold is read by its
// header and reported once, by the scan as by the check's row walk.
TEST(ColumnarScan, ShortHeaderRowWithBytesPastItsLayoutIsReported) {
    TableDef table("A", kObject);
    table.Columns().emplace_back("id", 1, 0, ColumnType::Int, 4, 0, 0);
    table.Columns().emplace_back("note", 2, 0, ColumnType::NVarChar, 100, 0, 0);
    table.Columns()[0].SetPosition(0);
    table.Columns()[1].SetPosition(0);
    table.SetUsesPositions(true);
    PageBuilder page(0, kObject);
    // The U32 heads each row with the column count that bounds its layout. This row counts 2, so
    // both its id and note are read.
    page.Add(Cat({U32(2), U8(0), U32(1), U16(0x8000), Ascii("one")}));
    page.Add(Cat({U32(1), U8(0), U32(2), U16(0x8000), Ascii("two")}));  // a whole row under header 1
    page.Add(Cat({U32(1), U8(0), U32(3)}));                              // an older row, sound
    Database d({ByteVector(domain::kPageSize, 0), page.Bytes()}, {table});
    auto scan = d.db->ScanColumns("A", std::nullopt, 10);
    OwnedArray batch;
    ASSERT_TRUE(scan->NextBatch(&batch.array));
    ASSERT_EQ(batch.array.length, 3);
    const ArrowArray& ids = *batch.array.children[0];
    const ArrowArray& notes = *batch.array.children[1];
    // Row 1 is read by its header count of 1: the id is kept and the note is NULL. Row 2 has no
    // note bytes at all.
    EXPECT_EQ(ValueAt<std::int32_t>(ids, 1), 2);
    EXPECT_EQ(StringAt(notes, 0), "one");
    EXPECT_FALSE(ValidAt(notes, 1));
    EXPECT_FALSE(ValidAt(notes, 2));
    // Only row 1 holds bytes past its layout. Row 2 is an older row that fits its header and
    // counts as no damage.
    EXPECT_EQ(scan->Damage().Count(domain::DamageKind::MalformedRecord), 1u);
    EXPECT_EQ(scan->Damage().Total(), 1u);

    // The check's row walk must report the same single row, by its index in the page.
    domain::DamageLog log;
    d.db->Check(log);
    ASSERT_EQ(log.Events().size(), 1u);
    EXPECT_EQ(log.Events()[0].kind, domain::DamageKind::MalformedRecord);
    EXPECT_EQ(log.Events()[0].table, "A");
    EXPECT_EQ(log.Events()[0].row, 1u);
    EXPECT_EQ(log.Events()[0].message, "record holds more bytes than the 1 columns its header counts");
}

}  // namespace
}  // namespace sdf::application
