#include "sdf/application/csv_batch_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "sdf/infrastructure/float_text.hpp"

namespace sdf::application {

namespace {

using infrastructure::WritePythonFloatRepr;
using infrastructure::SingleAsDouble;

enum class Kind : std::uint8_t {
    Null, Bool, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64,
    Decimal, Timestamp, Uuid, FixedHex, Binary, LargeBinary, Utf8, LargeUtf8,
};

// One column of the batch, read from its child array: `first` is the index
// in the child's buffers of the batch's first row.
struct Column {
    Kind kind = Kind::Null;
    std::int64_t first = 0;
    const std::uint8_t* validity = nullptr;
    const std::uint8_t* values = nullptr;  // fixed-width values, bits or offsets
    const std::uint8_t* data = nullptr;    // bytes of variable-width values
    int scale = 0;                         // decimal
    std::int64_t unitsPerSecond = 1;       // timestamp
    int width = 0;                         // fixed-size binary
    bool text = false;                     // a string column: quoted on special characters

    bool IsValid(std::int64_t row) const {
        const std::int64_t i = first + row;
        return validity == nullptr || (validity[i >> 3] >> (i & 7) & 1) != 0;
    }
    template <typename T>
    T Value(std::int64_t row) const {
        T v;
        std::memcpy(&v, values + static_cast<std::size_t>(first + row) * sizeof(T), sizeof(T));
        return v;
    }
};

bool ParseInt(std::string_view text, int& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The kind of a column from its format string; false for a type written elsewhere.
bool ParseFormat(std::string_view format, Column& c) {
    if (format.size() == 1) {
        switch (format[0]) {
            case 'n': c.kind = Kind::Null; return true;
            case 'b': c.kind = Kind::Bool; return true;
            case 'c': c.kind = Kind::Int8; return true;
            case 'C': c.kind = Kind::UInt8; return true;
            case 's': c.kind = Kind::Int16; return true;
            case 'S': c.kind = Kind::UInt16; return true;
            case 'i': c.kind = Kind::Int32; return true;
            case 'I': c.kind = Kind::UInt32; return true;
            case 'l': c.kind = Kind::Int64; return true;
            case 'L': c.kind = Kind::UInt64; return true;
            case 'f': c.kind = Kind::Float32; return true;
            case 'g': c.kind = Kind::Float64; return true;
            case 'z': c.kind = Kind::Binary; return true;
            case 'Z': c.kind = Kind::LargeBinary; return true;
            case 'u': c.kind = Kind::Utf8; c.text = true; return true;
            case 'U': c.kind = Kind::LargeUtf8; c.text = true; return true;
            default: return false;
        }
    }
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
        c.kind = Kind::Decimal;
        return true;
    }
    if (format.size() == 4 && format.substr(0, 2) == "ts" && format[3] == ':') {  // no time zone
        switch (format[2]) {
            case 's': c.unitsPerSecond = 1; break;
            case 'm': c.unitsPerSecond = 1000; break;
            case 'u': c.unitsPerSecond = 1000000; break;
            case 'n': c.unitsPerSecond = 1000000000; break;
            default: return false;
        }
        c.kind = Kind::Timestamp;
        return true;
    }
    if (format.substr(0, 2) == "w:") {
        if (!ParseInt(format.substr(2), c.width) || c.width <= 0) return false;
        c.kind = c.width == 16 ? Kind::Uuid : Kind::FixedHex;
        return true;
    }
    return false;
}

std::int64_t BuffersOf(Kind kind) {
    switch (kind) {
        case Kind::Null: return 0;
        case Kind::Binary: case Kind::LargeBinary: case Kind::Utf8: case Kind::LargeUtf8: return 3;
        default: return 2;
    }
}

bool Plan(const ArrowSchema& schema, const ArrowArray& array, std::int64_t rowOffset, std::int64_t rows,
          Column& c) {
    if (schema.format == nullptr || schema.dictionary != nullptr || array.dictionary != nullptr) return false;
    if (!ParseFormat(schema.format, c)) return false;
    if (array.n_children != 0 || array.n_buffers != BuffersOf(c.kind)) return false;
    if (array.offset < 0 || array.length < rowOffset + rows) return false;
    c.first = array.offset + rowOffset;
    if (c.kind == Kind::Null) return true;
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

constexpr std::size_t kMaxValueText = 64;
constexpr char kHex[] = "0123456789abcdef";

char* WriteHex(char* out, const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        *out++ = kHex[bytes[i] >> 4];
        *out++ = kHex[bytes[i] & 15];
    }
    return out;
}

char* WriteUuid(char* out, const std::uint8_t* bytes) {
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = kHex[bytes[i] >> 4];
        *out++ = kHex[bytes[i] & 15];
    }
    return out;
}

template <typename T>
char* WriteInteger(char* out, T value) {
    return std::to_chars(out, out + 24, value).ptr;
}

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

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

char* WritePadded(char* out, std::int64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return out + digits;
}

// Null for a time outside the years 1000 to 9999.
char* WriteTimestamp(char* out, std::int64_t value, std::int64_t unitsPerSecond) {
    const std::int64_t seconds = FloorDiv(value, unitsPerSecond);
    std::int64_t fraction = value - seconds * unitsPerSecond;
    const std::int64_t days = FloorDiv(seconds, 86400);
    const std::int64_t secondOfDay = seconds - days * 86400;
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    const std::int64_t z = days + 719468;
    const std::int64_t era = FloorDiv(z, 146097);
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 1000 || year > 9999) return nullptr;
    out = WritePadded(out, year, 4);
    *out++ = '-';
    out = WritePadded(out, month, 2);
    *out++ = '-';
    out = WritePadded(out, day, 2);
    *out++ = 'T';
    out = WritePadded(out, secondOfDay / 3600, 2);
    *out++ = ':';
    out = WritePadded(out, secondOfDay / 60 % 60, 2);
    *out++ = ':';
    out = WritePadded(out, secondOfDay % 60, 2);
    if (fraction == 0) return out;
    // Milliseconds, microseconds or nanoseconds: the fewest digits that hold the fraction.
    int digits = unitsPerSecond == 1000 ? 3 : unitsPerSecond == 1000000 ? 6 : 9;
    while (digits > 3 && fraction % 1000 == 0) {
        fraction /= 1000;
        digits -= 3;
    }
    *out++ = '.';
    return WritePadded(out, fraction, digits);
}

// The text of a fixed-width value (not Null, Binary or a string); null when
// it has none written here.
char* WriteValueText(const Column& c, std::int64_t row, char* out) {
    const std::size_t at = static_cast<std::size_t>(c.first + row);
    switch (c.kind) {
        case Kind::Bool:
            return (c.values[at >> 3] >> (at & 7) & 1) != 0 ? std::copy_n("true", 4, out) : std::copy_n("false", 5, out);
        case Kind::Int8: return WriteInteger(out, static_cast<int>(c.Value<std::int8_t>(row)));
        case Kind::UInt8: return WriteInteger(out, static_cast<unsigned>(c.Value<std::uint8_t>(row)));
        case Kind::Int16: return WriteInteger(out, c.Value<std::int16_t>(row));
        case Kind::UInt16: return WriteInteger(out, c.Value<std::uint16_t>(row));
        case Kind::Int32: return WriteInteger(out, c.Value<std::int32_t>(row));
        case Kind::UInt32: return WriteInteger(out, c.Value<std::uint32_t>(row));
        case Kind::Int64: return WriteInteger(out, c.Value<std::int64_t>(row));
        case Kind::UInt64: return WriteInteger(out, c.Value<std::uint64_t>(row));
        case Kind::Float32: return WritePythonFloatRepr(out, SingleAsDouble(c.Value<float>(row)));
        case Kind::Float64: return WritePythonFloatRepr(out, c.Value<double>(row));
        case Kind::Decimal: return WriteDecimal(out, c.values + at * 16, c.scale);
        case Kind::Timestamp: return WriteTimestamp(out, c.Value<std::int64_t>(row), c.unitsPerSecond);
        case Kind::Uuid: return WriteUuid(out, c.values + at * 16);
        default: return nullptr;
    }
}

// ---- fields ---------------------------------------------------------------------

// A number as a spreadsheet reads one: [+-]?(digits[.digits?]|.digits)([eE][+-]?digits)?
bool IsPlainNumber(const char* p, std::size_t n) {
    std::size_t i = 0;
    auto digits = [&]() {
        const std::size_t start = i;
        while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
        return i - start;
    };
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    const std::size_t whole = digits();
    if (i < n && p[i] == '.') {
        ++i;
        const std::size_t fraction = digits();
        if (whole == 0 && fraction == 0) return false;
    } else if (whole == 0) {
        return false;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == n;
}

bool StartsLikeFormula(const char* p, std::size_t n) {
    if (n == 0) return false;
    switch (p[0]) {
        case '=': case '+': case '-': case '@': case '\t': case '\r': return true;
        default: return false;
    }
}

bool HasSpecial(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const char ch = p[i];
        if (ch == '"' || ch == ',' || ch == '\r' || ch == '\n') return true;
    }
    return false;
}

// The lines being written, at the end of a string grown in large steps.
class Sink {
public:
    explicit Sink(std::string& out) : out_(out), used_(out.size()) {}

    // Room for `n` more characters: where to write them, then Advance.
    char* Room(std::size_t n) {
        if (used_ + n > out_.size()) out_.resize(std::max(out_.size() * 2, used_ + n + 65536));
        return &out_[used_];
    }
    void Advance(const char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }
    void Put(char ch) {
        *Room(1) = ch;
        ++used_;
    }
    void Put(const char* p, std::size_t n) {
        std::memcpy(Room(n), p, n);
        used_ += n;
    }
    void Finish() { out_.resize(used_); }

private:
    std::string& out_;
    std::size_t used_;
};

class FieldWriter {
public:
    FieldWriter(const CsvTextOptions& options, Sink& sink) : options_(options), sink_(sink) {}

    // Writes the text p[0..n) as a field of a column (`text`: a string column).
    void Write(const char* p, std::size_t n, bool text) {
        const bool marked = options_.excelSafe && StartsLikeFormula(p, n) && !IsPlainNumber(p, n);
        const bool special = (text || options_.excelSafe) && HasSpecial(p, n);
        const std::size_t length = n + (marked ? 1 : 0);
        bool quoted = length == 0 || special;
        if (!quoted && !options_.null.empty() && length == options_.null.size()) {
            quoted = marked ? options_.null[0] == '\'' && std::memcmp(options_.null.data() + 1, p, n) == 0
                            : std::memcmp(options_.null.data(), p, n) == 0;
        }
        char* out = sink_.Room(2 * n + 3);
        if (quoted) *out++ = '"';
        if (marked) *out++ = '\'';
        if (special) {
            for (std::size_t i = 0; i < n; ++i) {
                if (p[i] == '"') *out++ = '"';
                *out++ = p[i];
            }
        } else {
            std::memcpy(out, p, n);
            out += n;
        }
        if (quoted) *out++ = '"';
        sink_.Advance(out);
    }

private:
    const CsvTextOptions& options_;
    Sink& sink_;
};

template <typename Offset>
std::string_view Span(const Column& c, std::int64_t row) {
    const Offset start = c.Value<Offset>(row);
    const Offset end = c.Value<Offset>(row + 1);
    return {reinterpret_cast<const char*>(c.data) + start, static_cast<std::size_t>(end - start)};
}

bool IsVariable(Kind kind) {
    return kind == Kind::Binary || kind == Kind::LargeBinary || kind == Kind::Utf8 || kind == Kind::LargeUtf8;
}

}  // namespace

bool AppendCsvLines(const ArrowSchema& schema, const ArrowArray& batch, const CsvTextOptions& options,
                    std::string& out) {
    if (schema.format == nullptr || std::string_view(schema.format) != "+s") return false;
    if (schema.n_children != batch.n_children || batch.null_count != 0 || batch.offset < 0 || batch.length < 0) {
        return false;
    }
    const std::int64_t rows = batch.length;
    std::vector<Column> columns(static_cast<std::size_t>(batch.n_children));
    for (std::size_t j = 0; j < columns.size(); ++j) {
        if (schema.children[j] == nullptr || batch.children[j] == nullptr) return false;
        if (!Plan(*schema.children[j], *batch.children[j], batch.offset, rows, columns[j])) return false;
        // Variable-width values need their data.
        if (rows != 0 && IsVariable(columns[j].kind) && columns[j].data == nullptr) return false;
    }
    const std::size_t start = out.size();
    Sink sink(out);
    FieldWriter fields(options, sink);
    std::string hex;  // a binary value's text
    char text[kMaxValueText];
    for (std::int64_t row = 0; row < rows; ++row) {
        for (std::size_t j = 0; j < columns.size(); ++j) {
            if (j != 0) sink.Put(',');
            const Column& c = columns[j];
            if (c.kind == Kind::Null || !c.IsValid(row)) {
                sink.Put(options.null.data(), options.null.size());
                continue;
            }
            std::string_view bytes;
            switch (c.kind) {
                case Kind::Utf8: case Kind::LargeUtf8: {
                    const std::string_view value = c.kind == Kind::Utf8 ? Span<std::int32_t>(c, row)
                                                                         : Span<std::int64_t>(c, row);
                    fields.Write(value.data(), value.size(), true);
                    continue;
                }
                case Kind::Binary: bytes = Span<std::int32_t>(c, row); break;
                case Kind::LargeBinary: bytes = Span<std::int64_t>(c, row); break;
                case Kind::FixedHex:
                    bytes = {reinterpret_cast<const char*>(c.values) +
                                 static_cast<std::size_t>(c.first + row) * static_cast<std::size_t>(c.width),
                             static_cast<std::size_t>(c.width)};
                    break;
                default: {
                    const char* end = WriteValueText(c, row, text);
                    if (end == nullptr) {
                        out.resize(start);
                        return false;
                    }
                    fields.Write(text, static_cast<std::size_t>(end - text), false);
                    continue;
                }
            }
            hex.resize(2 * bytes.size());
            WriteHex(hex.data(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            fields.Write(hex.data(), hex.size(), false);
        }
        sink.Put("\r\n", 2);
    }
    sink.Finish();
    return true;
}

}  // namespace sdf::application
