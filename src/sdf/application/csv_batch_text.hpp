#pragma once

// A record batch as CSV lines, written straight from its Arrow buffers.
//
// The batch is a struct array (one child a column) with its schema, as the
// Arrow C data interface hands it over. Each row becomes one line ending in
// CR LF, its fields separated by commas. A field is its value's text form:
//
//   integers        decimal digits        bool       true / false
//   float64         Python's repr()       float32    the shortest decimal
//                                                    naming the single, as
//                                                    a double, then repr()
//   decimal128      plain digits, exactly `scale` after the point
//   timestamp       YYYY-MM-DDTHH:MM:SS, then .fff, .ffffff or .fffffffff,
//                   the shortest of those that loses nothing (none for 0)
//   16-byte binary  8-4-4-4-12 lower-case hex (a UUID)
//   binary          lower-case hex       string     the text itself
//
// NULL is written as the caller's marker, unquoted. A field is quoted
// ("..." with each " doubled) when its text is empty or equal to the
// marker, or, for a string column, holds a comma, quote, CR or LF. With
// `excelSafe`, a field that starts like a spreadsheet formula (= + - @ TAB
// CR) and is not a plain number gets a ' in front, and every column is
// quoted as a string column is.
//
// A column of any other type (and a timestamp outside the years 1000 to
// 9999 or with a time zone) is not written here: the whole batch is then
// declined, and the caller writes it another way.

#include <string>

#include "sdf/application/arrow_abi.hpp"

namespace sdf::application {

struct CsvTextOptions {
    std::string null;
    bool excelSafe = false;
};

// Appends the lines of `batch` to `out` and returns true; returns false,
// leaving `out` as it was, when the batch has a column written elsewhere.
bool AppendCsvLines(const ArrowSchema& schema, const ArrowArray& batch, const CsvTextOptions& options,
                    std::string& out);

}  // namespace sdf::application
