#pragma once

// The columns of a record batch handed over through the Arrow C data
// interface (a struct array, one child a column, with its schema), read so
// that the text outputs can write each value straight from the buffers.
//
// The types read, and the text of a value of each (WriteValueText):
//
//   integers        decimal digits        bool       true / false
//   float64         Python's repr()       float32    the shortest decimal
//                                                    naming the single, as
//                                                    a double, then repr()
//   decimal128      plain digits, exactly `scale` after the point
//   timestamp       YYYY-MM-DDTHH:MM:SS, then .fff, .ffffff or .fffffffff,
//                   the shortest of those that loses nothing (none for 0);
//                   no text outside the years 1000 to 9999
//   16-byte binary  8-4-4-4-12 lower-case hex (a UUID)
//   null            every slot NULL
//   binary, other fixed-size binary, string: the bytes, which each output
//                   writes its own way
//
// Any other type (a time zone, a dictionary, a nested type, ...) is not read.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sdf/application/arrow_abi.hpp"

namespace sdf::application {

enum class BatchKind : std::uint8_t {
    Null, Bool, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64,
    Decimal, Timestamp, Uuid, FixedBinary, Binary, LargeBinary, Utf8, LargeUtf8,
};

// One column of the batch, read from its child array: `first` is the index
// in the child's buffers of the batch's first row.
struct BatchColumn {
    BatchKind kind = BatchKind::Null;
    std::int64_t first = 0;
    const std::uint8_t* validity = nullptr;
    const std::uint8_t* values = nullptr;  // fixed-width values, bits or offsets
    const std::uint8_t* data = nullptr;    // bytes of variable-width values
    int scale = 0;                         // decimal
    std::int64_t unitsPerSecond = 1;       // timestamp
    int width = 0;                         // fixed-size binary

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
    bool IsString() const { return kind == BatchKind::Utf8 || kind == BatchKind::LargeUtf8; }
    // The bytes of a binary or string value.
    std::string_view Bytes(std::int64_t row) const;
    // Whether WriteValueText writes this column's values.
    bool HasValueText() const;
};

// The columns of `batch`, whose length is the number of rows; false when
// it is not a record batch (a struct array without NULLs) or a column has a
// type not read here.
bool ReadBatchColumns(const ArrowSchema& schema, const ArrowArray& batch, std::vector<BatchColumn>& columns);

// The most characters WriteValueText writes.
constexpr std::size_t kMaxValueText = 64;

// Writes the text of the value in `row` (valid, of a column that
// HasValueText) at `out`; returns the end of it, or null for a time outside
// the years 1000 to 9999.
char* WriteValueText(const BatchColumn& column, std::int64_t row, char* out);

// Lower-case hex of `n` bytes (2n characters) at `out`; returns the end.
char* WriteHex(char* out, const std::uint8_t* bytes, std::size_t n);

// Text being appended to a string, grown in large steps.
class TextSink {
public:
    explicit TextSink(std::string& out) : out_(out), used_(out.size()) {}

    // Room for `n` more characters: where to write them, then Advance.
    char* Room(std::size_t n) {
        if (used_ + n > out_.size()) Grow(n);
        return &out_[used_];
    }
    void Advance(const char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }
    void Put(char ch) {
        *Room(1) = ch;
        ++used_;
    }
    void Put(const char* p, std::size_t n) {
        if (n == 0) return;
        std::memcpy(Room(n), p, n);
        used_ += n;
    }
    void Put(std::string_view text) { Put(text.data(), text.size()); }
    // Cuts the string to what was written.
    void Finish() { out_.resize(used_); }

private:
    void Grow(std::size_t n);

    std::string& out_;
    std::size_t used_;
};

// How an output names the float values without digits.
struct NonFiniteNames {
    std::string_view nan;
    std::string_view plusInfinity;
    std::string_view minusInfinity;
};

// For a float value in `row` (valid, of a Float32 or Float64 column) that
// is NaN or infinite: writes its name and returns true. False, writing
// nothing, for a finite one.
bool WriteNonFinite(TextSink& sink, const BatchColumn& column, std::int64_t row, const NonFiniteNames& names);

}  // namespace sdf::application
