#pragma once

// A record batch as the rows of PostgreSQL's COPY ... FROM STDIN, in its text
// format, written straight from the batch's Arrow buffers.
//
// A row is its fields separated by TAB and ended by LF; NULL is \N. A field
// is its value's text (batch_columns.hpp), but for these:
//
//   float NaN, ±inf    NaN, Infinity, -Infinity
//   binary             \\x and lower-case hex (bytea's hex form, its
//                      backslash escaped)
//   string             the text with \ TAB LF CR written \\ \t \n \r; a NUL,
//                      which PostgreSQL text cannot hold, as U+FFFD
//
// A row with NULL in a required column (NOT NULL, or an identity) is left
// out and counted. A batch with a column of a type not read there, or a time
// outside the years 1000 to 9999, is declined whole: the caller writes it
// another way.

#include <cstdint>
#include <string>
#include <vector>

#include "sdf/application/arrow_abi.hpp"

namespace sdf::application {

// What writing a batch left out or changed.
struct PostgresCopyReport {
    std::uint64_t skipped = 0;         // rows with NULL in a required column
    std::vector<std::size_t> nulText;  // the columns where a NUL became U+FFFD
};

// Appends the rows of `batch` to `out` and returns true; returns false,
// leaving `out` as it was, when the batch is declined or `required` does not
// have one flag per column.
bool AppendPostgresCopyRows(const ArrowSchema& schema, const ArrowArray& batch, const std::vector<bool>& required,
                            std::string& out, PostgresCopyReport& report);

}  // namespace sdf::application
