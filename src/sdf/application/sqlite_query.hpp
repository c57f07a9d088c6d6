#pragma once

// One read-only SQL statement run by SQLite straight over tables of the
// database (sqlite_scan_module.hpp), in a private in-memory database.
//
// The statement may only read: an authorizer allows reading tables and
// calling the functions the caller lists, and nothing else (no pragma, no
// attaching a file, no writing). SQLite checks for an interruption (see
// domain/interruption.hpp) every few thousand steps of its program and
// while it waits for a batch.
//
// A statement this cannot run as the caller's SQLite would (tables that
// cannot be served exactly, a statement that does not compile over them or
// that would write) is refused up front (Prepared() false) without an
// error: the caller runs it another way, which reports what is wrong.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "sdf/application/sqlite_copy.hpp"
#include "sdf/application/sqlite_scan_module.hpp"
#include "sdf/infrastructure/sqlite_file_writer.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sdf::application {

class SqlceDatabase;

// SQLite stopped the statement: its result code and message.
class SqliteStatementError : public std::runtime_error {
public:
    SqliteStatementError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

class SqliteQuery {
public:
    // Declares `tables` (see SqliteScanTables) and prepares `sql` over them.
    // `allowedFunctions`: the functions the statement may call, in lower
    // case. No page is read.
    SqliteQuery(std::shared_ptr<const SqlceDatabase> database, std::vector<SqliteCopyTable> tables,
                const std::string& sql, const std::vector<std::string>& allowedFunctions);
    ~SqliteQuery();
    SqliteQuery(const SqliteQuery&) = delete;
    SqliteQuery& operator=(const SqliteQuery&) = delete;

    bool Prepared() const { return statement_ != nullptr; }
    // True when the statement may run beside the database's other readers.
    bool MayRunBesideOthers() const { return tables_.MayRunBesideOthers(); }

    // The names of the result's columns.
    const std::vector<std::string>& Names() const { return names_; }

    // To the next result row; false once there is none. Throws what stopped
    // a scan (SqliteNotExact, a read error, an interruption) or
    // SqliteStatementError; the statement is then finished.
    bool Step();

    // The current row's value in column `i`; text and blob bytes are valid
    // until the next Step.
    infrastructure::SqliteValue Value(std::size_t i) const;

    // See SqliteScanTables::Report.
    std::optional<SqliteScanTables::PassReport> Report(std::size_t table) const { return tables_.Report(table); }

private:
    static int Authorize(void* self, int action, const char* first, const char* second, const char* database,
                         const char* trigger);
    static int Progress(void* self);
    void Finish();

    SqliteScanTables tables_;
    std::unordered_set<std::string> allowed_;
    sqlite3* connection_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
    std::vector<std::string> names_;
    std::exception_ptr interruption_;  // thrown by the progress check
    bool finished_ = false;
};

}  // namespace sdf::application
