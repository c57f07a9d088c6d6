/*
 * Tests the float text writer, SingleAsDouble, and the CSV, JSON and PostgreSQL COPY writers. Each
 * writer test fills ColumnBuilders row by row, column by column. It wraps them in a Batch through
 * ExportSchema and FinishBatch, then compares the exact text appended. Several tests also check
 * that a declined call leaves the output string unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sdf/application/column_builder.hpp"
#include "sdf/application/csv_batch_text.hpp"
#include "sdf/application/json_batch_text.hpp"
#include "sdf/application/postgres_copy_text.hpp"
#include "sdf/infrastructure/float_text.hpp"

namespace {

using namespace sdf::application;
using sdf::infrastructure::SingleAsDouble;
using sdf::infrastructure::WritePythonFloatRepr;

// WritePythonFloatRepr returns the length it wrote into the fixed buffer, and only that many bytes
// are copied.
std::string Repr(double value) {
    char text[sdf::infrastructure::kMaxFloatReprSize];
    return std::string(text, WritePythonFloatRepr(text, value));
}

// The cases pin the switch points between positional and exponent form: 1e15 and
// 9999999999999998.0 stay positional while 1e16 goes exponent, and 1e-4 stays positional while
// 1e-5 goes exponent with a two-digit exponent.
TEST(FloatText, WritesWhatPythonsReprWrites) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {100.0, "100.0"},
        {-7.0, "-7.0"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},  // the last positional exponent
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {1e-4, "0.0001"},  // the first
        {1e-5, "1e-05"},
        {2.5e-5, "2.5e-05"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(Repr(c.value), c.text) << c.text;
}

// Each result is the double spelled by the float's shortest digits, so 0.1f compares equal to the
// double 0.1 rather than to the float's exact binary value.
TEST(FloatText, ASingleIsTheDoubleItsShortestDigitsName) {
    EXPECT_EQ(SingleAsDouble(0.1f), 0.1);
    EXPECT_EQ(SingleAsDouble(0.45f), 0.45);
    EXPECT_EQ(SingleAsDouble(3.4e38f), 3.4e38);
    // The literal 16777217 is not representable as a float and is stored as 16777216 before the
    // call.
    EXPECT_EQ(SingleAsDouble(16777217.0f), 16777216.0);  // not a single: rounds to one
    EXPECT_EQ(SingleAsDouble(1e-45f), 1e-45);            // the smallest subnormal
    EXPECT_TRUE(std::signbit(SingleAsDouble(-0.0f)));
    EXPECT_TRUE(std::isnan(SingleAsDouble(std::numeric_limits<float>::quiet_NaN())));
}

// A batch built as the scan builds one, with its schema.
struct Batch {
    ArrowSchema schema{};
    ArrowArray array{};
    Batch(const std::vector<ArrowColumnType>& types, std::vector<ColumnBuilder>& columns, std::int64_t rows) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
        ExportSchema(names, types, &schema);
        FinishBatch(columns, rows, &array);
    }
    ~Batch() {
        if (array.release != nullptr) array.release(&array);
        if (schema.release != nullptr) schema.release(&schema);
    }
};

ArrowColumnType Type(ArrowKind kind, std::uint8_t precision = 0, std::uint8_t scale = 0) {
    ArrowColumnType t;
    t.kind = kind;
    t.precision = precision;
    t.scale = scale;
    return t;
}

void AppendInt128(ColumnBuilder& column, __int128 value) {
    std::uint8_t bytes[16];
    std::memcpy(bytes, &value, 16);  // little-endian two's complement, as Arrow lays it out
    column.AppendFixed(bytes);
}

// Milliseconds since 1970 of a civil time.
std::int64_t Ms(std::int64_t days, std::int64_t seconds, std::int64_t ms) {
    return (days * 86400 + seconds) * 1000 + ms;
}

// The first pass uses default options: NULL is written as nothing, and an empty value of any type
// is written as "". The second pass uses "NULL" and excel-safe mode, where only values starting
// like a formula get a leading quote.
TEST(CsvBatchText, WritesEachTypeAndQuotesOnlyWhatIsAmbiguous) {
    const std::vector<ArrowColumnType> types = {
        Type(ArrowKind::Int32), Type(ArrowKind::String), Type(ArrowKind::Decimal128, 19, 4),
        Type(ArrowKind::TimestampMs), Type(ArrowKind::Uuid), Type(ArrowKind::Binary),
        Type(ArrowKind::Bool), Type(ArrowKind::Float32)};
    std::vector<ColumnBuilder> c;
    for (const auto& t : types) c.emplace_back(t, 4);
    const std::uint8_t guid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                   0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    // Row 1: ordinary values, a comma and a quote in the text.
    c[0].AppendValue<std::int32_t>(-5);
    c[1].AppendVariable("a,\"b\"", 5);
    // At scale 4, the stored integer -50001 reads as -5.0001.
    AppendInt128(c[2], -50001);  // -5.0001
    c[3].AppendValue<std::int64_t>(Ms(19844, 13 * 3600 + 45 * 60, 250));  // 2024-05-01 13:45:00.250
    c[4].AppendFixed(guid);
    c[5].AppendVariable("\x00\xff", 2);
    c[6].AppendBool(true);
    c[7].AppendValue<float>(0.1f);
    // Row 2: NULL everywhere but an empty text, which must stay apart from NULL.
    c[0].AppendNull();
    c[1].AppendVariable("", 0);
    for (std::size_t i = 2; i < c.size(); ++i) c[i].AppendNull();
    // Row 3: extremes; a time before 1970 and a whole second; a line break.
    c[0].AppendValue<std::int32_t>(std::numeric_limits<std::int32_t>::min());
    c[1].AppendVariable("x\r\ny", 4);
    // -2^63 at scale 4 prints as -922337203685477.5808.
    AppendInt128(c[2], -(static_cast<__int128>(1) << 63));  // money's smallest
    c[3].AppendValue<std::int64_t>(Ms(-79623, 0, 0));       // 1752-01-01
    std::uint8_t zeros[16] = {};
    c[4].AppendFixed(zeros);
    c[5].AppendVariable("", 0);
    c[6].AppendBool(false);
    c[7].AppendValue<float>(-std::numeric_limits<float>::infinity());
    Batch batch(types, c, 3);

    std::string out = "head\r\n";
    ASSERT_TRUE(AppendCsvLines(batch.schema, batch.array, CsvTextOptions{}, out));
    EXPECT_EQ(out,
              "head\r\n"
              "-5,\"a,\"\"b\"\"\",-5.0001,2024-05-01T13:45:00.250,12345678-9abc-def0-1234-56789abcdef0,00ff,true,0.1\r\n"
              ",\"\",,,,,,\r\n"
              "-2147483648,\"x\r\ny\",-922337203685477.5808,1752-01-01T00:00:00,"
              "00000000-0000-0000-0000-000000000000,\"\",false,-inf\r\n");

    CsvTextOptions marked;
    marked.null = "NULL";
    marked.excelSafe = true;
    out.clear();
    ASSERT_TRUE(AppendCsvLines(batch.schema, batch.array, marked, out));
    // A number keeps its sign; text and infinities that start like a formula get a '.
    EXPECT_EQ(out,
              "-5,\"a,\"\"b\"\"\",-5.0001,2024-05-01T13:45:00.250,12345678-9abc-def0-1234-56789abcdef0,00ff,true,0.1\r\n"
              "NULL,\"\",NULL,NULL,NULL,NULL,NULL,NULL\r\n"
              "-2147483648,\"x\r\ny\",-922337203685477.5808,1752-01-01T00:00:00,"
              "00000000-0000-0000-0000-000000000000,\"\",false,'-inf\r\n");
}

// Any value whose text equals the null marker is quoted, including the integer 0, so only the real
// NULLs in the second row come out bare.
TEST(CsvBatchText, TextEqualToTheNullMarkerIsQuoted) {
    const std::vector<ArrowColumnType> types = {Type(ArrowKind::String), Type(ArrowKind::Int64)};
    std::vector<ColumnBuilder> c;
    for (const auto& t : types) c.emplace_back(t, 2);
    c[0].AppendVariable("0", 1);
    c[1].AppendValue<std::int64_t>(0);
    c[0].AppendNull();
    c[1].AppendNull();
    Batch batch(types, c, 2);
    CsvTextOptions options;
    options.null = "0";
    std::string out;
    ASSERT_TRUE(AppendCsvLines(batch.schema, batch.array, options, out));
    EXPECT_EQ(out, "\"0\",\"0\"\r\n0,0\r\n");
}

// Scale 10 pads small values with leading zeros, for example -1234 becomes -0.0000001234. The
// widest magnitudes print every digit of 2^127 - 1 and -2^127.
TEST(CsvBatchText, DecimalsKeepEveryPlace) {
    const std::vector<ArrowColumnType> types = {Type(ArrowKind::Decimal128, 38, 10), Type(ArrowKind::Decimal128, 38, 0)};
    std::vector<ColumnBuilder> c;
    for (const auto& t : types) c.emplace_back(t, 3);
    // All ones shifted right once in unsigned arithmetic clears the sign bit, which gives the
    // largest positive __int128.
    const __int128 widest = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);  // 2^127 - 1
    AppendInt128(c[0], 0);
    AppendInt128(c[1], widest);
    AppendInt128(c[0], -1234);
    AppendInt128(c[1], -widest - 1);
    AppendInt128(c[0], widest);
    AppendInt128(c[1], -7);
    Batch batch(types, c, 3);
    std::string out;
    ASSERT_TRUE(AppendCsvLines(batch.schema, batch.array, CsvTextOptions{}, out));
    EXPECT_EQ(out,
              "0.0000000000,170141183460469231731687303715884105727\r\n"
              "-0.0000001234,-170141183460469231731687303715884105728\r\n"
              "17014118346046923173168730371.5884105727,-7\r\n");
}

TEST(CsvBatchText, DeclinesATimeOutsideFourDigitYearsAndLeavesTheOutputAlone) {
    const std::vector<ArrowColumnType> types = {Type(ArrowKind::TimestampMs)};
    // The first row (value 0) is valid. Because the whole call is declined and "kept" survives,
    // the writer adds nothing when any row fails.
    for (const std::int64_t days : {-354286, 2932897}) {  // 0999-12-31 and 10000-01-01
        std::vector<ColumnBuilder> c;
        c.emplace_back(types[0], 2);
        c[0].AppendValue<std::int64_t>(0);
        c[0].AppendValue<std::int64_t>(Ms(days, 0, 0));
        Batch batch(types, c, 2);
        std::string out = "kept";
        EXPECT_FALSE(AppendCsvLines(batch.schema, batch.array, CsvTextOptions{}, out));
        EXPECT_EQ(out, "kept");
    }
}

TEST(CsvBatchText, TimesAtTheEndsOfTheRangeAreDeclinedInEveryUnit) {
    const std::vector<ArrowColumnType> types = {Type(ArrowKind::TimestampMs)};
    // The child's format is swapped to reinterpret the same int64 in seconds, milliseconds,
    // microseconds and nanoseconds.
    for (const char* unit : {"tss:", "tsm:", "tsu:", "tsn:"}) {
        for (const std::int64_t value : {std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max()}) {
            std::vector<ColumnBuilder> c;
            c.emplace_back(types[0], 1);
            c[0].AppendValue<std::int64_t>(value);
            Batch batch(types, c, 1);
            const char* format = batch.schema.children[0]->format;
            batch.schema.children[0]->format = unit;
            std::string out;
            // In nanoseconds both ends lie in four-digit years (1677 and 2262).
            const bool written = AppendCsvLines(batch.schema, batch.array, CsvTextOptions{}, out);
            // Only the nanosecond unit accepts both int64 extremes, and the expected text shows
            // the exact instants they name.
            EXPECT_EQ(written, std::string(unit) == "tsn:") << unit;
            if (written) {
                EXPECT_EQ(out, value < 0 ? "1677-09-21T00:12:43.145224192\r\n" : "2262-04-11T23:47:16.854775807\r\n");
            }
            // The original format pointer goes back before the Batch destructor releases the
            // schema.
            batch.schema.children[0]->format = format;
        }
    }
}

// Three malformed inputs are each declined without writing: an unsupported child format, a parent
// length longer than the child, and a non-struct schema. The final call shows that the restored
// batch still writes "1".
TEST(CsvBatchText, DeclinesWhatIsNotARecordBatchOfKnownTypes) {
    const std::vector<ArrowColumnType> types = {Type(ArrowKind::Int32)};
    std::vector<ColumnBuilder> c;
    c.emplace_back(types[0], 1);
    c[0].AppendValue<std::int32_t>(1);
    Batch batch(types, c, 1);
    std::string out;
    // A child of a type written elsewhere.
    const char* format = batch.schema.children[0]->format;
    batch.schema.children[0]->format = "tdD";
    EXPECT_FALSE(AppendCsvLines(batch.schema, batch.array, CsvTextOptions{}, out));
    batch.schema.children[0]->format = format;
    // A child shorter than the batch.
    batch.array.length = 2;
    EXPECT_FALSE(AppendCsvLines(batch.schema, batch.array, CsvTextOptions{}, out));
    batch.array.length = 1;
    // Not a struct.
    ArrowSchema plain = *batch.schema.children[0];
    EXPECT_FALSE(AppendCsvLines(plain, batch.array, CsvTextOptions{}, out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(AppendCsvLines(batch.schema, batch.array, CsvTextOptions{}, out));
    EXPECT_EQ(out, "1\r\n");
}

TEST(JsonBatchText, WritesEachValueAsJsonDumpsDoes) {
    const std::vector<ArrowColumnType> types = {Type(ArrowKind::String), Type(ArrowKind::Float64),
                                                Type(ArrowKind::Decimal128, 19, 4), Type(ArrowKind::Binary),
                                                Type(ArrowKind::Uuid), Type(ArrowKind::Bool)};
    std::vector<ColumnBuilder> c;
    for (const auto& t : types) c.emplace_back(t, 2);
    const std::uint8_t guid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                   0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    c[0].AppendVariable("q\"\\\n\x01\x7f\xc3\xa9", 8);
    c[1].AppendValue<double>(-std::numeric_limits<double>::infinity());
    AppendInt128(c[2], 12345);
    c[3].AppendVariable("abcd", 4);
    c[4].AppendFixed(guid);
    c[5].AppendBool(false);
    c[0].AppendNull();
    c[1].AppendValue<double>(1e16);
    c[2].AppendNull();
    c[3].AppendVariable("ab", 2);
    c[4].AppendNull();
    c[5].AppendNull();
    Batch batch(types, c, 2);
    // One prefix per column, written before each value. The suffix passed below closes every row.
    const std::vector<std::string> prefixes = {"{\"s\": ", ", \"f\": ", ", \"d\": ", ", \"b\": ", ", \"u\": ",
                                               ", \"t\": "};
    std::string out;
    ASSERT_TRUE(AppendJsonLines(batch.schema, batch.array, prefixes, "}\n", out));
    EXPECT_EQ(out,
              "{\"s\": \"q\\\"\\\\\\n\\u0001\x7f\xc3\xa9\", \"f\": \"-Infinity\", \"d\": \"1.2345\", "
              "\"b\": \"YWJjZA==\", \"u\": \"12345678-9abc-def0-1234-56789abcdef0\", \"t\": false}\n"
              "{\"s\": null, \"f\": 1e+16, \"d\": null, \"b\": \"YWI=\", \"u\": null, \"t\": null}\n");
    // One text too few for the columns: declined, the output left alone.
    out = "kept";
    EXPECT_FALSE(AppendJsonLines(batch.schema, batch.array, {"{"}, "}\n", out));
    EXPECT_EQ(out, "kept");
}

// Column 0 is the only required column. Its NULL in the second row drops that row and counts it in
// report.skipped.
TEST(PostgresCopyText, EscapesTextLeavesOutRowsMissingARequiredValueAndReportsNul) {
    const std::vector<ArrowColumnType> types = {Type(ArrowKind::Int32), Type(ArrowKind::String),
                                                Type(ArrowKind::Binary), Type(ArrowKind::Float64)};
    std::vector<ColumnBuilder> c;
    for (const auto& t : types) c.emplace_back(t, 3);
    c[0].AppendValue<std::int32_t>(1);
    // The length 11 includes the embedded NUL before "f".
    c[1].AppendVariable("a\tb\\c\nd\re\0f", 11);
    c[2].AppendVariable("\x00\xff", 2);
    c[3].AppendValue<double>(std::numeric_limits<double>::quiet_NaN());
    c[0].AppendNull();  // a required column: the row is left out
    c[1].AppendVariable("gone", 4);
    c[2].AppendNull();
    c[3].AppendValue<double>(1.0);
    c[0].AppendValue<std::int32_t>(3);
    c[1].AppendNull();
    c[2].AppendVariable("", 0);
    c[3].AppendValue<double>(-std::numeric_limits<double>::infinity());
    Batch batch(types, c, 3);
    std::string out;
    PostgresCopyReport report;
    ASSERT_TRUE(AppendPostgresCopyRows(batch.schema, batch.array, {true, false, false, false}, out, report));
    // The NUL comes out as U+FFFD (EF BF BD), and nulText records it. Binary is written as \\x
    // plus hex, and an empty binary as \\x alone. A NULL in an optional column is written as \N.
    EXPECT_EQ(out,
              "1\ta\\tb\\\\c\\nd\\re\xef\xbf\xbd" "f\t\\\\x00ff\tNaN\n"
              "3\t\\N\t\\\\x\t-Infinity\n");
    EXPECT_EQ(report.skipped, 1u);
    EXPECT_EQ(report.nulText, std::vector<std::size_t>{1});
    // One flag too few for the columns: declined, the output left alone.
    out = "kept";
    EXPECT_FALSE(AppendPostgresCopyRows(batch.schema, batch.array, {true}, out, report));
    EXPECT_EQ(out, "kept");
}

}  // namespace
