/*
 * Writes each batch row as the caller's prefix texts interleaved with the column values, then
 * `end`. WriteValue picks a form by column kind: strings go through WriteString, binary through
 * WriteBase64, non-finite floats as quoted names, and everything else through WriteValueText,
 * quoted for decimal, timestamp and UUID. Each writer reserves its worst-case size with Room,
 * writes into it and commits with Advance. A value with no text declines the whole batch, cutting
 * `out` back to its starting length.
 */
#include "sdf/application/json_batch_text.hpp"

#include <cstdint>
#include <string_view>

#include "sdf/application/batch_columns.hpp"

namespace sdf::application {

namespace {

void WriteString(TextSink& sink, std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    // At most six characters for each byte (\u00xx), and the quotes.
    char* out = sink.Room(6 * text.size() + 2);
    *out++ = '"';
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        // Bytes from 0x80 pass unchanged, so UTF-8 sequences are kept as they are, as is 0x7F.
        if (byte >= 0x20 && ch != '"' && ch != '\\') {
            *out++ = ch;
            continue;
        }
        *out++ = '\\';
        switch (ch) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            default:
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = kHexDigits[byte >> 4];
                *out++ = kHexDigits[byte & 15];
        }
    }
    *out++ = '"';
    sink.Advance(out);
}

void WriteBase64(TextSink& sink, std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Four characters per started group of three bytes, plus two quotes: 5 bytes need 8 characters
    // and 10 in all.
    char* out = sink.Room((bytes.size() + 2) / 3 * 4 + 2);
    *out++ = '"';
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t n = bytes.size();
    for (; n >= 3; n -= 3, p += 3) {
        // Three bytes make 24 bits, split into four 6-bit alphabet indices.
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    if (n != 0) {
        // One byte left gives two characters and "=="; two bytes give three characters and "=".
        // Example: "M" (0x4D) gives indices 19 and 16, "TQ==".
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (n == 2 ? std::uint32_t{p[1]} << 8 : 0);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out++ = '"';
    sink.Advance(out);
}

// False for a value with no JSON form written here (a time outside four-digit years).
bool WriteValue(TextSink& sink, const BatchColumn& c, std::int64_t row) {
    // A null column kind or an invalid row both give null.
    if (c.kind == BatchKind::Null || !c.IsValid(row)) {
        sink.Put("null", 4);
        return true;
    }
    switch (c.kind) {
        case BatchKind::Utf8: case BatchKind::LargeUtf8:
            WriteString(sink, c.Bytes(row));
            return true;
        case BatchKind::Binary: case BatchKind::LargeBinary: case BatchKind::FixedBinary:
            WriteBase64(sink, c.Bytes(row));
            return true;
        case BatchKind::Float32: case BatchKind::Float64:
            // JSON has no NaN or infinities: they are written as strings.
            if (WriteNonFinite(sink, c, row, {"\"NaN\"", "\"Infinity\"", "\"-Infinity\""})) return true;
            break;
        default: break;
    }
    // Written as a string: the text of a decimal, time or UUID.
    const bool quoted = c.kind == BatchKind::Decimal || c.kind == BatchKind::Timestamp || c.kind == BatchKind::Uuid;
    // Room for the longest value text and its two quotes.
    char* out = sink.Room(kMaxValueText + 2);
    if (quoted) *out++ = '"';
    out = WriteValueText(c, row, out);
    // Returning before Advance leaves nothing of this value committed.
    if (out == nullptr) return false;
    if (quoted) *out++ = '"';
    sink.Advance(out);
    return true;
}

}  // namespace

bool AppendJsonLines(const ArrowSchema& schema, const ArrowArray& batch, const std::vector<std::string>& prefixes,
                     const std::string& end, std::string& out) {
    std::vector<BatchColumn> columns;
    // Each column needs exactly one prefix; any mismatch declines the batch unwritten.
    if (!ReadBatchColumns(schema, batch, columns) || prefixes.size() != columns.size()) return false;
    const std::size_t start = out.size();
    TextSink sink(out);
    for (std::int64_t row = 0; row < batch.length; ++row) {
        for (std::size_t j = 0; j < columns.size(); ++j) {
            sink.Put(prefixes[j]);
            if (!WriteValue(sink, columns[j], row)) {
                // The sink is finished before `out` is resized, so it writes nothing after the
                // cut.
                sink.Finish();
                out.resize(start);
                return false;
            }
        }
        // `end` follows each row's last value, so every row is closed the same way.
        sink.Put(end);
    }
    sink.Finish();
    return true;
}

}  // namespace sdf::application
