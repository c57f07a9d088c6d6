#pragma once

// A record batch as CSV lines, written straight from its Arrow buffers.
//
// Each row becomes one line ending in CR LF, its fields separated by
// commas. A field is its value's text (batch_columns.hpp); a binary value
// is written as lower-case hex, a string as it is.
//
// NULL is written as the caller's marker, unquoted. A field is quoted
// ("..." with each " doubled) when its text is empty or equal to the
// marker, or, for a string column, holds a comma, quote, CR or LF. With
// `excelSafe`, a field that starts like a spreadsheet formula (= + - @ TAB
// CR) and is not a plain number gets a ' in front, and every column is
// quoted as a string column is.
//
// A batch with a column of a type not read there, or a time outside the
// years 1000 to 9999, is declined whole: the caller writes it another way.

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
