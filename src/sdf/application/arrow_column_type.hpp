#pragma once

// The Arrow type each column type is read as, and the Arrow schema of a
// list of columns.
//
//   column type           Arrow type
//   tinyint               uint8
//   smallint, int, bigint int16, int32, int64
//   bit                   bool
//   real (4 bytes)        float32 (also a float column declared 4 bytes wide)
//   float                 float64
//   money                 decimal128(19, 4), exact: the stored count of
//                         1/10000 units is the unscaled value
//   numeric(p, s)         decimal128(p, s), exact; a precision Arrow cannot
//                         hold (outside 1..38, or scale > precision) as
//                         string, the exact decimal text
//   datetime              timestamp[ms], no time zone: the stored 1/300 s
//                         ticks rounded to the nearest millisecond, as the
//                         row reader gives them (no unit holds 1/300 s
//                         exactly, and milliseconds are the engine's own
//                         display precision)
//   uniqueidentifier      fixed_size_binary(16) with the extension type
//                         arrow.uuid: the 16 bytes in RFC 4122 (big-endian)
//                         order, those of uuid.UUID(...).bytes
//   nchar, nvarchar       string (UTF-8; each lone surrogate as U+FFFD)
//   ntext                 large_string
//   binary, varbinary     binary (also columns of an unknown type)
//   image                 large_binary
//
// Every field is nullable.

#include <cstdint>
#include <string>
#include <vector>

#include "sdf/application/arrow_abi.hpp"
#include "sdf/domain/column_types.hpp"

namespace sdf::application {

enum class ArrowKind : std::uint8_t {
    Bool,
    UInt8,
    Int16,
    Int32,
    Int64,
    Float32,
    Float64,
    Decimal128,
    TimestampMs,
    Uuid,
    String,
    LargeString,
    Binary,
    LargeBinary,
};

struct ArrowColumnType {
    ArrowKind kind = ArrowKind::Binary;
    std::uint8_t precision = 0;  // Decimal128 only
    std::uint8_t scale = 0;      // Decimal128 only

    // The format string of the C data interface, e.g. "i" or "d:19,4".
    std::string Format() const;
    // Field metadata in the interface's encoding (empty: none).
    std::string Metadata() const;
    // Bytes per value of a fixed-width type; 0 for bool and the variable ones.
    std::size_t ValueWidth() const;
    bool IsVariable() const;
    // Variable with 64-bit offsets.
    bool IsLarge() const { return kind == ArrowKind::LargeString || kind == ArrowKind::LargeBinary; }
};

ArrowColumnType ArrowTypeOf(const domain::ColumnDef& column);

// The schema of a record batch: a struct ("+s") with one nullable child per
// column, named as given. `out` receives its own copy of everything.
void ExportSchema(const std::vector<std::string>& names, const std::vector<ArrowColumnType>& types,
                  ArrowSchema* out);

}  // namespace sdf::application
