/*
 * Turns one cell of an Arrow column from the columnar scan into the value SQLite would store for
 * it, or reports that there is none. CellToSqlite checks the validity bitmap, then works by the
 * column's kind. Fixed-width numbers become integers or reals through StoredReal. Decimals go
 * through ExactNumber, which may render them as text and compare digit strings with ParseDecimal.
 * Timestamps and UUIDs are written as text into the plan's scratch, and strings and blobs borrow
 * their bytes from the array's buffers. StoredAsConverted judges a whole column ahead of time,
 * from its kind and its affinity alone.
 */
#include "sdf/application/sqlite_cell_values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "sdf/infrastructure/civil_date.hpp"
#include "sdf/infrastructure/float_text.hpp"

namespace sdf::application {

using infrastructure::SingleAsDouble;
using infrastructure::SqliteAffinity;
using infrastructure::SqliteValue;

namespace {

using Int128 = __int128;
using UInt128 = unsigned __int128;

}  // namespace

// Numbers count as converted unless the column is TEXT, where SQLite would store them as text.
// Strings count only for TEXT or BLOB, since a numeric affinity could read their text as a number.
bool StoredAsConverted(ArrowKind kind, SqliteAffinity affinity) {
    switch (kind) {
        case ArrowKind::Bool:
        case ArrowKind::UInt8:
        case ArrowKind::Int16:
        case ArrowKind::Int32:
        case ArrowKind::Int64:
        case ArrowKind::Float32:
        case ArrowKind::Float64:
        case ArrowKind::Decimal128: return affinity != SqliteAffinity::Text;
        case ArrowKind::TimestampMs:
        case ArrowKind::Uuid:  // their texts never read as numbers
        case ArrowKind::Binary:
        case ArrowKind::LargeBinary: return true;
        case ArrowKind::String:
        case ArrowKind::LargeString: return affinity == SqliteAffinity::Text || affinity == SqliteAffinity::Blob;
    }
    // Reached only for a kind outside the listed enumerators.
    return false;
}

namespace {

SqliteValue IntegerValue(std::int64_t integer) {
    SqliteValue v;
    v.type = SqliteValue::Type::Integer;
    v.integer = integer;
    return v;
}

// A double stored into a column: an INTEGER, NUMERIC or REAL column keeps a
// whole value within 64 bits as an integer (the conversion SQLite makes).
SqliteValue StoredReal(double value, SqliteAffinity affinity) {
    SqliteValue v;
    // The cast to int64 is defined only for values inside (-2^63, 2^63), so the range is tested
    // first; a BLOB or TEXT column keeps the double as it is.
    if (affinity != SqliteAffinity::Blob && affinity != SqliteAffinity::Text && std::isfinite(value) &&
        value > -9223372036854775808.0 && value < 9223372036854775808.0) {
        const auto whole = static_cast<std::int64_t>(value);
        // The double must come back from the integer unchanged: 3.0 gives integer 3, while 3.5
        // stays a real.
        if (static_cast<double>(whole) == value && whole != std::numeric_limits<std::int64_t>::min() &&
            whole != std::numeric_limits<std::int64_t>::max()) {
            return IntegerValue(whole);
        }
    }
    v.type = SqliteValue::Type::Real;
    v.real = value;
    return v;
}

// A decimal number in text (digits, an optional point, an optional
// exponent) as sign, significant digits and the power of ten after them.
struct DecimalDigits {
    bool negative = false;
    std::string digits;  // no leading or trailing zero; empty for zero
    long exponent = 0;   // value = digits * 10^exponent
    bool operator==(const DecimalDigits& o) const {
        // Zero equals zero whatever its sign or exponent, so "-0" and "0.000" compare equal.
        return digits == o.digits && (digits.empty() || (negative == o.negative && exponent == o.exponent));
    }
};

// Trace "012.3400e1": digits "0123400" with 4 after the point, exponent 1 - 4 = -3; dropping the
// leading zero gives "123400", and its two trailing zeros raise the exponent to -1, so the result
// is 1234 x 10^-1 = 123.4.
DecimalDigits ParseDecimal(std::string_view text) {
    DecimalDigits out;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) out.negative = text[i++] == '-';
    long fraction = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            point = true;
        } else if (c >= '0' && c <= '9') {
            out.digits.push_back(c);
            if (point) ++fraction;
        } else {
            // Stops at the first character that is not a digit or point, which is where an
            // exponent may start.
            break;
        }
    }
    // The exponent, read within the view (the text has no terminating zero).
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) exponent = exponent * 10 + (text[i] - '0');
        if (negative) exponent = -exponent;
    }
    // Each digit after the point lowers the power of ten by one.
    out.exponent = exponent - fraction;
    const std::size_t first = out.digits.find_first_not_of('0');
    if (first == std::string::npos) {
        out.digits.clear();
        out.exponent = 0;
        return out;
    }
    out.digits.erase(0, first);
    const std::size_t last = out.digits.find_last_not_of('0');
    // Trailing zeros move into the exponent so that equal values share one digit string.
    out.exponent += static_cast<long>(out.digits.size() - 1 - last);
    out.digits.erase(last + 1);
    return out;
}

// The plain text of an unscaled decimal: "-123.4500".
std::size_t DecimalText(Int128 value, unsigned scale, char* out) {
    char digits[48];
    std::size_t n = 0;
    // Negating in unsigned arithmetic keeps the most negative value from overflowing.
    UInt128 magnitude = value < 0 ? -static_cast<UInt128>(value) : static_cast<UInt128>(value);
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    while (n <= scale) digits[n++] = '0';
    std::size_t at = 0;
    if (value < 0) out[at++] = '-';
    for (std::size_t i = n; i > 0; --i) {
        out[at++] = digits[i - 1];
        // The point goes after the digit whose index equals scale, so the last `scale` digits
        // follow it: -1234500 at scale 4 gives "-123.4500".
        if (i - 1 == scale && scale != 0) out[at++] = '.';
    }
    return at;
}

// SQLite's value for an exact decimal: an integer when whole and within 64
// bits, else the double that reads back as the same decimal. False when
// there is none (more digits than a double holds).
bool ExactNumber(Int128 value, unsigned scale, SqliteAffinity affinity, SqliteValue& out) {
    Int128 power = 1;
    // power is 10^scale.
    for (unsigned i = 0; i < scale; ++i) power *= 10;
    // A whole value within 64 bits is stored as an integer: 12300 at scale 2 gives 123.
    if (value % power == 0) {
        const Int128 whole = value / power;
        if (whole >= std::numeric_limits<std::int64_t>::min() && whole <= std::numeric_limits<std::int64_t>::max()) {
            out = IntegerValue(static_cast<std::int64_t>(whole));
            return true;
        }
    }
    // At most 15 significant digits: the double nearest the decimal (one
    // correctly rounded division of two exact doubles) reads back as it.
    constexpr Int128 kFifteenDigits = 1000000000000000;
    // A magnitude below 10^15 is exact as a double, as is every power of ten up to 1e22, so a
    // single division rounds correctly: 12345 at scale 2 gives 12345.0 / 100 = 123.45.
    if (value < kFifteenDigits && value > -kFifteenDigits && scale <= 22) {
        static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        out = StoredReal(static_cast<double>(static_cast<std::int64_t>(value)) / kPowers[scale], affinity);
        return true;
    }
    // Otherwise the decimal text is read as the nearest double, which is printed back in its
    // shortest form. The double is accepted only when both texts name the same decimal, so a value
    // with more digits than a double holds returns false.
    char text[SqliteColumnPlan::kScratch];
    const std::size_t n = DecimalText(value, scale, text);
    double d = 0;
    if (std::from_chars(text, text + n, d).ec != std::errc()) return false;
    char shortest[32];
    const auto written = std::to_chars(shortest, shortest + sizeof shortest, d);
    if (written.ec != std::errc()) return false;
    if (!(ParseDecimal(std::string_view(text, n)) ==
          ParseDecimal(std::string_view(shortest, static_cast<std::size_t>(written.ptr - shortest))))) {
        return false;
    }
    out = StoredReal(d, affinity);
    return true;
}

// "YYYY-MM-DD HH:MM:SS", then ".fff" when the milliseconds are not zero.
std::size_t DateTimeText(std::int64_t milliseconds, char* out) {
    constexpr std::int64_t kDay = 86400000;
    // Floor division keeps the time of day non-negative: -1 ms gives days -1 and rest 86399999,
    // that is 23:59:59.999 on the day before day zero.
    std::int64_t days = milliseconds / kDay;
    std::int64_t rest = milliseconds % kDay;
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    const infrastructure::CivilDate date = infrastructure::CivilFromDays(days);
    const auto ms = static_cast<unsigned>(rest % 1000);
    const auto seconds = static_cast<unsigned>(rest / 1000);
    // Writes `value` as exactly `digits` zero-padded decimal digits, filling from the right.
    auto put = [&out](std::size_t at, unsigned value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    // Years 1 to 9999: the scan gives no other.
    put(0, static_cast<unsigned>(date.year), 4);
    out[4] = '-';
    put(5, static_cast<unsigned>(date.month), 2);
    out[7] = '-';
    put(8, static_cast<unsigned>(date.day), 2);
    out[10] = ' ';
    put(11, seconds / 3600, 2);
    out[13] = ':';
    put(14, seconds / 60 % 60, 2);
    out[16] = ':';
    put(17, seconds % 60, 2);
    // 19 characters without milliseconds, 23 with them.
    if (ms == 0) return 19;
    out[19] = '.';
    put(20, ms, 3);
    return 23;
}

// The 16 bytes in their stored order as lower-case hex, with a hyphen before bytes 4, 6, 8 and 10:
// 8-4-4-4-12, 36 characters.
std::size_t UuidText(const std::uint8_t* bytes, char* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = kHex[bytes[i] >> 4];
        out[at++] = kHex[bytes[i] & 15];
    }
    return at;
}

// The Arrow validity bitmap holds one bit per element, least significant bit first, counted from
// the array's offset. Without a bitmap, every element is valid.
bool IsValid(const ArrowArray& a, std::int64_t row) {
    const auto* bits = static_cast<const std::uint8_t*>(a.buffers[0]);
    if (bits == nullptr) return true;
    const std::int64_t i = a.offset + row;
    return (bits[i / 8] >> (i % 8)) & 1;
}

// memcpy reads the value without assuming the buffer address is aligned for T.
template <typename T>
T Fixed(const ArrowArray& a, std::int64_t row) {
    T v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(a.buffers[1]) + (a.offset + row) * static_cast<std::int64_t>(sizeof(T)),
                sizeof(T));
    return v;
}

// Bytes of a row run from offsets[row] to offsets[row + 1] in the data buffer; they are borrowed,
// not copied.
template <typename Offset>
void Variable(const ArrowArray& a, std::int64_t row, SqliteValue& v) {
    const Offset start = Fixed<Offset>(a, row);
    const Offset end = Fixed<Offset>(a, row + 1);
    v.bytes = static_cast<const std::uint8_t*>(a.buffers[2]) + start;
    v.size = static_cast<std::size_t>(end - start);
}

}  // namespace

bool CellToSqlite(SqliteColumnPlan& plan, const ArrowArray& a, std::int64_t row, SqliteValue& v) {
    // A null cell returns true with `v` left default-constructed.
    v = SqliteValue{};
    if (!IsValid(a, row)) return true;
    switch (plan.type.kind) {
        case ArrowKind::Bool: {
            const std::int64_t i = a.offset + row;
            // Booleans are bit-packed in buffers[1], in the same bit order as the validity bitmap.
            v = IntegerValue((static_cast<const std::uint8_t*>(a.buffers[1])[i / 8] >> (i % 8)) & 1);
            return true;
        }
        case ArrowKind::UInt8: v = IntegerValue(Fixed<std::uint8_t>(a, row)); return true;
        case ArrowKind::Int16: v = IntegerValue(Fixed<std::int16_t>(a, row)); return true;
        case ArrowKind::Int32: v = IntegerValue(Fixed<std::int32_t>(a, row)); return true;
        case ArrowKind::Int64: v = IntegerValue(Fixed<std::int64_t>(a, row)); return true;
        case ArrowKind::Float32:
        case ArrowKind::Float64: {
            const double d = plan.type.kind == ArrowKind::Float32 ? SingleAsDouble(Fixed<float>(a, row))
                                                                 : Fixed<double>(a, row);
            // The NaN case makes the caller fall back to SQL.
            if (std::isnan(d)) return false;  // SQL binds it as the text "NaN"
            v = StoredReal(d, plan.affinity);
            return true;
        }
        case ArrowKind::Decimal128: {
            // A decimal128 is two 64-bit words, low word first, joined here into one signed
            // 128-bit value.
            const auto low = Fixed<std::array<std::uint64_t, 2>>(a, row);
            const Int128 value = static_cast<Int128>((static_cast<UInt128>(low[1]) << 64) | low[0]);
            return ExactNumber(value, plan.type.scale, plan.affinity, v);
        }
        case ArrowKind::TimestampMs: {
            // 0001-01-01 to 9999-12-31, the years a datetime can hold.
            constexpr std::int64_t kFirst = -62135596800000;
            constexpr std::int64_t kEnd = 253402300800000;
            const auto ms = Fixed<std::int64_t>(a, row);
            // Outside these bounds the date text could not be formed, so the cell falls back to
            // SQL.
            if (ms < kFirst || ms >= kEnd) return false;
            v.type = SqliteValue::Type::Text;
            // The text lives in plan.scratch and is overwritten by the next call with this plan.
            v.size = DateTimeText(ms, plan.scratch);
            v.bytes = reinterpret_cast<const std::uint8_t*>(plan.scratch);
            return true;
        }
        case ArrowKind::Uuid:
            v.type = SqliteValue::Type::Text;
            v.size = UuidText(static_cast<const std::uint8_t*>(a.buffers[1]) + (a.offset + row) * 16, plan.scratch);
            v.bytes = reinterpret_cast<const std::uint8_t*>(plan.scratch);
            return true;
        case ArrowKind::String:
            v.type = SqliteValue::Type::Text;
            Variable<std::int32_t>(a, row, v);
            return true;
        case ArrowKind::LargeString:
            v.type = SqliteValue::Type::Text;
            Variable<std::int64_t>(a, row, v);
            return true;
        case ArrowKind::Binary:
            v.type = SqliteValue::Type::Blob;
            Variable<std::int32_t>(a, row, v);
            return true;
        case ArrowKind::LargeBinary:
            v.type = SqliteValue::Type::Blob;
            Variable<std::int64_t>(a, row, v);
            return true;
    }
    return false;
}

}  // namespace sdf::application
