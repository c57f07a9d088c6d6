/*
 * Tests the domain value types. DateTimeValue turns a signed day count from 1900-01-01 plus a tick
 * count into a date, milliseconds and text. NumericValue turns a 16-byte little-endian magnitude
 * with a scale and sign into digit text. Guid formats its stored bytes, ColumnValue gives display
 * text and null-ness for each alternative, and Row finds named cells. Dates are checked against
 * fixed anchors and a day-by-day walk that uses an independent successor function. Numeric digits
 * are checked against a plain division loop fed by a seeded xorshift generator.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "domain_fakes.hpp"
#include "sdf/domain/values.hpp"

namespace {

using sdf::domain::ByteVector;
using sdf::domain::CalendarDate;
using sdf::domain::ColumnValue;
using sdf::domain::DateTimeValue;
using sdf::domain::Guid;
using sdf::domain::LazyLob;
using sdf::domain::NullValue;
using sdf::domain::NumericValue;
using sdf::domain::Row;

// These are the ends of the 32-bit day range, and the tests expect a valid date at both of them.
constexpr std::int32_t kMinDay = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMaxDay = std::numeric_limits<std::int32_t>::max();

// ---- datetime ---------------------------------------------------------------

struct DateCase {
    // Signed offset from day 0, which the table anchors at 1900-01-01.
    std::int32_t days;
    CalendarDate date;
};

// Years are counted with a year 0, so day -693596 is 0-12-31 and earlier days fall in negative
// years. Worked anchor: 1900 through 1999 is 100*365 days plus 24 leap days (1900 is not one),
// which gives 36524 for 2000-01-01.
const DateCase kDateCases[] = {
    {0, {1900, 1, 1}},
    {-1, {1899, 12, 31}},
    {58, {1900, 2, 28}},
    {59, {1900, 3, 1}},  // 1900 has no February 29th
    {36524, {2000, 1, 1}},
    {36583, {2000, 2, 29}},  // 2000 has one
    {2958463, {9999, 12, 31}},
    {-53690, {1753, 1, 1}},
    {-328719, {999, 12, 31}},
    {-693595, {1, 1, 1}},
    {-693596, {0, 12, 31}},
    {kMaxDay, {5881510, 7, 12}},
    {kMinDay, {-5877711, 6, 22}},
};

TEST(DateTimeValue, DateOfDayCount) {
    for (const DateCase& c : kDateCases) {
        // Ticks are 0 because only the date part is checked here.
        const CalendarDate d = DateTimeValue(c.days, 0).Date();
        EXPECT_EQ(d.year, c.date.year) << "day " << c.days;
        EXPECT_EQ(d.month, c.date.month) << "day " << c.days;
        EXPECT_EQ(d.day, c.date.day) << "day " << c.days;
    }
}

// This is the Gregorian rule extended backward. It also works for negative and zero years because
// only a zero remainder is tested: -4 % 4 == 0 and 0 % 400 == 0, so year 0 is leap.
bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12 because it indexes kDays[m - 1].
int DaysInMonth(std::int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The calendar date that follows d.
CalendarDate NextDate(CalendarDate d) {
    if (d.day < DaysInMonth(d.year, d.month)) return {d.year, d.month, d.day + 1};
    if (d.month < 12) return {d.year, d.month + 1, 1};
    return {d.year + 1, 1, 1};
}

// Walks day by day and checks that each day's date is the calendar successor
// of the previous one, so every month length and leap rule is exercised.
void ExpectConsecutive(std::int64_t first, std::int64_t last) {
    CalendarDate previous = DateTimeValue(static_cast<std::int32_t>(first), 0).Date();
    // The loop counter is 64-bit, so it can stop at kMaxDay; a 32-bit counter would overflow on
    // its last increment.
    for (std::int64_t day = first + 1; day <= last; ++day) {
        const CalendarDate expected = NextDate(previous);
        const CalendarDate actual = DateTimeValue(static_cast<std::int32_t>(day), 0).Date();
        // FAIL() returns from this function, so a broken conversion gives one failure rather than
        // one per remaining day.
        if (actual.year != expected.year || actual.month != expected.month || actual.day != expected.day) {
            FAIL() << "day " << day << " gives " << actual.year << "-" << actual.month << "-" << actual.day
                   << ", expected " << expected.year << "-" << expected.month << "-" << expected.day;
        }
        previous = actual;
    }
}

TEST(DateTimeValue, ConsecutiveDaysFollowTheCalendar) {
    // This covers every day from before year 0 to beyond 9999, about 3.8 million conversions.
    ExpectConsecutive(-800000, 3000000);           // year 0 through past 9999
    ExpectConsecutive(kMinDay, kMinDay + 300000);  // around the lowest day
    ExpectConsecutive(kMaxDay - 300000, kMaxDay);  // around the highest day
}

// A tick is 1/300 s, so ms = ticks*10/3 rounded to nearest. For example, 2 ticks gives 20/3 =
// 6.67, which rounds to 7. 25920000 ticks (86400*300) gives a full 86400000 ms here, with no wrap.
TEST(DateTimeValue, MillisecondsRoundTicksToNearest) {
    struct Case {
        std::uint32_t ticks;
        std::uint32_t ms;
    };
    const Case cases[] = {
        {0, 0},
        {1, 3},  // 3.33 ms rounds down
        {2, 7},  // 6.67 ms rounds up
        {3, 10},
        {299, 997},
        {300, 1000},
        {25919999, 86399997},
        {25920000, 86400000},
        {std::numeric_limits<std::uint32_t>::max(), 1431655762},  // 64-bit product truncated to 32 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateTimeValue(0, c.ticks).MillisecondsSinceMidnight(), c.ms) << "ticks " << c.ticks;
    }
}

// The year is zero-padded to four digits and carries a leading minus sign when negative. Wider
// years print in full. Worked case: 24129039/300 = 80430.13 s, which is 22*3600 + 20*60 + 30 s
// plus 130 ms.
TEST(DateTimeValue, TextForm) {
    struct Case {
        std::int32_t days;
        std::uint32_t ticks;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "1900-01-01 00:00:00.000"},
        {-1, 0, "1899-12-31 00:00:00.000"},
        {0, 25919999, "1900-01-01 23:59:59.997"},
        {0, 25920000, "1900-01-01 00:00:00.000"},  // a full day wraps the time, never the date
        {40679, 24129039, "2011-05-18 22:20:30.130"},
        {-328719, 1, "0999-12-31 00:00:00.003"},
        {-693596, 0, "0000-12-31 00:00:00.000"},
        {kMaxDay, 0, "5881510-07-12 00:00:00.000"},
        {kMinDay, 0, "-5877711-06-22 00:00:00.000"},
        {-694000, 0, "-0001-11-23 00:00:00.000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateTimeValue(c.days, c.ticks).ToString(), c.text) << "day " << c.days;
    }
    // A default-constructed value prints like day 0, tick 0.
    EXPECT_EQ(DateTimeValue().ToString(), "1900-01-01 00:00:00.000");
}

// ---- numeric ----------------------------------------------------------------

std::array<std::uint8_t, 16> Magnitude(std::uint64_t low, std::uint64_t high = 0) {
    // Byte i holds bits 8i..8i+7, least significant first: low fills bytes 0-7 and high fills
    // bytes 8-15. For example, Magnitude(0x0102) has bytes[0] = 0x02 and bytes[1] = 0x01.
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(low >> (8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(high >> (8 * i));
    }
    return bytes;
}

// Used as 2^64-1 for one half, or with both halves for 2^128-1.
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

// The cases straddle the 64-bit boundary: {0, 1} is 2^64, high 0x100000000 is 2^96, and both
// halves all ones is 2^128-1.
TEST(NumericValue, UnscaledDigits) {
    struct Case {
        std::uint64_t low;
        std::uint64_t high;
        const char* digits;
    };
    const Case cases[] = {
        {0, 0, "0"},
        {7, 0, "7"},
        {999999999, 0, "999999999"},
        {1000000000, 0, "1000000000"},  // nine-digit groups keep their inner zeros
        {1000000000000000000ull, 0, "1000000000000000000"},
        {kAllOnes, 0, "18446744073709551615"},  // the largest value of the 64-bit path
        {0, 1, "18446744073709551616"},
        {0, 0x100000000ull, "79228162514264337593543950336"},
        {0x098a224000000000ull, 0x4b3b4ca85a86c47aull, "100000000000000000000000000000000000000"},
        {kAllOnes, kAllOnes, "340282366920938463463374607431768211455"},
    };
    for (const Case& c : cases) {
        // Scale 0 and a positive sign make the result bare digits.
        EXPECT_EQ(NumericValue(38, 0, true, Magnitude(c.low, c.high)).UnscaledDigits(), c.digits);
    }
}

// Decimal digits of a 128-bit value by repeated division by ten.
std::string ReferenceDigits(unsigned __int128 v) {
    // Zero needs its own case because the loop below would leave the string empty.
    if (v == 0) return "0";
    std::string s;
    while (v != 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

TEST(NumericValue, UnscaledDigitsMatchPlainDivisionOverManyMagnitudes) {
    // The fixed seed makes every run use the same 4000 values, so a failing iteration number can
    // be reproduced.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 4000; ++i) {
        // Vary the width so short and long magnitudes are both well covered.
        const int bits = 1 + i % 128;
        unsigned __int128 v = (static_cast<unsigned __int128>(next()) << 64) | next();
        // A 128-bit width is skipped because shifting 1 by 128 bits is undefined.
        if (bits < 128) v &= (static_cast<unsigned __int128>(1) << bits) - 1;
        const NumericValue n(38, 0, true, Magnitude(static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64)));
        // ASSERT stops at the first mismatch instead of reporting thousands of them.
        ASSERT_EQ(n.UnscaledDigits(), ReferenceDigits(v)) << "iteration " << i;
    }
}

// The point goes scale digits from the right, with leading zeros padded as needed. For example, 5
// with scale 3 gives "0.005", and a 39-digit value with scale 39 gets a "0." prefix. Zero never
// takes a minus sign.
TEST(NumericValue, TextFormWithScaleAndSign) {
    struct Case {
        std::uint64_t low;
        std::uint64_t high;
        std::uint8_t scale;
        bool positive;
        const char* text;
    };
    const Case cases[] = {
        {12345, 0, 2, true, "123.45"},
        {12345, 0, 2, false, "-123.45"},
        {12345, 0, 5, true, "0.12345"},
        {5, 0, 3, true, "0.005"},
        {5, 0, 3, false, "-0.005"},
        {100, 0, 2, true, "1.00"},
        {1, 0, 0, false, "-1"},
        {0, 0, 0, false, "0"},
        {0, 0, 2, false, "0.00"},  // no negative zero
        {7, 0, 10, true, "0.0000000007"},
        {kAllOnes, kAllOnes, 0, true, "340282366920938463463374607431768211455"},
        {kAllOnes, kAllOnes, 38, false, "-3.40282366920938463463374607431768211455"},
        {kAllOnes, kAllOnes, 39, true, "0.340282366920938463463374607431768211455"},
    };
    for (const Case& c : cases) {
        // Precision is 18 here, but the expected text keeps all 39 digits, so precision does not
        // trim the output.
        EXPECT_EQ(NumericValue(18, c.scale, c.positive, Magnitude(c.low, c.high)).ToString(), c.text);
    }
    EXPECT_EQ(NumericValue().ToString(), "0");
}

TEST(NumericValue, LargestScaleStillPlacesThePoint) {
    // 255 is the largest uint8 scale, so 254 zeros follow the point and then the 3.
    const std::string text = NumericValue(38, 255, true, Magnitude(3)).ToString();
    EXPECT_EQ(text, "0." + std::string(254, '0') + "3");
}

// ---- guid -------------------------------------------------------------------

TEST(Guid, TextFormFromStoredLayout) {
    struct Case {
        std::array<std::uint8_t, 16> bytes;
        const char* text;
    };
    // In the stored layout, the first 4 bytes print reversed, the next two 2-byte groups each
    // print reversed, and the last 8 print in order. For example, 00 11 22 33 becomes 33221100.
    const Case cases[] = {
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
         "33221100-5544-7766-8899-aabbccddeeff"},
        {{0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
         "12345678-9abc-def0-0102-030405060708"},
        {{}, "00000000-0000-0000-0000-000000000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Guid(c.bytes).ToString(), c.text);
    }
    EXPECT_EQ(Guid().ToString(), "00000000-0000-0000-0000-000000000000");
}

// ---- cells and rows ---------------------------------------------------------

TEST(ColumnValue, DisplayFormOfEachAlternative) {
    struct Case {
        ColumnValue value;
        std::string text;
    };
    // Null prints "None", bools print "True"/"False", and bytes print as "0x" plus lowercase hex.
    // Doubles use six significant digits (1.23457e+08). Strings come back byte for byte, including
    // the embedded NUL kept by the length-7 constructor. DateTimeValue(-1, 300) shows exactly one
    // second.
    const Case cases[] = {
        {ColumnValue(), "None"},
        {ColumnValue(NullValue{}), "None"},
        {ColumnValue(std::int64_t{-42}), "-42"},
        {ColumnValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {ColumnValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {ColumnValue(1.5), "1.5"},
        {ColumnValue(0.1), "0.1"},
        {ColumnValue(123456789.0), "1.23457e+08"},
        {ColumnValue(-1e-20), "-1e-20"},
        {ColumnValue(true), "True"},
        {ColumnValue(false), "False"},
        {ColumnValue(std::string("caf\xC3\xA9\0x", 7)), std::string("caf\xC3\xA9\0x", 7)},
        {ColumnValue(ByteVector{0x00, 0xFF}), "0x00ff"},
        {ColumnValue(ByteVector{0xAB, 0x01, 0x9C}), "0xab019c"},
        {ColumnValue(ByteVector{}), "0x"},
        {ColumnValue(DateTimeValue(-1, 300)), "1899-12-31 00:00:01.000"},
        {ColumnValue(NumericValue(5, 2, false, Magnitude(12345))), "-123.45"},
        {ColumnValue(Guid({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                           0xFF})),
         "33221100-5544-7766-8899-aabbccddeeff"},
    };
    for (const Case& c : cases) {
        // The variant index in the message names the alternative that failed.
        EXPECT_EQ(c.value.ToDisplayString(), c.text) << "alternative " << c.value.Storage().index();
    }
}

TEST(ColumnValue, LargeValueDisplayReadsTheWholeValue) {
    struct Case {
        bool isText;
        bool oneByte;
        std::string text;
    };
    // Two chunks, "A\xE9" and "B\0": as UTF-16LE one unit per chunk.
    const Case cases[] = {
        {true, true, "A\xC3\xA9" "B" + std::string(1, '\0')},
        {true, false, "\xEE\xA5\x81" "B"},  // units 0xE941, 0x0042
        {false, true, "0x41e94200"},
    };
    // For one-byte text, byte 0xE9 comes out as the UTF-8 bytes C3 A9 and the NUL is kept.
    // Two-byte text pairs each chunk into one UTF-16LE unit. Binary shows hex.
    for (const Case& c : cases) {
        // Each case gets a fresh source, so the read counts start at zero.
        auto source = sdf::testing::MakeLobSource({{0x41, 0xE9}, {0x42, 0x00}});
        const ColumnValue value(LazyLob(source, c.isText, c.oneByte));
        EXPECT_EQ(value.ToDisplayString(), c.text);
        // Each chunk is read exactly once while building the whole display value.
        EXPECT_EQ(source->ReadsOf(0), 1u);
        EXPECT_EQ(source->ReadsOf(1), 1u);
    }
}

// Index 0 is the null alternative. Zero, false and empty values are not null.
TEST(ColumnValue, OnlyTheNullAlternativeIsNull) {
    EXPECT_TRUE(ColumnValue().IsNull());
    EXPECT_EQ(ColumnValue().Storage().index(), 0u);
    EXPECT_FALSE(ColumnValue(std::int64_t{0}).IsNull());
    EXPECT_FALSE(ColumnValue(false).IsNull());
    EXPECT_FALSE(ColumnValue(std::string()).IsNull());
    EXPECT_FALSE(ColumnValue(ByteVector{}).IsNull());
}

// Row keeps duplicate names in append order. Find returns the first exact match, or nullptr when
// none matches.
TEST(Row, FindReturnsFirstExactMatch) {
    Row row;
    EXPECT_EQ(row.Find("Id"), nullptr);

    row.Append("Id", ColumnValue(std::int64_t{1}));
    row.Append("Name", ColumnValue(std::string("first")));
    row.Append("Name", ColumnValue(std::string("second")));

    ASSERT_EQ(row.Values().size(), 3u);
    EXPECT_EQ(row.Values()[0].first, "Id");
    EXPECT_EQ(row.Values()[2].first, "Name");
    // Pointer identity with element 1 shows that Find points at the stored cell rather than at a
    // copy.
    EXPECT_EQ(row.Find("Name"), &row.Values()[1].second);
    EXPECT_EQ(row.Find("Name")->ToDisplayString(), "first");
    EXPECT_EQ(row.Find("Id")->ToDisplayString(), "1");
    EXPECT_EQ(row.Find("id"), nullptr);     // case matters
    EXPECT_EQ(row.Find("Name "), nullptr);  // no trimming
}

}  // namespace
