#pragma once

// A cell of a columnar scan as the value SQLite stores for it.
//
// Each value is the one SQLite itself would store had it been inserted
// through SQL into a column of the declared type, the value being the one
// the SQL path binds:
//   integers, bit        integer
//   float, real          double (a real as the shortest decimal naming it,
//                        read as a double)
//   money, numeric       integer when whole and within 64 bits, else the
//                        double that reads back as the same decimal
//   datetime             text "YYYY-MM-DD HH:MM:SS[.fff]"
//   uniqueidentifier     text, 8-4-4-4-12 lower-case hex
//   nchar ... ntext      text; binary ... image: blob
// then the column's affinity applied: a whole double within 64 bits stored
// into an INTEGER, NUMERIC or REAL column becomes an integer (SQLite reads
// it back as a double from a REAL column).
//
// Where SQLite's own conversions would go further (text a numeric column
// could read as a number, numbers into a TEXT column) or a value has no
// exact form here (NaN, a decimal with more digits than a double holds),
// the conversion gives up and says so: the caller then inserts through SQL.

#include <cstddef>
#include <cstdint>

#include "sdf/application/arrow_abi.hpp"
#include "sdf/application/arrow_column_type.hpp"
#include "sdf/infrastructure/sqlite_file_writer.hpp"

namespace sdf::application {

// How one scanned column's cells become SQLite values.
struct SqliteColumnPlan {
    // Room for the text of one value made here: a datetime (23 bytes), a
    // UUID (36), a decimal of 38 digits with its sign and point (40).
    static constexpr std::size_t kScratch = 48;

    ArrowColumnType type;
    infrastructure::SqliteAffinity affinity = infrastructure::SqliteAffinity::Blob;
    char scratch[kScratch] = {};
};

// Whether SQL stores every value of `kind` into a column of `affinity` as
// it is converted here: no text a numeric column could read as a number, no
// number into a TEXT column.
bool StoredAsConverted(ArrowKind kind, infrastructure::SqliteAffinity affinity);

// The SQLite value of row `row` of `column`, a column of `plan.type`; false
// when it has no exact form here. Text and blob bytes are borrowed from the
// column or from the plan's scratch, until the next call with the plan.
bool CellToSqlite(SqliteColumnPlan& plan, const ArrowArray& column, std::int64_t row,
                  infrastructure::SqliteValue& out);

}  // namespace sdf::application
