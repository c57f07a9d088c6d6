#pragma once

// A record batch as JSON text, one object a row, written straight from its
// Arrow buffers.
//
// Row by row: prefixes[0], the first column's value, prefixes[1], the
// second's, ..., then `end`. The caller gives the text around the values
// ('{"id": ', ', "name": ', '}\n'), so it encodes the names its own way.
// A value is written as Python's json.dumps (ensure_ascii off) writes its
// JSON form:
//
//   NULL            null
//   bool, integers  true / false, digits
//   float64         repr(); NaN and the infinities as the strings "NaN",
//                   "Infinity" and "-Infinity"
//   float32         the same, of the double its shortest decimal names
//   decimal128, timestamp, UUID
//                   their text (batch_columns.hpp), as a string
//   binary          base64, as a string (a 16-byte fixed-size binary is a
//                   UUID)
//   string          quoted: " and \ escaped, control characters as \n \r
//                   \t \b \f or \u00xx, everything else as it is
//
// A batch with a column of a type not read there, or a time outside the
// years 1000 to 9999, is declined whole: the caller writes it another way.

#include <string>
#include <vector>

#include "sdf/application/arrow_abi.hpp"

namespace sdf::application {

// Appends the rows of `batch` to `out` and returns true; returns false,
// leaving `out` as it was, when the batch is declined or `prefixes` does not
// have one text per column.
bool AppendJsonLines(const ArrowSchema& schema, const ArrowArray& batch, const std::vector<std::string>& prefixes,
                     const std::string& end, std::string& out);

}  // namespace sdf::application
