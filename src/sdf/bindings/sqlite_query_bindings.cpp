/*
 * Exposes to Python one read-only SQLite statement run straight over table scans. QueryScans is
 * installed as SqlceDatabase.query_scans. It builds an application::SqliteQuery and wraps it in a
 * SqliteQueryRows, or returns None when the statement is not prepared or cannot run beside other
 * readers. Each iteration goes through NextRow, which steps the statement with the interpreter
 * lock released and turns every column into a Python value with ToPython. Statement errors become
 * the matching sqlite3 exception through RaiseSqliteError, and SqliteNotExact becomes
 * QueryNotExact through a translator added at registration.
 */
#include "sdf/bindings/sqlite_query_bindings.hpp"

#ifdef SDFKIT_HAVE_SQLITE

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "sdf/application/sqlce_database.hpp"
#include "sdf/application/sqlite_query.hpp"
#include "sdf/bindings/call_errors.hpp"
#include "sdf/bindings/damage_bindings.hpp"
#include "sdf/bindings/python_signals.hpp"
#include "sdf/bindings/registration.hpp"
#include "sdf/bindings/sqlite_copy_bindings.hpp"

namespace py = pybind11;

namespace sdf::bindings {

namespace {

// Held for the life of the process, as the module's other exception classes.
PyObject* g_queryNotExact = nullptr;

// State of one result iteration. `handle` is a raw pointer into the same database whose Python
// object `database` holds.
struct SqliteQueryRows {
    std::unique_ptr<application::SqliteQuery> query;
    // The number of tables passed to query_scans; the damage property returns exactly this many
    // entries.
    std::size_t tables = 0;
    py::object database;  // the Python SqlceDatabase, kept alive while rows are read
    const DatabaseHandle* handle = nullptr;
    // A row is being read, without the interpreter lock: set and cleared
    // with the lock held, so a second thread is turned away, not let into
    // the same SQLite statement.
    bool busy = false;
};

// The class of sqlite3's own error for a result code, as its cursor raises it.
py::object SqliteErrorClass(int code) {
    // Imported on each call; after the first import Python returns the module from its cache.
    py::module_ sqlite3 = py::module_::import("sqlite3");
    switch (code) {
        // Out of memory maps to the built-in MemoryError rather than a sqlite3 class. Any code not
        // listed, such as SQLITE_BUSY, falls to OperationalError.
        case SQLITE_NOMEM: return py::reinterpret_borrow<py::object>(PyExc_MemoryError);
        case SQLITE_TOOBIG: return sqlite3.attr("DataError");
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH: return sqlite3.attr("IntegrityError");
        case SQLITE_CORRUPT: return sqlite3.attr("DatabaseError");
        default: return sqlite3.attr("OperationalError");
    }
}

// Builds the exception, sets it as the pending Python error and throws error_already_set, so
// pybind11 passes that exact instance to the caller.
[[noreturn]] void RaiseSqliteError(int code, const std::string& message) {
    py::object error = SqliteErrorClass(code)(message);
    // The MemoryError instance is left without the sqlite_errorcode and sqlite_errorname
    // attributes.
    if (code != SQLITE_NOMEM) {
        error.attr("sqlite_errorcode") = code;
        error.attr("sqlite_errorname") = sqlite3_errstr(code);
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// One result value as sqlite3's cursor gives it: int, float, str, bytes or None.
py::object ToPython(const infrastructure::SqliteValue& v, const std::string& column) {
    using Type = infrastructure::SqliteValue::Type;
    const char* bytes = reinterpret_cast<const char*>(v.bytes);
    switch (v.type) {
        case Type::Integer: return py::int_(v.integer);
        case Type::Real: return py::float_(v.real);
        case Type::Text: {
            // An empty value is decoded from a literal empty string, so a zero size never relies
            // on the value's byte pointer.
            PyObject* text = PyUnicode_DecodeUTF8(v.size == 0 ? "" : bytes, static_cast<Py_ssize_t>(v.size), nullptr);
            if (text == nullptr) {
                // The message of sqlite3's cursor, word for word.
                PyErr_Clear();
                py::str shown = py::reinterpret_steal<py::str>(
                    PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(v.size), "replace"));
                if (!shown) throw py::error_already_set();
                RaiseSqliteError(SQLITE_ERROR, "Could not decode to UTF-8 column '" + column + "' with text '" +
                                                   shown.cast<std::string>() + "'");
            }
            return py::reinterpret_steal<py::object>(text);
        }
        case Type::Blob: return py::bytes(v.size == 0 ? "" : bytes, v.size);
        case Type::Null: break;
    }
    return py::none();
}

// Holds SqliteQueryRows::busy for one call (set and cleared with the lock held).
class BusyWhile {
public:
    // A second entry while the flag is set raises ValueError and leaves the flag alone. The
    // destructor clears it on every exit from NextRow, including StopIteration and raised SQLite
    // errors.
    explicit BusyWhile(bool& busy) : busy_(busy) {
        if (busy_) throw py::value_error("the rows are being read on another thread");
        busy_ = true;
    }
    ~BusyWhile() { busy_ = false; }
    BusyWhile(const BusyWhile&) = delete;
    BusyWhile& operator=(const BusyWhile&) = delete;

private:
    bool& busy_;
};

py::tuple NextRow(SqliteQueryRows& self) {
    // Checked before the busy flag is taken, so a closed database fails without marking the rows
    // busy.
    self.handle->Require();
    BusyWhile busy(self.busy);
    application::SqliteQuery& query = *self.query;
    bool row = false;
    try {
        InterruptibleByPython interruptible;
        // Kept alive by this share if close() runs on another thread meanwhile.
        std::shared_ptr<application::SqlceDatabase> alive = self.handle->database;
        // Released only inside this block. The lock is back before the catch raises and before
        // ToPython builds Python objects.
        py::gil_scoped_release released;
        row = query.Step();
    } catch (const application::SqliteStatementError& e) {
        RaiseSqliteError(e.Code(), e.what());
    }
    // A step that yields no row ends the iteration.
    if (!row) throw py::stop_iteration();
    const std::vector<std::string>& names = query.Names();
    py::tuple out(names.size());
    // The column name serves only the message raised for text that does not decode.
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = ToPython(query.Value(i), names[i]);
    return out;
}

py::object QueryScans(const DatabaseHandle& self, const TextArg& sql, const std::vector<SqliteCopyTableArg>& tables,
                      const std::vector<TextArg>& allowedFunctions) {
    // Argument strings are copied out before the database is checked.
    std::vector<std::string> allowed;
    for (const TextArg& name : allowedFunctions) allowed.push_back(name.value);
    self.Require();
    auto query = std::make_unique<application::SqliteQuery>(self.database, SqliteTables(tables), sql.value, allowed);
    // The scans run on threads of their own, beside whatever else reads.
    if (!query->Prepared() || !query->MayRunBesideOthers()) return py::none();
    SqliteQueryRows rows;
    rows.query = std::move(query);
    rows.tables = tables.size();
    // Keeps the database's Python object alive as long as the rows, because `handle` points into
    // it.
    rows.database = py::cast(&self, py::return_value_policy::reference);
    rows.handle = &self;
    return py::cast(std::move(rows));
}

}  // namespace

// The exception class and translator come first, then the rows class, and last the method. The
// method is attached to SqlceDatabase, so that class must already be registered on `m`.
void RegisterSqliteQuery(py::module_& m) {
    std::string qualified = py::str(m.attr("__name__")).cast<std::string>() + ".QueryNotExact";
    // Named after the module, e.g. "mymod.QueryNotExact" for a module named mymod. It derives from
    // Exception and is never released.
    g_queryNotExact = PyErr_NewException(qualified.c_str(), PyExc_Exception, nullptr);
    if (g_queryNotExact == nullptr) throw py::error_already_set();
    m.attr("QueryNotExact") = py::handle(g_queryNotExact);
    // Only SqliteNotExact is handled here; any other exception escapes this translator for the
    // next one to handle.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const application::SqliteNotExact& e) {
            PyErr_SetString(g_queryNotExact, e.what());
        }
    });

    auto cls = py::class_<SqliteQueryRows>(
                   m, "SqliteQueryRows",
                   "The rows of a statement run by SqlceDatabase.query_scans(), as tuples, read as they are "
                   "iterated; it can be iterated once.")
                   .def_property_readonly(
                       "names", [](const SqliteQueryRows& self) { return self.query->Names(); },
                       "The names of the result's columns.")
                   .def_property_readonly(
                       "damage",
                       [](const SqliteQueryRows& self) {
                           // One entry per table, in the order the tables were passed, with None
                           // where there is no report.
                           py::list out;
                           for (std::size_t t = 0; t < self.tables; ++t) {
                               const auto report = self.query->Report(t);
                               if (!report) {
                                   out.append(py::none());
                               } else {
                                   out.append(WalkDamageToPython(report->damage, report->rowsRead,
                                                                 report->storedRowCount));
                               }
                           }
                           return out;
                       },
                       "Per table, what its last scan skipped so far (None for a table declared empty).")
                   .def("__iter__", [](py::object self) { return self; })
                   .def("__next__", &NextRow);
    RefuseArgumentsToNext(cls);
    RefuseConstructionFromPython(cls);

    // A method of SqlceDatabase, registered before this.
    py::object database = m.attr("SqlceDatabase");
    // py::sibling chains onto an existing query_scans attribute if there is one, so earlier
    // overloads remain reachable.
    py::cpp_function method(&QueryScans, py::name("query_scans"), py::is_method(database),
                            py::sibling(py::getattr(database, "query_scans", py::none())), py::arg("sql"),
                            py::arg("tables"), py::arg("allowed_functions"),
                            "Run one read-only SQL statement over tables served straight from their scans. tables: "
                            "as for copy_to_sqlite (the tables without a source are declared empty); "
                            "allowed_functions: the only functions the statement may call. Returns SqliteQueryRows, "
                            "or None when the statement cannot run so (a column SQLite would store otherwise, a "
                            "statement that does not compile over these tables or does more than read): run it over "
                            "a copy instead. Iterating the rows raises sqlite3's errors as its cursor does, and "
                            "QueryNotExact when a value turns out to need SQLite's own conversion.");
    database.attr("query_scans") = method;
}

}  // namespace sdf::bindings

#else

namespace sdf::bindings {

// Without SQLite the module has no SqliteQueryRows, QueryNotExact or query_scans.
void RegisterSqliteQuery(pybind11::module_&) {}

}  // namespace sdf::bindings

#endif
