#include "sdf/domain/values.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sdf::domain {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHex(std::string& out, const std::uint8_t* data, std::size_t size) {
    std::size_t start = out.size();
    out.resize(start + 2 * size);
    char* p = &out[start];
    for (std::size_t i = 0; i < size; ++i) {
        *p++ = kHexDigits[data[i] >> 4];
        *p++ = kHexDigits[data[i] & 0x0F];
    }
}

std::string HexForm(const ByteVector& bytes) {
    std::string out;
    out.reserve(2 + 2 * bytes.size());
    out += "0x";
    AppendHex(out, bytes.data(), bytes.size());
    return out;
}

// Days from 0000-03-01 to 1900-01-01 in the proleptic Gregorian calendar.
// Counting from a March 1st puts the leap day at the end of each counted
// year, which is what lets the date be computed without walking months.
constexpr std::int64_t kEpochFromMarchZero = 693901;

// Length of a 400-year Gregorian cycle in days.
constexpr std::int64_t kDaysPer400Years = 146097;

}  // namespace

std::uint32_t DateTimeValue::MillisecondsSinceMidnight() const {
    // A tick is 1/300 s, so ticks*10/3 ms, rounded to the nearest millisecond.
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(ticks_) * 10 + 1) / 3);
}

CalendarDate DateTimeValue::Date() const {
    // Civil date from a day count in closed form: split the count into whole
    // 400-year cycles (every cycle has the same length), then the year within
    // the cycle, then the month from the day of a March-based year. All
    // intermediates are 64-bit, so the full 32-bit day range cannot overflow.
    const std::int64_t z = static_cast<std::int64_t>(days_) + kEpochFromMarchZero;
    const std::int64_t era = (z >= 0 ? z : z - (kDaysPer400Years - 1)) / kDaysPer400Years;
    const std::int64_t dayOfEra = z - era * kDaysPer400Years;                                       // [0, 146096]
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / (kDaysPer400Years - 1)) / 365;  // [0, 399]
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // [0, 365]
    const std::int64_t marchMonth = (5 * dayOfYear + 2) / 153;                                     // [0, 11], 0 = March
    const std::int64_t day = dayOfYear - (153 * marchMonth + 2) / 5 + 1;
    const std::int64_t month = marchMonth < 10 ? marchMonth + 3 : marchMonth - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return CalendarDate{static_cast<std::int32_t>(year), static_cast<std::int32_t>(month),
                        static_cast<std::int32_t>(day)};
}

std::string DateTimeValue::ToString() const {
    const CalendarDate date = Date();
    const std::uint32_t ms = MillisecondsSinceMidnight();
    // The year is padded to four digits; years before year 0 carry a sign in
    // front of the padded digits ("-0005"), and longer years print in full.
    const char* sign = date.year < 0 ? "-" : "";
    const long long yearDigits = std::llabs(static_cast<long long>(date.year));
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%s%04lld-%02d-%02d %02u:%02u:%02u.%03u", sign, yearDigits,
                          date.month, date.day, static_cast<unsigned>((ms / 3600000u) % 24u),
                          static_cast<unsigned>((ms / 60000u) % 60u), static_cast<unsigned>((ms / 1000u) % 60u),
                          static_cast<unsigned>(ms % 1000u));
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string NumericValue::UnscaledDigits() const {
    char digits[kMaxDigits];
    return std::string(digits, UnscaledDigitsInto(digits));
}

std::size_t NumericValue::UnscaledDigitsInto(char* out) const {
    // The magnitude as four 32-bit limbs, most significant first. Each long
    // division by 10^9 yields nine decimal digits, so at most five rounds
    // cover the 39 digits of the largest 128-bit value.
    std::uint32_t limbs[4];
    for (int limb = 0; limb < 4; ++limb) {
        const int base = (3 - limb) * 4;
        limbs[limb] = static_cast<std::uint32_t>(magnitude_[base]) |
                      static_cast<std::uint32_t>(magnitude_[base + 1]) << 8 |
                      static_cast<std::uint32_t>(magnitude_[base + 2]) << 16 |
                      static_cast<std::uint32_t>(magnitude_[base + 3]) << 24;
    }

    if ((limbs[0] | limbs[1]) == 0) {
        // Below 2^64, as nearly every stored value is: one native conversion.
        const std::uint64_t value = static_cast<std::uint64_t>(limbs[2]) << 32 | limbs[3];
        return static_cast<std::size_t>(std::to_chars(out, out + 20, value).ptr - out);
    }

    char digits[48];  // filled from the end
    char* end = digits + sizeof digits;
    char* p = end;
    bool nonZero = (limbs[0] | limbs[1] | limbs[2] | limbs[3]) != 0;
    while (nonZero) {
        std::uint64_t remainder = 0;
        nonZero = false;
        for (std::uint32_t& limb : limbs) {
            const std::uint64_t current = (remainder << 32) | limb;
            limb = static_cast<std::uint32_t>(current / 1000000000u);
            remainder = current % 1000000000u;
            nonZero = nonZero || limb != 0;
        }
        // Nine digits per round; the last round's leading zeros are dropped.
        for (int i = 0; i < 9 && (nonZero || remainder != 0); ++i) {
            *--p = static_cast<char>('0' + remainder % 10);
            remainder /= 10;
        }
    }
    if (p == end) {
        out[0] = '0';
        return 1;
    }
    std::memcpy(out, p, static_cast<std::size_t>(end - p));
    return static_cast<std::size_t>(end - p);
}

std::string NumericValue::ToString() const {
    std::string s = UnscaledDigits();
    const bool isZero = s == "0";
    if (scale_ > 0) {
        const std::size_t scale = scale_;
        if (scale >= s.size()) s.insert(0, scale - s.size() + 1, '0');
        s.insert(s.size() - scale, 1, '.');
    }
    if (!positive_ && !isZero) s.insert(0, 1, '-');
    return s;
}

std::string Guid::ToString() const {
    // Stored layout: a 32-bit and two 16-bit groups, each least significant
    // byte first, then eight bytes in order. The text writes every group most
    // significant digit first.
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string out(36, '-');
    std::size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;  // skip a dash
        const std::uint8_t b = bytes_[kOrder[i]];
        out[pos++] = kHexDigits[b >> 4];
        out[pos++] = kHexDigits[b & 0x0F];
    }
    return out;
}

std::string ColumnValue::ToDisplayString() const {
    struct Visitor {
        std::string operator()(const NullValue&) const { return "None"; }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(std::uint64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const {
            char buffer[64];
            int n = std::snprintf(buffer, sizeof buffer, "%g", v);
            return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        std::string operator()(bool v) const { return v ? "True" : "False"; }
        std::string operator()(const std::string& v) const { return v; }
        std::string operator()(const ByteVector& v) const { return HexForm(v); }
        std::string operator()(const DateTimeValue& v) const { return v.ToString(); }
        std::string operator()(const NumericValue& v) const { return v.ToString(); }
        std::string operator()(const Guid& v) const { return v.ToString(); }
        std::string operator()(const LazyLob& v) const { return v.IsText() ? v.ReadText() : HexForm(v.ReadBytes()); }
    };
    return std::visit(Visitor{}, storage_);
}

const ColumnValue* Row::Find(const std::string& name) const {
    for (const Pair& pair : values_) {
        if (pair.first == name) return &pair.second;
    }
    return nullptr;
}

}  // namespace sdf::domain
