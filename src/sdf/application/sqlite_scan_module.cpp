#include "sdf/application/sqlite_scan_module.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "sdf/application/batch_pipe.hpp"
#include "sdf/application/columnar_scan.hpp"
#include "sdf/application/sqlce_database.hpp"
#include "sdf/application/sqlite_cell_values.hpp"
#include "sdf/domain/interruption.hpp"

namespace sdf::application {

namespace {

// Rows per batch: a pass holds at most three batches (one read by SQLite,
// two ready).
constexpr std::uint64_t kBatchRows = 65536;

// How often a pass that waits for its next batch looks for an interruption.
constexpr std::chrono::milliseconds kWaitStep{20};

constexpr const char* kModuleName = "sdfkit_scan";

std::string QuotedIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

}  // namespace

struct SqliteScanTables::Table {
    SqliteCopyTable definition;
    std::vector<std::size_t> places;      // scanned columns, in the database table
    std::vector<int> slotOfPosition;      // per SQLite column: its scanned column, or -1
    std::vector<SqliteColumnPlan> plans;  // per scanned column

    // Held while a pass builds a batch and while its counts are read.
    mutable std::mutex busy;
    std::shared_ptr<ColumnarScan> latest;  // the last pass's scan, made up front for the first
    bool latestUsed = false;               // a pass has read through `latest`
};

SqliteScanTables::SqliteScanTables(std::shared_ptr<const SqlceDatabase> database, std::vector<SqliteCopyTable> tables)
    : database_(std::move(database)) {
    for (SqliteCopyTable& definition : tables) {
        auto table = std::make_unique<Table>();
        table->definition = std::move(definition);
        const SqliteCopyTable& def = table->definition;
        if (def.source) {
            table->slotOfPosition.assign(def.declaredTypes.size(), -1);
            for (std::size_t k = 0; k < def.columns.size(); ++k) {
                const SqliteCopyColumn& c = def.columns[k];
                if (c.position >= def.declaredTypes.size()) {
                    throw std::invalid_argument("a column position outside its SQLite table");
                }
                table->places.push_back(c.place);
                table->slotOfPosition[c.position] = static_cast<int>(k);
            }
            table->latest = database_->ScanColumnPlaces(*def.source, table->places, kBatchRows);
            const std::vector<ArrowColumnType>& types = table->latest->Types();
            table->plans.resize(types.size());
            for (std::size_t k = 0; k < types.size(); ++k) {
                SqliteColumnPlan& plan = table->plans[k];
                plan.type = types[k];
                plan.affinity = infrastructure::AffinityOfDeclaredType(def.declaredTypes[def.columns[k].position]);
                if (!StoredAsConverted(plan.type.kind, plan.affinity)) exact_ = false;
                // A decimal of more than 15 digits may have no exact double,
                // which a pass would find only as it reads: too late to run
                // the statement another way once rows are given.
                if (plan.type.kind == ArrowKind::Decimal128 && plan.type.precision > 15) exact_ = false;
            }
        }
        tables_.push_back(std::move(table));
    }
}

SqliteScanTables::~SqliteScanTables() = default;

bool SqliteScanTables::MayRunBesideOthers() const {
    for (const auto& table : tables_) {
        if (table->latest && !table->latest->MayRunBesideOthers()) return false;
    }
    return true;
}

std::optional<SqliteScanTables::PassReport> SqliteScanTables::Report(std::size_t t) const {
    const Table& table = *tables_.at(t);
    std::lock_guard<std::mutex> lock(table.busy);
    if (!table.latest) return std::nullopt;
    return PassReport{table.latest->Damage(), table.latest->RowsRead(), table.latest->StoredRowCount()};
}

void SqliteScanTables::RethrowFailure() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

// One pass over a table: the scan runs on a thread of its own and hands its
// batches over through a pipe; SQLite reads the current batch row by row.
class SqliteScanTables::Cursor : public sqlite3_vtab_cursor {
public:
    Cursor(SqliteScanTables& owner, Table& table) : sqlite3_vtab_cursor{}, owner_(owner), table_(table) {}
    ~Cursor() { StopPass(); }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // Starts a pass from the first row; a table read again gets a new scan.
    void Start() {
        StopPass();
        {
            std::shared_ptr<ColumnarScan> fresh;
            if (table_.latestUsed) {
                fresh = owner_.database_->ScanColumnPlaces(*table_.definition.source, table_.places, kBatchRows);
            }
            std::lock_guard<std::mutex> lock(table_.busy);
            if (fresh) table_.latest = std::move(fresh);
            table_.latestUsed = true;
            scan_ = table_.latest;
        }
        pipe_ = std::make_unique<BatchPipe>();
        process_ = getpid();
        atEnd_ = false;
        rowid_ = 0;
        ColumnarScan* scan = scan_.get();
        BatchPipe* pipe = pipe_.get();
        std::mutex* busy = &table_.busy;
        scanning_ = std::thread([this, scan, pipe, busy] {
            try {
                while (true) {
                    BatchPipe::Item item;
                    bool more = false;
                    {
                        std::lock_guard<std::mutex> lock(*busy);
                        more = scan->NextBatch(&item.array);
                    }
                    if (!more) break;
                    if (!pipe->Push(item)) return;  // the pass was stopped
                }
                BatchPipe::Item end;
                end.endOfTable = true;
                pipe->Push(end);
            } catch (const std::domain_error& e) {
                // A numeric wider than its column declares.
                scanError_ = std::make_exception_ptr(SqliteNotExact(e.what()));
                pipe->Stop();
            } catch (...) {
                scanError_ = std::current_exception();
                pipe->Stop();
            }
        });
        Advance();
    }

    // To the next row, taking the next batch when this one is done.
    void Advance() {
        if (atEnd_) return;  // the scanning thread is gone: nothing more comes
        ++row_;
        ++rowid_;
        while (batch_.release == nullptr || row_ >= batch_.length) {
            // Looked at once a batch (getpid is a system call): the rows of
            // the batch in hand are this process's own copy.
            if (Forked()) {
                // The scanning thread did not come along into this process.
                throw std::runtime_error("the rows of a query cannot be read in a process forked from the one "
                                         "that started it");
            }
            ReleaseBatch();
            BatchPipe::Item item;
            if (!pipe_->Pop(item, kWaitStep, [] { domain::CheckForInterruptionNow(); })) {
                // The scan stopped on an error, which it kept.
                scanning_.join();
                if (scanError_) std::rethrow_exception(scanError_);
                throw std::logic_error("a scan stopped without saying why");
            }
            if (item.endOfTable) {
                atEnd_ = true;
                return;
            }
            batch_ = item.array;
            row_ = 0;
        }
    }

    bool AtEnd() const { return atEnd_; }
    std::int64_t Rowid() const { return rowid_; }

    void Column(sqlite3_context* context, int position) {
        const int slot = position >= 0 && static_cast<std::size_t>(position) < table_.slotOfPosition.size()
                             ? table_.slotOfPosition[static_cast<std::size_t>(position)]
                             : -1;
        if (atEnd_ || slot < 0) {
            sqlite3_result_null(context);
            return;
        }
        SqliteColumnPlan& plan = table_.plans[static_cast<std::size_t>(slot)];
        infrastructure::SqliteValue v;
        if (!CellToSqlite(plan, *batch_.children[slot], row_, v)) {
            if (plan.type.kind == ArrowKind::Float32 || plan.type.kind == ArrowKind::Float64) {
                // The one float without an exact form: SQL binds NaN as this text.
                sqlite3_result_text(context, "NaN", 3, SQLITE_STATIC);
                return;
            }
            throw SqliteNotExact("a value of table " + table_.definition.name + " has no exact SQLite form");
        }
        using Type = infrastructure::SqliteValue::Type;
        switch (v.type) {
            case Type::Null: sqlite3_result_null(context); break;
            case Type::Integer:
                // A whole double is stored as an integer; SQLite reads it
                // back from a REAL column as a double.
                if (plan.affinity == infrastructure::SqliteAffinity::Real) {
                    sqlite3_result_double(context, static_cast<double>(v.integer));
                } else {
                    sqlite3_result_int64(context, v.integer);
                }
                break;
            case Type::Real: sqlite3_result_double(context, v.real); break;
            case Type::Text:
                sqlite3_result_text64(context, reinterpret_cast<const char*>(v.bytes), v.size, SQLITE_TRANSIENT,
                                      SQLITE_UTF8);
                break;
            case Type::Blob: sqlite3_result_blob64(context, v.bytes, v.size, SQLITE_TRANSIENT); break;
        }
    }

private:
    void ReleaseBatch() {
        if (batch_.release != nullptr) batch_.release(&batch_);
        batch_ = ArrowArray{};
    }

    // Whether this pass was started in another process, this one forked from
    // it: its scanning thread is not here, and the locks it shared with it
    // are as the fork found them.
    bool Forked() const { return pipe_ && process_ != getpid(); }

    // Stops the scanning thread, if one runs, and drops what it made.
    void StopPass() {
        if (Forked()) {
            // Nothing here can be joined, stopped or freed safely (a lock may
            // be held for good, the batches' memory came from the other
            // process's pools): forget it all.
            scanning_.detach();
            static_cast<void>(pipe_.release());
            batch_ = ArrowArray{};
            scanError_ = nullptr;
            return;
        }
        if (pipe_) pipe_->Stop();
        if (scanning_.joinable()) scanning_.join();
        ReleaseBatch();
        pipe_.reset();  // releases the batches still queued
        scanError_ = nullptr;
    }

    SqliteScanTables& owner_;
    Table& table_;
    std::shared_ptr<ColumnarScan> scan_;  // this pass's
    std::unique_ptr<BatchPipe> pipe_;
    std::thread scanning_;
    std::exception_ptr scanError_;  // set by the scanning thread before it stops the pipe
    ArrowArray batch_{};
    pid_t process_ = 0;  // that started the pass
    std::int64_t row_ = 0;
    std::int64_t rowid_ = 0;
    bool atEnd_ = true;
};

namespace {

struct ScanVtab : sqlite3_vtab {
    SqliteScanTables* owner = nullptr;
    SqliteScanTables::Table* table = nullptr;
};

// SQLite's calls into the module. None may let an exception through: each
// keeps it for RethrowFailure and returns an error, which stops the statement.
struct Module {
    static SqliteScanTables& Owner(sqlite3_vtab* vtab) { return *static_cast<ScanVtab*>(vtab)->owner; }

    template <typename Body>
    static int Guarded(sqlite3_vtab* vtab, Body&& body) {
        try {
            body();
            return SQLITE_OK;
        } catch (...) {
            Owner(vtab).KeepFailure(std::current_exception());
            sqlite3_free(vtab->zErrMsg);
            vtab->zErrMsg = sqlite3_mprintf("%s", "reading the table stopped");
            return SQLITE_ERROR;
        }
    }

    static int Connect(sqlite3* connection, void* client, int argc, const char* const* argv, sqlite3_vtab** out,
                       char** message) {
        auto& owner = *static_cast<SqliteScanTables*>(client);
        SqliteScanTables::Table* table = nullptr;
        if (argc == 4) table = TableAt(owner, argv[3]);
        if (table == nullptr || !table->definition.source) {
            *message = sqlite3_mprintf("%s", "no such table to scan");
            return SQLITE_ERROR;
        }
        const int rc = sqlite3_declare_vtab(connection, table->definition.createSql.c_str());
        if (rc != SQLITE_OK) return rc;
        auto* vtab = new ScanVtab();
        vtab->owner = &owner;
        vtab->table = table;
        *out = vtab;
        return SQLITE_OK;
    }
    // The table a declaration's argument names: its place, in digits.
    static SqliteScanTables::Table* TableAt(SqliteScanTables& owner, const char* text) {
        char* end = nullptr;
        const unsigned long long k = std::strtoull(text, &end, 10);
        if (end == text || *end != '\0') return nullptr;
        return owner.TableAt(static_cast<std::size_t>(k));
    }

    static int BestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
        // A full pass, whatever the constraints: SQLite checks them itself.
        info->estimatedCost = 1e9;
        info->estimatedRows = 1000000;
        return SQLITE_OK;
    }
    static int Disconnect(sqlite3_vtab* vtab) {
        delete static_cast<ScanVtab*>(vtab);
        return SQLITE_OK;
    }
    static int Open(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
        auto* scanVtab = static_cast<ScanVtab*>(vtab);
        return Guarded(vtab, [&] { *out = new SqliteScanTables::Cursor(*scanVtab->owner, *scanVtab->table); });
    }
    static int Close(sqlite3_vtab_cursor* cursor) {
        delete static_cast<SqliteScanTables::Cursor*>(cursor);
        return SQLITE_OK;
    }
    static int Filter(sqlite3_vtab_cursor* cursor, int, const char*, int, sqlite3_value**) {
        return Guarded(cursor->pVtab, [&] { static_cast<SqliteScanTables::Cursor*>(cursor)->Start(); });
    }
    static int Next(sqlite3_vtab_cursor* cursor) {
        return Guarded(cursor->pVtab, [&] { static_cast<SqliteScanTables::Cursor*>(cursor)->Advance(); });
    }
    static int Eof(sqlite3_vtab_cursor* cursor) { return static_cast<SqliteScanTables::Cursor*>(cursor)->AtEnd(); }
    static int Column(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int position) {
        return Guarded(cursor->pVtab,
                       [&] { static_cast<SqliteScanTables::Cursor*>(cursor)->Column(context, position); });
    }
    static int Rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* out) {
        *out = static_cast<SqliteScanTables::Cursor*>(cursor)->Rowid();
        return SQLITE_OK;
    }
};

sqlite3_module MakeModule() {
    sqlite3_module m{};
    m.iVersion = 1;
    m.xCreate = &Module::Connect;
    m.xConnect = &Module::Connect;
    m.xBestIndex = &Module::BestIndex;
    m.xDisconnect = &Module::Disconnect;
    m.xDestroy = &Module::Disconnect;
    m.xOpen = &Module::Open;
    m.xClose = &Module::Close;
    m.xFilter = &Module::Filter;
    m.xNext = &Module::Next;
    m.xEof = &Module::Eof;
    m.xColumn = &Module::Column;
    m.xRowid = &Module::Rowid;
    return m;
}

const sqlite3_module kModule = MakeModule();

}  // namespace

bool SqliteScanTables::Declare(sqlite3* connection) {
    if (sqlite3_create_module_v2(connection, kModuleName, &kModule, this, nullptr) != SQLITE_OK) return false;
    for (std::size_t k = 0; k < tables_.size(); ++k) {
        const SqliteCopyTable& def = tables_[k]->definition;
        const std::string sql = def.source ? "CREATE VIRTUAL TABLE " + QuotedIdentifier(def.name) + " USING " +
                                                 kModuleName + "(" + std::to_string(k) + ")"
                                           : def.createSql;
        if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    }
    return true;
}

}  // namespace sdf::application
