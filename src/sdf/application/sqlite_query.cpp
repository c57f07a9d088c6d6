/*
 * Runs one SQL statement read-only over the scan tables, in a private in-memory SQLite connection.
 * The constructor keeps the statement only if it compiles under the authorizer, is read-only and
 * is followed by nothing but blanks; otherwise it leaves `statement_` null without throwing. Step
 * drives the statement, and on any error it resets the statement and rethrows the cause. It tries
 * the kept interruption first, then the module's failure, and otherwise throws a
 * SqliteStatementError. Value maps the current row's cells without copying text or blob bytes.
 */
#include "sdf/application/sqlite_query.hpp"

#include <sqlite3.h>

#include <cctype>
#include <utility>

#include "sdf/domain/interruption.hpp"

namespace sdf::application {

namespace {

// Steps of SQLite's program between two looks for an interruption: a
// tenth of a millisecond or so, longer when a step does much (a function
// over a large value).
constexpr int kProgressSteps = 10000;

// A null pointer gives an empty string. Each byte goes to tolower as unsigned char, because
// tolower is undefined for negative char values.
std::string Lower(const char* text) {
    std::string out = text != nullptr ? text : "";
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whether `tail`, what follows the statement, holds nothing but white
// space, semicolons and comments.
bool OnlyBlank(const char* tail) {
    const char* p = tail;
    // A null tail counts as blank, and an unclosed block comment runs to the end and also counts
    // as blank. For example, "; -- note" gives true, but "; SELECT 2" gives false, so a second
    // statement makes the query refuse.
    while (p != nullptr && *p != '\0') {
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') {
            ++p;
        } else if (p[0] == '-' && p[1] == '-') {
            while (*p != '\0' && *p != '\n') ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            p += 2;
            while (*p != '\0' && !(p[0] == '*' && p[1] == '/')) ++p;
            if (*p != '\0') p += 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

SqliteQuery::SqliteQuery(std::shared_ptr<const SqlceDatabase> database, std::vector<SqliteCopyTable> tables,
                         const std::string& sql, const std::vector<std::string>& allowedFunctions)
    : tables_(std::move(database), std::move(tables)) {
    // Names are lowered here and in Authorize, so a function matches in any case.
    for (const std::string& name : allowedFunctions) allowed_.insert(Lower(name.c_str()));
    // Each early return below leaves `statement_` null, which makes Prepared() false.
    if (!tables_.Exact()) return;
    if (sqlite3_open_v2(":memory:", &connection_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        return;
    }
    if (!tables_.Declare(connection_)) return;
    // SQLite consults the authorizer while compiling, so it is set before the prepare; a denied
    // function makes the prepare fail.
    sqlite3_set_authorizer(connection_, &SqliteQuery::Authorize, this);
    const char* tail = nullptr;
    sqlite3_stmt* statement = nullptr;
    // The length counts the terminating NUL byte.
    const int rc = sqlite3_prepare_v2(connection_, sql.c_str(), static_cast<int>(sql.size()) + 1, &statement, &tail);
    if (rc != SQLITE_OK || statement == nullptr || !sqlite3_stmt_readonly(statement) || !OnlyBlank(tail)) {
        sqlite3_finalize(statement);
        return;
    }
    statement_ = statement;
    const int count = sqlite3_column_count(statement_);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement_, i);
        names_.emplace_back(name != nullptr ? name : "");
    }
    // The handler is installed after the prepare, so interruption is checked only while the
    // statement steps.
    sqlite3_progress_handler(connection_, kProgressSteps, &SqliteQuery::Progress, this);
}

SqliteQuery::~SqliteQuery() {
    sqlite3_finalize(statement_);  // closes the cursors, which stop their scans
    sqlite3_close_v2(connection_);
}

// For a function, the second argument is its name.
int SqliteQuery::Authorize(void* self, int action, const char*, const char* second, const char*, const char*) {
    auto& query = *static_cast<SqliteQuery*>(self);
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_RECURSIVE: return SQLITE_OK;
        // A function absent from `allowed_` is denied, and the prepare fails with it.
        case SQLITE_FUNCTION: return query.allowed_.count(Lower(second)) != 0 ? SQLITE_OK : SQLITE_DENY;
        default: return SQLITE_DENY;
    }
}

int SqliteQuery::Progress(void* self) {
    auto& query = *static_cast<SqliteQuery*>(self);
    try {
        domain::CheckForInterruptionNow();
        return 0;
    } catch (...) {
        // The exception is kept so that Step can rethrow it instead of a plain SQLITE_INTERRUPT
        // error.
        query.interruption_ = std::current_exception();
        return 1;  // SQLite stops the statement with SQLITE_INTERRUPT
    }
}

void SqliteQuery::Finish() {
    finished_ = true;
    // `finished_` makes later Steps return false; stepping a reset statement would start it over.
    sqlite3_reset(statement_);
}

bool SqliteQuery::Step() {
    if (statement_ == nullptr) throw std::logic_error("a query stepped that was not prepared");
    if (finished_) return false;
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
        Finish();
        return false;
    }
    // The message is copied before Finish, since the reset may replace it.
    const std::string message = sqlite3_errmsg(connection_);
    Finish();
    // A progress abort surfaces as an error, so the kept interruption is rethrown first. The `&
    // 0xff` keeps the primary code, for example 2067 becomes 19.
    if (interruption_) std::rethrow_exception(std::exchange(interruption_, nullptr));
    tables_.RethrowFailure();
    throw SqliteStatementError(rc & 0xff, message);
}

infrastructure::SqliteValue SqliteQuery::Value(std::size_t i) const {
    using Type = infrastructure::SqliteValue::Type;
    infrastructure::SqliteValue v;
    const int column = static_cast<int>(i);
    // SQLITE_NULL goes to the default case and returns `v` unchanged. For text, the pointer is
    // fetched before the byte count.
    switch (sqlite3_column_type(statement_, column)) {
        case SQLITE_INTEGER:
            v.type = Type::Integer;
            v.integer = sqlite3_column_int64(statement_, column);
            break;
        case SQLITE_FLOAT:
            v.type = Type::Real;
            v.real = sqlite3_column_double(statement_, column);
            break;
        case SQLITE_TEXT:
            v.type = Type::Text;
            v.bytes = sqlite3_column_text(statement_, column);
            v.size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
            break;
        case SQLITE_BLOB:
            v.type = Type::Blob;
            v.bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
            v.size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
            break;
        default: break;
    }
    return v;
}

}  // namespace sdf::application
