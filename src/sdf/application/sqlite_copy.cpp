/*
 * Copies chosen columns of database tables into a new SQLite file without SQL statements. The
 * constructor opens one columnar scan for each table with a source and builds a cell plan for each
 * copied column. If any column's kind and affinity fail StoredAsConverted, it clears exact_. Write
 * keeps the scan on the calling thread, which pushes batches and end-of-table markers through a
 * BatchPipe in table order. A second thread pops them in that same order, converts the cells and
 * adds rows to the writer. Either side stops the pipe on error or on a value with no exact form,
 * so the other stops waiting.
 */
#include "sdf/application/sqlite_copy.hpp"

#include <exception>
#include <stdexcept>
#include <thread>

#include "sdf/application/batch_pipe.hpp"
#include "sdf/application/sqlce_database.hpp"
#include "sdf/infrastructure/sqlite_file_writer.hpp"

namespace sdf::application {

namespace {

using infrastructure::SqliteValue;

// Rows per batch of the scans: what one batch holds is written out before
// the next is read.
constexpr std::uint64_t kBatchRows = 65536;

}  // namespace

struct SqliteCopy::ColumnPlan {
    SqliteColumnPlan cells;
    std::size_t position;  // in the SQLite table
};

namespace {

// Releases a batch whatever happens to the copy.
struct BatchGuard {
    ArrowArray array{};
    // Batches from the scan carry their own release callback, called here on every exit path.
    ~BatchGuard() {
        if (array.release != nullptr) array.release(&array);
    }
};

}  // namespace

SqliteCopy::SqliteCopy(const SqlceDatabase& database, std::vector<SqliteCopyTable> tables)
    : tables_(std::move(tables)), plans_(tables_.size()) {
    for (std::size_t t = 0; t < tables_.size(); ++t) {
        const SqliteCopyTable& table = tables_[t];
        if (!table.source) {
            scans_.emplace_back();
            continue;
        }
        std::vector<std::size_t> places;
        for (const SqliteCopyColumn& c : table.columns) {
            // Positions are checked before the scan is made.
            if (c.position >= table.declaredTypes.size()) {
                throw std::invalid_argument("a column position outside its SQLite table");
            }
            places.push_back(c.place);
        }
        scans_.push_back(database.ScanColumnPlaces(*table.source, std::move(places), kBatchRows));
        // Types follow the order of `places`, so index k matches table.columns[k].
        const std::vector<ArrowColumnType>& types = scans_.back()->Types();
        for (std::size_t k = 0; k < table.columns.size(); ++k) {
            ColumnPlan plan{};
            plan.cells.type = types[k];
            plan.cells.affinity =
                infrastructure::AffinityOfDeclaredType(table.declaredTypes[table.columns[k].position]);
            plan.position = table.columns[k].position;
            if (!StoredAsConverted(plan.cells.type.kind, plan.cells.affinity)) exact_ = false;
            plans_[t].push_back(plan);
        }
    }
}

SqliteCopy::~SqliteCopy() = default;

bool SqliteCopy::MayRunBesideOthers() const {
    for (const auto& scan : scans_) {
        if (scan && !scan->MayRunBesideOthers()) return false;
    }
    return true;
}

bool SqliteCopy::Write(const std::string& path, const std::function<void(std::uint64_t)>& progress) {
    // Write requires an exact copy.
    if (!exact_) throw std::logic_error("a SQLite copy written although it is not exact");
    infrastructure::SqliteFileWriter writer(path);

    // The scan stays on this thread (where a caller looks for interruption);
    // encoding and writing the records runs beside it on a thread of its own.
    BatchPipe pipe;
    std::exception_ptr writeError;  // each side sets only its own flags
    bool writerInexact = false;
    bool scanInexact = false;
    std::thread writing([&] {
        try {
            std::vector<SqliteValue> row;
            for (std::size_t t = 0; t < tables_.size(); ++t) {
                const SqliteCopyTable& table = tables_[t];
                std::vector<ColumnPlan>& columns = plans_[t];
                // Each table starts from a row of NULLs; only the copied positions are
                // overwritten, so the other columns stay NULL for every row.
                row.assign(table.declaredTypes.size(), SqliteValue{});
                writer.BeginTable(table.name, table.createSql);
                while (true) {
                    BatchPipe::Item item;
                    // Pop fails only once the scan side has stopped the pipe.
                    if (!pipe.Pop(item)) throw std::runtime_error("the scan stopped");
                    // Tables without a source send just this marker, so they are still created,
                    // with no rows.
                    if (item.endOfTable) break;
                    BatchGuard batch;
                    batch.array = item.array;
                    const ArrowArray& array = batch.array;
                    // The first value without an exact form ends the copy; that row is not added.
                    for (std::int64_t r = 0; r < array.length && !writerInexact; ++r) {
                        for (std::size_t k = 0; k < columns.size(); ++k) {
                            if (!CellToSqlite(columns[k].cells, *array.children[k], r, row[columns[k].position])) {
                                writerInexact = true;
                                break;
                            }
                        }
                        if (!writerInexact) writer.AddRow(row.data(), row.size());
                    }
                    if (writerInexact) {
                        // Stopping the pipe makes the scan's next Push fail, so it reads no
                        // further.
                        pipe.Stop();
                        return;
                    }
                }
                writer.EndTable();
            }
            writer.Finish();
        } catch (...) {
            writeError = std::current_exception();
            pipe.Stop();
        }
    });

    std::exception_ptr scanError;
    try {
        for (std::size_t t = 0; t < tables_.size(); ++t) {
            bool going = true;
            if (ColumnarScan* scan = scans_[t].get()) {
                while (going) {
                    BatchPipe::Item item;
                    item.table = t;
                    try {
                        // NextBatch returns false at the end of the table's rows.
                        if (!scan->NextBatch(&item.array)) break;
                    } catch (const std::domain_error&) {
                        // A numeric wider than its column declares: no decimal128
                        // holds it, and the SQL path reads its rows one by one.
                        scanInexact = true;
                        going = false;
                        break;
                    }
                    const auto rows = static_cast<std::uint64_t>(item.array.length);
                    // Push fails once the writer has stopped the pipe; progress is then not
                    // reported.
                    going = pipe.Push(item);
                    if (going && progress) progress(rows);
                }
            }
            // After a stop, no end marker is sent and later tables are skipped.
            if (!going) break;
            BatchPipe::Item end;
            end.table = t;
            end.endOfTable = true;
            if (!pipe.Push(end)) break;
        }
    } catch (...) {
        scanError = std::current_exception();
    }
    // Stopping the pipe lets the writer's Pop fail instead of waiting. Joining must come before
    // any rethrow, since the thread refers to this frame's locals.
    if (scanError || scanInexact) pipe.Stop();
    writing.join();
    if (scanError) std::rethrow_exception(scanError);
    // Inexactness is checked before writeError because a scan-side stop makes the writer throw
    // "the scan stopped", which is not a real write failure.
    if (scanInexact || writerInexact) {
        // exact_ is cleared so Exact() reports the outcome afterwards.
        exact_ = false;
        return false;
    }
    if (writeError) std::rethrow_exception(writeError);
    return true;
}

}  // namespace sdf::application
