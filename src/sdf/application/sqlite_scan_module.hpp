#pragma once

// Tables of a database read by SQLite as virtual tables, straight from the
// columnar scan: a statement reads the rows as it goes, with nothing copied
// into a SQLite file first.
//
// A table is declared on a connection as
//     CREATE VIRTUAL TABLE "name" USING sdfkit_scan(k)
// where k is its place in the list the module was registered with; its
// columns and declared types are those of the table's CREATE TABLE
// statement, so SQLite compares them with the same affinities as a copied
// table's. Only the columns listed are read; the others are NULL.
//
// Each pass over a table (xFilter) starts a scan whose batches are decoded
// on a thread of its own, at most two ahead of SQLite, so the scan and the
// statement's own work overlap. A table may be read by several passes at
// once (a join of a table with itself), each with a scan of its own. Values are those the copy stores
// (sqlite_cell_values.hpp), read back as SQLite reads a stored value (an
// integer from a REAL column is a double), with one more: a NaN is the text
// "NaN", as SQL binds it. A value SQLite would store in a form given nowhere here (a
// numeric wider than its column) stops the statement with SqliteNotExact.
// The tables are read-only: the module has no update method.
//
// Errors inside SQLite's calls into the module cannot unwind through
// SQLite: the module keeps the first one (a page that cannot be read, an
// interruption, SqliteNotExact), makes SQLite stop the statement with an
// error, and the caller rethrows it (RethrowFailure).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "sdf/application/sqlite_copy.hpp"
#include "sdf/domain/damage_report.hpp"

struct sqlite3;

namespace sdf::application {

class SqlceDatabase;

// A value of a table has no form here that SQLite would store as it is:
// the statement must run over tables SQLite filled itself.
class SqliteNotExact : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SqliteScanTables {
public:
    // `tables`: those with a source are served by scans (every scan made and
    // every column checked here; no page read), the others are declared
    // empty. Throws what ScanColumnPlaces throws for a bad table or column.
    SqliteScanTables(std::shared_ptr<const SqlceDatabase> database, std::vector<SqliteCopyTable> tables);
    ~SqliteScanTables();
    SqliteScanTables(const SqliteScanTables&) = delete;
    SqliteScanTables& operator=(const SqliteScanTables&) = delete;

    // False: some column may hold values that SQLite would convert further
    // (see StoredAsConverted) or that have no exact form here (a numeric of
    // more than 15 digits, money); such tables cannot be served.
    bool Exact() const { return exact_; }
    // True when every scan may run beside the database's other readers.
    bool MayRunBesideOthers() const;

    // Registers the module on `connection` and declares every table there.
    // The tables must outlive the connection. False on a SQLite error.
    bool Declare(sqlite3* connection);

    // After a statement stopped with an error: throws what made the module
    // stop it, if it did, and forgets it.
    void RethrowFailure();

    // What the last pass over a table skipped and read so far (none for a
    // table declared empty). May be asked while the pass runs.
    struct PassReport {
        domain::DamageTally damage;
        std::uint64_t rowsRead = 0;
        std::optional<std::uint32_t> storedRowCount;
    };
    std::optional<PassReport> Report(std::size_t table) const;

    // For the module's calls: the k-th table (null past the last), and the
    // first error that stopped a statement.
    struct Table;
    Table* TableAt(std::size_t k) const { return k < tables_.size() ? tables_[k].get() : nullptr; }
    void KeepFailure(std::exception_ptr error) {
        if (!failure_) failure_ = std::move(error);
    }

    class Cursor;

private:
    std::shared_ptr<const SqlceDatabase> database_;
    std::vector<std::unique_ptr<Table>> tables_;
    bool exact_ = true;
    std::exception_ptr failure_;
};

}  // namespace sdf::application
