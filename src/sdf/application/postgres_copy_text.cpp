/*
 * Writes the rows of PostgreSQL COPY text. Each row is first checked against `required`; a row
 * with NULL in a required column is counted as skipped and writes nothing. Other rows are written
 * field by field: NULL as \N, strings through WriteText, binary through WriteBytea, non-finite
 * floats by name, the rest through WriteValueText. Columns in which a NUL was replaced are
 * gathered across the batch and written to the report only when the whole batch succeeds.
 */
#include "sdf/application/postgres_copy_text.hpp"

#include <algorithm>
#include <string_view>

#include "sdf/application/batch_columns.hpp"

namespace sdf::application {

namespace {

// False when the text held a NUL (written as U+FFFD).
bool WriteText(TextSink& sink, std::string_view text) {
    bool clean = true;
    // Three bytes per input byte covers the worst case, a NUL becoming three bytes; escapes take
    // two.
    char* out = sink.Room(3 * text.size());
    for (const char ch : text) {
        switch (ch) {
            case '\\': *out++ = '\\'; *out++ = '\\'; break;
            case '\t': *out++ = '\\'; *out++ = 't'; break;
            case '\n': *out++ = '\\'; *out++ = 'n'; break;
            case '\r': *out++ = '\\'; *out++ = 'r'; break;
            // EF BF BD is U+FFFD in UTF-8.
            case '\0':
                *out++ = static_cast<char>(0xEF);
                *out++ = static_cast<char>(0xBF);
                *out++ = static_cast<char>(0xBD);
                clean = false;
                break;
            default: *out++ = ch;
        }
    }
    sink.Advance(out);
    return clean;
}

void WriteBytea(TextSink& sink, std::string_view bytes) {
    // Two backslashes and 'x', then two hex digits per byte; COPY turns the doubled backslash into
    // one, so bytea sees \x.
    char* out = sink.Room(2 * bytes.size() + 3);
    *out++ = '\\';
    *out++ = '\\';
    *out++ = 'x';
    out = WriteHex(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    sink.Advance(out);
}

// False for a value with no text written here (a time outside four-digit years).
bool WriteValue(TextSink& sink, const BatchColumn& c, std::int64_t row, bool& clean) {
    switch (c.kind) {
        case BatchKind::Utf8: case BatchKind::LargeUtf8:
            clean = WriteText(sink, c.Bytes(row));
            return true;
        case BatchKind::Binary: case BatchKind::LargeBinary: case BatchKind::FixedBinary:
            WriteBytea(sink, c.Bytes(row));
            return true;
        case BatchKind::Float32: case BatchKind::Float64:
            if (WriteNonFinite(sink, c, row, {"NaN", "Infinity", "-Infinity"})) return true;
            break;
        default: break;
    }
    char* out = sink.Room(kMaxValueText);
    out = WriteValueText(c, row, out);
    if (out == nullptr) return false;
    sink.Advance(out);
    return true;
}

}  // namespace

bool AppendPostgresCopyRows(const ArrowSchema& schema, const ArrowArray& batch, const std::vector<bool>& required,
                            std::string& out, PostgresCopyReport& report) {
    std::vector<BatchColumn> columns;
    if (!ReadBatchColumns(schema, batch, columns) || required.size() != columns.size()) return false;
    const std::size_t start = out.size();
    TextSink sink(out);
    // One flag per column, set once any row has a NUL there.
    std::vector<bool> nul(columns.size(), false);
    std::uint64_t skipped = 0;
    for (std::int64_t row = 0; row < batch.length; ++row) {
        bool complete = true;
        // The check stops at the first required column found NULL.
        for (std::size_t j = 0; j < columns.size() && complete; ++j) {
            if (required[j] && (columns[j].kind == BatchKind::Null || !columns[j].IsValid(row))) complete = false;
        }
        if (!complete) {
            ++skipped;
            continue;
        }
        for (std::size_t j = 0; j < columns.size(); ++j) {
            if (j != 0) sink.Put('\t');
            const BatchColumn& c = columns[j];
            if (c.kind == BatchKind::Null || !c.IsValid(row)) {
                sink.Put("\\N", 2);
                continue;
            }
            bool clean = true;
            if (!WriteValue(sink, c, row, clean)) {
                sink.Finish();
                out.resize(start);
                return false;
            }
            // A flag once set stays set for the rest of the batch.
            if (!clean) nul[j] = true;
        }
        sink.Put('\n');
    }
    sink.Finish();
    // The report is filled only on success; a declined batch leaves it as it was.
    report.skipped = skipped;
    report.nulText.clear();
    for (std::size_t j = 0; j < nul.size(); ++j) {
        if (nul[j]) report.nulText.push_back(j);
    }
    return true;
}

}  // namespace sdf::application
