/*
 * Turns each row of an Arrow batch into one CSV line. ReadBatchColumns gives the column views;
 * each non-null value becomes text (string bytes as they are, other kinds through WriteValueText,
 * binary as hex) and goes to FieldWriter, which settles quoting, the formula mark and quote
 * doubling in one pass into the TextSink. NULL skips FieldWriter and is put as the marker,
 * unquoted. If a value has no text, `out` is cut back to the length it had before the call.
 */
#include "sdf/application/csv_batch_text.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "sdf/application/batch_columns.hpp"

namespace sdf::application {

namespace {

// A number as a spreadsheet reads one: [+-]?(digits[.digits?]|.digits)([eE][+-]?digits)?
bool IsPlainNumber(const char* p, std::size_t n) {
    // Example: "-1.5e3" takes the sign, whole 1, the point, fraction 1, then the exponent with one
    // digit, and ends at n, so it is a number.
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
        // A point with no digit on either side, as in "." or "+.", is not a number.
        if (whole == 0 && fraction == 0) return false;
    } else if (whole == 0) {
        // With no point, whole digits are required: a lone "-" fails here and so gets the formula
        // mark.
        return false;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    // Any trailing character fails the test: "12abc" stops at 'a'.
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

class FieldWriter {
public:
    FieldWriter(const CsvTextOptions& options, TextSink& sink) : options_(options), sink_(sink) {}

    // Writes the text p[0..n) as a field of a column (`text`: a string column).
    void Write(const char* p, std::size_t n, bool text) {
        // Example: "-5" is a plain number and stays as it is, while "-x" and "=1" get the mark,
        // since '=' is no sign to IsPlainNumber.
        const bool marked = options_.excelSafe && StartsLikeFormula(p, n) && !IsPlainNumber(p, n);
        const bool special = (text || options_.excelSafe) && HasSpecial(p, n);
        // The field's length as written, without quotes; it is compared with the NULL marker
        // below.
        const std::size_t length = n + (marked ? 1 : 0);
        bool quoted = length == 0 || special;
        // A field that would read back as the marker is quoted. When marked, the written text is '
        // followed by p, so the marker must start with ' and match p after it: marker "'=x" and
        // value "=x" give a quoted field.
        if (!quoted && !options_.null.empty() && length == options_.null.size()) {
            quoted = marked ? options_.null[0] == '\'' && std::memcmp(options_.null.data() + 1, p, n) == 0
                            : std::memcmp(options_.null.data(), p, n) == 0;
        }
        // Worst case: every byte a doubled quote, plus two quotes and the mark.
        char* out = sink_.Room(2 * n + 3);
        if (quoted) *out++ = '"';
        if (marked) *out++ = '\'';
        // Quotes are doubled only when a special character was found; otherwise the bytes are
        // copied whole.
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
    TextSink& sink_;
};

}  // namespace

bool AppendCsvLines(const ArrowSchema& schema, const ArrowArray& batch, const CsvTextOptions& options,
                    std::string& out) {
    std::vector<BatchColumn> columns;
    // Columns of a kind ReadBatchColumns cannot read decline the whole batch before anything is
    // written.
    if (!ReadBatchColumns(schema, batch, columns)) return false;
    // Kept so a value with no text can undo every line of this batch.
    const std::size_t start = out.size();
    TextSink sink(out);
    FieldWriter fields(options, sink);
    std::string hex;  // a binary value's text
    char text[kMaxValueText];
    for (std::int64_t row = 0; row < batch.length; ++row) {
        for (std::size_t j = 0; j < columns.size(); ++j) {
            // A comma goes before every field but the first, so a row has no trailing comma.
            if (j != 0) sink.Put(',');
            const BatchColumn& c = columns[j];
            if (c.kind == BatchKind::Null || !c.IsValid(row)) {
                sink.Put(options.null);
                continue;
            }
            if (c.IsString()) {
                const std::string_view value = c.Bytes(row);
                fields.Write(value.data(), value.size(), true);
            } else if (c.HasValueText()) {
                const char* end = WriteValueText(c, row, text);
                // A null end means the value has no text here, such as a time outside four-digit
                // years.
                if (end == nullptr) {
                    out.resize(start);
                    return false;
                }
                fields.Write(text, static_cast<std::size_t>(end - text), false);
            } else {  // binary: hex
                const std::string_view bytes = c.Bytes(row);
                // Two hex digits per byte; the buffer is reused for each binary value.
                hex.resize(2 * bytes.size());
                WriteHex(hex.data(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
                fields.Write(hex.data(), hex.size(), false);
            }
        }
        // Each line ends in CR LF, the last one included.
        sink.Put("\r\n", 2);
    }
    // Finish must come after the last write so that `out` holds everything put into the sink.
    sink.Finish();
    return true;
}

}  // namespace sdf::application
