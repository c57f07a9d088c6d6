/*
 * Copies tables of an open database into a new SQLite file and reports what each table's scan
 * skipped. SqliteTables turns the Python tuples into native table descriptions. CopyToSqlite
 * validates the callback, builds the copy, returns None when the copy is not exact, and otherwise
 * writes while checking for signals. It then returns one damage entry per table.
 */
#include "sdf/bindings/sqlite_copy_bindings.hpp"

#include <cstdint>
#include <functional>
#include <memory>

#include "sdf/application/sqlce_database.hpp"
#include "sdf/application/sqlite_copy.hpp"
#include "sdf/bindings/damage_bindings.hpp"
#include "sdf/bindings/python_signals.hpp"

namespace py = pybind11;

namespace sdf::bindings {

std::vector<application::SqliteCopyTable> SqliteTables(const std::vector<SqliteCopyTableArg>& tables) {
    std::vector<application::SqliteCopyTable> out;
    out.reserve(tables.size());
    for (const auto& [name, createSql, declaredTypes, source, columns] : tables) {
        application::SqliteCopyTable table;
        table.name = name;
        table.createSql = createSql;
        table.declaredTypes = declaredTypes;
        // A None source leaves table.source at its default.
        if (source) table.source = source->value;
        for (const auto& [place, position] : columns) table.columns.push_back({place, position});
        out.push_back(std::move(table));
    }
    return out;
}

py::object CopyToSqlite(const DatabaseHandle& self, const PathArg& path, const std::vector<SqliteCopyTableArg>& tables,
                        const py::object& progress) {
    // Checked before any work, so a bad callback fails before anything is written.
    if (!progress.is_none() && !PyCallable_Check(progress.ptr())) throw py::type_error("progress must be callable");
    application::SqliteCopy copy(self.Require(), SqliteTables(tables));
    // A copy that is not exact returns None without writing at all.
    if (!copy.Exact()) return py::none();

    // Called between batches on the scanning thread, which may have let the
    // interpreter go: the callback takes it for the call.
    std::function<void(std::uint64_t)> report;
    if (!progress.is_none()) {
        // Captures progress by reference, which holds because report is used only inside Write
        // during this call.
        report = [&progress](std::uint64_t rows) {
            py::gil_scoped_acquire locked;
            progress(rows);
        };
    }
    bool written = false;
    {
        // Signal checks cover only the write; their scope closes before the damage is read.
        InterruptibleByPython interruptible;
        // Kept alive by this share if close() runs on another thread meanwhile.
        std::shared_ptr<application::SqlceDatabase> alive = self.database;
        // A copy that cannot run beside other readers keeps the interpreter lock throughout.
        if (copy.MayRunBesideOthers()) {
            py::gil_scoped_release released;
            written = copy.Write(path.value, report);
        } else {
            written = copy.Write(path.value, report);
        }
    }
    if (!written) return py::none();
    py::list damage;
    for (std::size_t t = 0; t < tables.size(); ++t) {
        const application::ColumnarScan* scan = copy.Scan(t);
        // A table whose scan is null gets None in its slot, so the result keeps one entry per
        // table, in order.
        if (scan == nullptr) {
            damage.append(py::none());
        } else {
            damage.append(WalkDamageToPython(scan->Damage(), scan->RowsRead(), scan->StoredRowCount()));
        }
    }
    return std::move(damage);
}

}  // namespace sdf::bindings
