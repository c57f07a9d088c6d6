#pragma once

// Tables of a database copied into a new SQLite file, straight from the
// columnar scan (infrastructure/sqlite_file_writer.hpp): no SQL statement,
// no value object per cell.
//
// Each value is stored as SQLite itself would store it had it been inserted
// through SQL (sqlite_cell_values.hpp). Where a value has no exact form
// there, the copy gives up and says so: the caller then inserts through SQL.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdf/application/columnar_scan.hpp"
#include "sdf/application/sqlite_cell_values.hpp"

namespace sdf::application {

class SqlceDatabase;

// One column copied: its place in the database table and in the SQLite one.
struct SqliteCopyColumn {
    std::size_t place = 0;
    std::size_t position = 0;
};

struct SqliteCopyTable {
    std::string name;       // of the SQLite table
    std::string createSql;  // its CREATE TABLE statement
    std::vector<std::string> declaredTypes;  // of its columns, in order
    // The database table whose rows are copied; none: the table is left
    // without rows. (A table's name may be empty.)
    std::optional<std::string> source;
    std::vector<SqliteCopyColumn> columns;  // the others are NULL
};

// A copy prepared (every scan made, every column checked; no page read),
// then written once.
class SqliteCopy {
public:
    SqliteCopy(const SqlceDatabase& database, std::vector<SqliteCopyTable> tables);
    ~SqliteCopy();
    SqliteCopy(const SqliteCopy&) = delete;
    SqliteCopy& operator=(const SqliteCopy&) = delete;

    // False: some column needs a conversion only SQLite's insert makes;
    // the caller inserts through SQL instead (Write must not be called).
    bool Exact() const { return exact_; }
    // True when Write may run beside the database's other readers (see
    // ColumnarScan::MayRunBesideOthers).
    bool MayRunBesideOthers() const;

    // Writes every table into a new file at `path` (which must not exist).
    // False when a value turns out to need SQLite's own conversion (the
    // file is then incomplete, for the caller to remove). Throws on read
    // errors, and domain::OutputFileException on write errors. `progress`,
    // when given, is called on this thread with the rows of each batch as
    // it is read; what it throws stops the copy and is rethrown.
    bool Write(const std::string& path, const std::function<void(std::uint64_t)>& progress = {});

    // Per table, the scan that read its rows (null for tables left empty):
    // what it skipped, rows read.
    const ColumnarScan* Scan(std::size_t table) const { return scans_[table].get(); }

    // How one copied column's values become SQLite values.
    struct ColumnPlan;

private:
    std::vector<SqliteCopyTable> tables_;
    std::vector<std::unique_ptr<ColumnarScan>> scans_;
    std::vector<std::vector<ColumnPlan>> plans_;
    bool exact_ = true;
};

}  // namespace sdf::application
