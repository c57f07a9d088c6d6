/*
 * Reads the children of an Arrow C data struct array into BatchColumn records and writes the text
 * of single values straight from their buffers. ReadBatchColumns checks the parent, then Plan
 * checks each child: ParseFormat gives the kind from the format string, the buffer count and
 * length are checked, and the buffer pointers and the first slot are recorded without copying
 * anything. WriteValueText chooses a writer by kind. Each writer fills the caller's room of
 * kMaxValueText characters, while binary and string values are reached through Bytes. TextSink
 * gathers the output in a string that grows in large steps.
 */
#include "sdf/application/batch_columns.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "sdf/infrastructure/civil_date.hpp"
#include "sdf/infrastructure/float_text.hpp"

namespace sdf::application {

namespace {

using infrastructure::SingleAsDouble;
using infrastructure::WritePythonFloatRepr;

// True only when the whole text is a decimal int that fits; "" and "12a" fail. A leading '-'
// parses, so callers check the sign themselves.
bool ParseInt(std::string_view text, int& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The kind of a column from its format string; false for a type written elsewhere.
bool ParseFormat(std::string_view format, BatchColumn& c) {
    // One letter per primitive type of the C data interface; any other letter is a type not read.
    if (format.size() == 1) {
        switch (format[0]) {
            case 'n': c.kind = BatchKind::Null; return true;
            case 'b': c.kind = BatchKind::Bool; return true;
            case 'c': c.kind = BatchKind::Int8; return true;
            case 'C': c.kind = BatchKind::UInt8; return true;
            case 's': c.kind = BatchKind::Int16; return true;
            case 'S': c.kind = BatchKind::UInt16; return true;
            case 'i': c.kind = BatchKind::Int32; return true;
            case 'I': c.kind = BatchKind::UInt32; return true;
            case 'l': c.kind = BatchKind::Int64; return true;
            case 'L': c.kind = BatchKind::UInt64; return true;
            case 'f': c.kind = BatchKind::Float32; return true;
            case 'g': c.kind = BatchKind::Float64; return true;
            case 'z': c.kind = BatchKind::Binary; return true;
            case 'Z': c.kind = BatchKind::LargeBinary; return true;
            case 'u': c.kind = BatchKind::Utf8; return true;
            case 'U': c.kind = BatchKind::LargeUtf8; return true;
            default: return false;
        }
    }
    // The precision is skipped and only the scale is kept. For example, "d:38,10,128" leaves
    // "10,128", the width "128" is accepted and cut off, and scale is 10. A 256-bit width is
    // rejected.
    if (format.substr(0, 2) == "d:") {
        // "d:precision,scale" or "d:precision,scale,bitwidth"
        std::string_view rest = format.substr(2);
        const std::size_t comma = rest.find(',');
        if (comma == std::string_view::npos) return false;
        rest = rest.substr(comma + 1);
        const std::size_t width = rest.find(',');
        if (width != std::string_view::npos) {
            if (rest.substr(width + 1) != "128") return false;
            rest = rest.substr(0, width);
        }
        // Up to 38 places (decimal128's widest), so that the text fits kMaxValueText.
        if (!ParseInt(rest, c.scale) || c.scale < 0 || c.scale > 38) return false;
        c.kind = BatchKind::Decimal;
        return true;
    }
    // A zone-free timestamp format is exactly four characters, such as "tsm:". A format with a
    // time zone after ':' is longer, fails here and is not read.
    if (format.size() == 4 && format.substr(0, 2) == "ts" && format[3] == ':') {  // no time zone
        switch (format[2]) {
            case 's': c.unitsPerSecond = 1; break;
            case 'm': c.unitsPerSecond = 1000; break;
            case 'u': c.unitsPerSecond = 1000000; break;
            case 'n': c.unitsPerSecond = 1000000000; break;
            default: return false;
        }
        c.kind = BatchKind::Timestamp;
        return true;
    }
    // Every 16-byte fixed-size binary is read as a UUID, whatever its metadata. Any other positive
    // width is read as plain fixed binary.
    if (format.substr(0, 2) == "w:") {
        if (!ParseInt(format.substr(2), c.width) || c.width <= 0) return false;
        c.kind = c.width == 16 ? BatchKind::Uuid : BatchKind::FixedBinary;
        return true;
    }
    return false;
}

// The null type has no buffers. Offset-based kinds have validity, offsets and data. Every other
// kind has validity and values.
std::int64_t BuffersOf(BatchKind kind) {
    switch (kind) {
        case BatchKind::Null: return 0;
        case BatchKind::Binary: case BatchKind::LargeBinary: case BatchKind::Utf8: case BatchKind::LargeUtf8: return 3;
        default: return 2;
    }
}

// Dictionaries and child arrays are rejected. `first` joins the child's own offset with the
// parent's: with a child offset of 3 and a parent offset of 5, batch row 0 is slot 8. A missing
// bitmap is allowed only when null_count is exactly 0, so an unknown count of -1 also fails.
bool Plan(const ArrowSchema& schema, const ArrowArray& array, std::int64_t rowOffset, std::int64_t rows,
          BatchColumn& c) {
    if (schema.format == nullptr || schema.dictionary != nullptr || array.dictionary != nullptr) return false;
    if (!ParseFormat(schema.format, c)) return false;
    if (array.n_children != 0 || array.n_buffers != BuffersOf(c.kind)) return false;
    // The child must reach past the parent's window. A parent with offset 5 and length 10 needs a
    // child length of at least 15.
    if (array.offset < 0 || array.length < rowOffset + rows) return false;
    c.first = array.offset + rowOffset;
    if (c.kind == BatchKind::Null) return true;
    c.validity = static_cast<const std::uint8_t*>(array.buffers[0]);
    if (c.validity == nullptr && array.null_count != 0) return false;
    c.values = static_cast<const std::uint8_t*>(array.buffers[1]);
    if (c.values == nullptr && rows != 0) return false;
    if (array.n_buffers == 3) {
        c.data = static_cast<const std::uint8_t*>(array.buffers[2]);
    }
    return true;
}

// ---- text of one value ----------------------------------------------------------
//
// Each writes at `out`, which has room for kMaxValueText characters, and
// returns the end of what it wrote.

constexpr char kHex[] = "0123456789abcdef";

// Hyphens go before bytes 4, 6, 8 and 10, which gives 36 characters in the 8-4-4-4-12 grouping.
char* WriteUuid(char* out, const std::uint8_t* bytes) {
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = kHex[bytes[i] >> 4];
        *out++ = kHex[bytes[i] & 15];
    }
    return out;
}

// 24 characters cover the longest 64-bit integer, which is 20 characters with its sign.
template <typename T>
char* WriteInteger(char* out, T value) {
    return std::to_chars(out, out + 24, value).ptr;
}

// Reads 16 bytes as low then high words of a two's complement value and places the point `scale`
// digits from the right. For -12345 at scale 2 the digits are "12345" and whole is 3, giving
// "-123.45". For 5 at scale 4, n=1 <= 4 gives "0.0005".
char* WriteDecimal(char* out, const std::uint8_t* bytes, int scale) {
    std::uint64_t low;
    std::uint64_t high;
    std::memcpy(&low, bytes, 8);
    std::memcpy(&high, bytes + 8, 8);
    unsigned __int128 magnitude = (static_cast<unsigned __int128>(high) << 64) | low;
    if ((high >> 63) != 0) {
        *out++ = '-';
        magnitude = ~magnitude + 1;  // two's complement; the most negative value stays its own magnitude
    }
    // The digits, 19 at a time: a magnitude below 2^128 has at most 39.
    char digits[80];
    char* end = digits;
    if ((magnitude >> 64) == 0) {
        end = std::to_chars(digits, digits + 24, static_cast<std::uint64_t>(magnitude)).ptr;
    } else {
        constexpr std::uint64_t kTen19 = 10000000000000000000ull;
        const auto upper = static_cast<std::uint64_t>(magnitude / kTen19);  // below 2^64: magnitude <= 2^127
        const auto lower = static_cast<std::uint64_t>(magnitude % kTen19);
        end = std::to_chars(digits, digits + 24, upper).ptr;
        char* tail = std::to_chars(end, end + 24, lower).ptr;
        const std::size_t written = static_cast<std::size_t>(tail - end);
        // Pads the lower part to exactly 19 digits. A lower part of 42 is written as "42", shifted
        // right, and preceded by 17 zeros.
        std::memmove(end + (19 - written), end, written);
        std::memset(end, '0', 19 - written);
        end += 19;
    }
    const auto n = static_cast<int>(end - digits);
    if (n <= scale) {  // 0.00ddd
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', static_cast<std::size_t>(scale - n));
        out += scale - n;
        std::memcpy(out, digits, static_cast<std::size_t>(n));
        return out + n;
    }
    const int whole = n - scale;
    std::memcpy(out, digits, static_cast<std::size_t>(whole));
    out += whole;
    if (scale != 0) {
        *out++ = '.';
        std::memcpy(out, digits + whole, static_cast<std::size_t>(scale));
        out += scale;
    }
    return out;
}

// Fills exactly `digits` characters from the right, so year 5 becomes "0005". Higher digits are
// dropped, and v must not be negative.
char* WritePadded(char* out, std::int64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return out + digits;
}

// Null for a time outside the years 1000 to 9999.
char* WriteTimestamp(char* out, std::int64_t value, std::int64_t unitsPerSecond) {
    // Floor division by remainders, which cannot overflow at either end of the range.
    std::int64_t seconds = value / unitsPerSecond;
    std::int64_t fraction = value % unitsPerSecond;
    // C++ division truncates toward zero, so the value is moved down one second. For -1 ms this
    // gives seconds -1 and fraction 999, which is 1969-12-31T23:59:59.999.
    if (fraction < 0) {
        fraction += unitsPerSecond;
        --seconds;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    // Same correction for days, so secondOfDay stays in 0..86399.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    const infrastructure::CivilDate date = infrastructure::CivilFromDays(days);
    // Keeps the year to the four digits WritePadded writes.
    if (date.year < 1000 || date.year > 9999) return nullptr;
    out = WritePadded(out, date.year, 4);
    *out++ = '-';
    out = WritePadded(out, date.month, 2);
    *out++ = '-';
    out = WritePadded(out, date.day, 2);
    *out++ = 'T';
    out = WritePadded(out, secondOfDay / 3600, 2);
    *out++ = ':';
    out = WritePadded(out, secondOfDay / 60 % 60, 2);
    *out++ = ':';
    out = WritePadded(out, secondOfDay % 60, 2);
    if (fraction == 0) return out;
    // Milliseconds, microseconds or nanoseconds: the fewest digits that hold the fraction.
    int digits = unitsPerSecond == 1000 ? 3 : unitsPerSecond == 1000000 ? 6 : 9;
    // Drops whole groups of trailing zeros. A nanosecond fraction of 500000000 becomes 500000,
    // then 500, and is written as ".500".
    while (digits > 3 && fraction % 1000 == 0) {
        fraction /= 1000;
        digits -= 3;
    }
    *out++ = '.';
    return WritePadded(out, fraction, digits);
}

bool IsVariable(BatchKind kind) {
    return kind == BatchKind::Binary || kind == BatchKind::LargeBinary || kind == BatchKind::Utf8 ||
           kind == BatchKind::LargeUtf8;
}

// Offsets index the data buffer absolutely, so only the offsets are shifted by `first`. With
// offsets [0,3,7], row 1 spans data bytes 3 to 7.
template <typename Offset>
std::string_view Span(const BatchColumn& c, std::int64_t row) {
    const Offset start = c.Value<Offset>(row);
    const Offset end = c.Value<Offset>(row + 1);
    return {reinterpret_cast<const char*>(c.data) + start, static_cast<std::size_t>(end - start)};
}

}  // namespace

// A fixed-size value sits at (first + row) * width in the values buffer. Kinds that have no bytes
// return an empty view.
std::string_view BatchColumn::Bytes(std::int64_t row) const {
    switch (kind) {
        case BatchKind::Binary: case BatchKind::Utf8: return Span<std::int32_t>(*this, row);
        case BatchKind::LargeBinary: case BatchKind::LargeUtf8: return Span<std::int64_t>(*this, row);
        case BatchKind::FixedBinary: case BatchKind::Uuid:
            return {reinterpret_cast<const char*>(values) +
                        static_cast<std::size_t>(first + row) * static_cast<std::size_t>(width),
                    static_cast<std::size_t>(width)};
        default: return {};
    }
}

// Null, fixed binary and the variable kinds have no text here. Their values come through Bytes, or
// are all NULL.
bool BatchColumn::HasValueText() const {
    return kind != BatchKind::Null && kind != BatchKind::FixedBinary && !IsVariable(kind);
}

bool ReadBatchColumns(const ArrowSchema& schema, const ArrowArray& batch, std::vector<BatchColumn>& columns) {
    if (schema.format == nullptr || std::string_view(schema.format) != "+s") return false;
    if (schema.n_children != batch.n_children || batch.null_count != 0 || batch.offset < 0 || batch.length < 0) {
        return false;
    }
    // One column per child. When the function returns false, `columns` may be partly filled.
    columns.assign(static_cast<std::size_t>(batch.n_children), BatchColumn{});
    for (std::size_t j = 0; j < columns.size(); ++j) {
        if (schema.children[j] == nullptr || batch.children[j] == nullptr) return false;
        if (!Plan(*schema.children[j], *batch.children[j], batch.offset, batch.length, columns[j])) return false;
        // Variable-width values need their data.
        if (batch.length != 0 && IsVariable(columns[j].kind) && columns[j].data == nullptr) return false;
    }
    return true;
}

char* WriteHex(char* out, const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        *out++ = kHex[bytes[i] >> 4];
        *out++ = kHex[bytes[i] & 15];
    }
    return out;
}

char* WriteValueText(const BatchColumn& c, std::int64_t row, char* out) {
    const std::size_t at = static_cast<std::size_t>(c.first + row);
    switch (c.kind) {
        case BatchKind::Bool:
            // Bits are least-significant first, so slot 10 is bit 2 of byte 1.
            return (c.values[at >> 3] >> (at & 7) & 1) != 0 ? std::copy_n("true", 4, out) : std::copy_n("false", 5, out);
        case BatchKind::Int8: return WriteInteger(out, static_cast<int>(c.Value<std::int8_t>(row)));
        case BatchKind::UInt8: return WriteInteger(out, static_cast<unsigned>(c.Value<std::uint8_t>(row)));
        case BatchKind::Int16: return WriteInteger(out, c.Value<std::int16_t>(row));
        case BatchKind::UInt16: return WriteInteger(out, c.Value<std::uint16_t>(row));
        case BatchKind::Int32: return WriteInteger(out, c.Value<std::int32_t>(row));
        case BatchKind::UInt32: return WriteInteger(out, c.Value<std::uint32_t>(row));
        case BatchKind::Int64: return WriteInteger(out, c.Value<std::int64_t>(row));
        case BatchKind::UInt64: return WriteInteger(out, c.Value<std::uint64_t>(row));
        // SingleAsDouble is used instead of a plain widening, so 0.1f does not print as
        // 0.10000000149011612.
        case BatchKind::Float32: return WritePythonFloatRepr(out, SingleAsDouble(c.Value<float>(row)));
        case BatchKind::Float64: return WritePythonFloatRepr(out, c.Value<double>(row));
        case BatchKind::Decimal: return WriteDecimal(out, c.values + at * 16, c.scale);
        case BatchKind::Timestamp: return WriteTimestamp(out, c.Value<std::int64_t>(row), c.unitsPerSecond);
        case BatchKind::Uuid: return WriteUuid(out, c.values + at * 16);
        // Null here looks the same as an out-of-range timestamp, so callers first check
        // HasValueText.
        default: return nullptr;  // not a value with a text of its own
    }
}

bool WriteNonFinite(TextSink& sink, const BatchColumn& c, std::int64_t row, const NonFiniteNames& names) {
    // Widening keeps NaN and the signs of infinities.
    const double value = c.kind == BatchKind::Float32 ? static_cast<double>(c.Value<float>(row)) : c.Value<double>(row);
    if (std::isnan(value)) {
        sink.Put(names.nan);
    } else if (std::isinf(value)) {
        sink.Put(value > 0 ? names.plusInfinity : names.minusInfinity);
    } else {
        return false;
    }
    return true;
}

// At least doubles the string, and always adds room for n plus 64 KiB. On an empty string,
// Room(10) grows it to 65546 characters. The zero fill beyond used_ is cut off by Finish.
void TextSink::Grow(std::size_t n) { out_.resize(std::max(out_.size() * 2, used_ + n + 65536)); }

}  // namespace sdf::application
