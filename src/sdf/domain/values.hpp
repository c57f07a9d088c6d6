#pragma once

// Decoded cells and rows.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/lazy_lob.hpp"

namespace sdf::domain {

struct NullValue {
    bool operator==(const NullValue&) const { return true; }
};

struct CalendarDate {
    std::int32_t year;
    std::int32_t month;
    std::int32_t day;
};

// datetime: days since 1900-01-01 and ticks of 1/300 s since midnight.
class DateTimeValue {
public:
    DateTimeValue() = default;
    DateTimeValue(std::int32_t days, std::uint32_t ticks) : days_(days), ticks_(ticks) {}

    std::int32_t DaysSinceEpoch() const { return days_; }
    std::uint32_t Ticks() const { return ticks_; }
    std::uint32_t MillisecondsSinceMidnight() const;
    CalendarDate Date() const;
    std::string ToString() const;

private:
    std::int32_t days_ = 0;
    std::uint32_t ticks_ = 0;
};

// Exact decimal: (positive ? 1 : -1) * magnitude * 10^-scale, the magnitude an
// unsigned 128-bit integer stored little-endian.
class NumericValue {
public:
    NumericValue() = default;
    NumericValue(std::uint8_t precision, std::uint8_t scale, bool positive,
                 const std::array<std::uint8_t, 16>& magnitude)
        : precision_(precision), scale_(scale), positive_(positive), magnitude_(magnitude) {}

    std::uint8_t Precision() const { return precision_; }
    std::uint8_t Scale() const { return scale_; }
    bool IsPositive() const { return positive_; }
    const std::array<std::uint8_t, 16>& Magnitude() const { return magnitude_; }
    std::string UnscaledDigits() const;
    // The same digits written to `out` (room for kMaxDigits); returns how many.
    static constexpr std::size_t kMaxDigits = 39;
    std::size_t UnscaledDigitsInto(char* out) const;
    std::string ToString() const;

private:
    std::uint8_t precision_ = 0;
    std::uint8_t scale_ = 0;
    bool positive_ = true;
    std::array<std::uint8_t, 16> magnitude_{};
};

// uniqueidentifier, bytes kept in stored (little-endian GUID) order.
class Guid {
public:
    Guid() = default;
    explicit Guid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
    const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }
    std::string ToString() const;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

// The alternatives' order is part of the interface: conversions dispatch on it.
using ColumnValueStorage = std::variant<NullValue, std::int64_t, std::uint64_t, double, bool, std::string,
                                        ByteVector, DateTimeValue, NumericValue, Guid, LazyLob>;

class ColumnValue {
public:
    ColumnValue() = default;
    ColumnValue(ColumnValueStorage storage) : storage_(std::move(storage)) {}  // NOLINT: implicit by design

    bool IsNull() const { return storage_.index() == 0; }
    const ColumnValueStorage& Storage() const { return storage_; }
    // For a decoder refilling a row in place: the previous value's storage
    // (a string's capacity, say) is reused.
    ColumnValueStorage& MutableStorage() { return storage_; }
    std::string ToDisplayString() const;

private:
    ColumnValueStorage storage_;
};

class Row {
public:
    using Pair = std::pair<std::string, ColumnValue>;

    void Append(std::string name, ColumnValue value) { values_.emplace_back(std::move(name), std::move(value)); }
    void Reserve(std::size_t n) { values_.reserve(n); }
    const std::vector<Pair>& Values() const { return values_; }
    // For a decoder refilling the row in place: the names and the storage of
    // the previous row's pairs are kept and overwritten.
    std::vector<Pair>& MutableValues() { return values_; }
    const ColumnValue* Find(const std::string& name) const;

private:
    std::vector<Pair> values_;
};

}  // namespace sdf::domain
