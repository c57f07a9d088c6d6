// The Python classes SqlceDatabase, ColumnSchema and TableRowIterator.
//
// A Python SqlceDatabase owns one facade through a DatabaseHandle. close()
// (or leaving a `with` block) destroys the facade at once, which closes the
// file; from then on every method of the database, of its row iterators and
// of its LazyLob values raises ValueError "database is closed". Iterators
// and LazyLob values hold a reference to the database object, so the facade
// they borrow from stays alive for as long as they do.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "sdf/application/sqlce_database.hpp"
#include "sdf/application/table_row_range.hpp"
#include "sdf/bindings/arguments.hpp"
#include "sdf/bindings/call_errors.hpp"
#include "sdf/bindings/column_names.hpp"
#include "sdf/bindings/open_arguments.hpp"
#include "sdf/bindings/python_signals.hpp"
#include "sdf/bindings/damage_bindings.hpp"
#include "sdf/bindings/registration.hpp"
#include "sdf/bindings/scan_bindings.hpp"
#include "sdf/bindings/sqlite_copy_bindings.hpp"
#include "sdf/bindings/value_conversion.hpp"

namespace py = pybind11;

namespace sdf::bindings {

// These members are defined here, where SqlceDatabase is a complete type; the header sees only a
// forward declaration.
DatabaseHandle::DatabaseHandle() = default;
// The unique_ptr moves into the shared_ptr member, so a scan can later take a share of the facade.
DatabaseHandle::DatabaseHandle(std::unique_ptr<application::SqlceDatabase> db) : database(std::move(db)) {}
// A moved-from shared_ptr is empty, so a moved-from handle reads as closed and Require() raises.
DatabaseHandle::DatabaseHandle(DatabaseHandle&&) noexcept = default;
DatabaseHandle& DatabaseHandle::operator=(DatabaseHandle&&) noexcept = default;
DatabaseHandle::~DatabaseHandle() = default;

// Every database method calls this first; once Close() has run, the null pointer turns each call
// into ValueError.
application::SqlceDatabase& DatabaseHandle::Require() const {
    if (database == nullptr) throw py::value_error("database is closed");
    return *database;
}

// reset drops only this handle's reference; a scan still holding a share keeps the facade until it
// finishes.
void DatabaseHandle::Close() noexcept { database.reset(); }

namespace {

// The native side of a Python TableRowIterator: the range, the iterator on
// the row the next __next__ returns, and the end iterator.
struct TableRowIterator {
    // The range lives in the same native object as the iterators that walk it, for the life of the
    // Python iterator.
    application::TableRowRange range;
    // current moves only after a row has been converted, so a conversion that raises leaves it on
    // that row, and the damage property reports from it.
    application::TableRowRange::Iterator current;
    application::TableRowRange::Iterator end;
    // owner keeps the Python database object alive and lets each step check that it is still open.
    ValueOwner owner;
    // One RowKeys serves the whole walk and is handed to every row conversion.
    RowKeys keys;
    // Picks RowToDictUndecodableAsNone, which turns cells Python refuses into None, over
    // RowToDict.
    bool undecodableAsNone = false;
};

// The Python object of `self` (pybind11 finds the existing instance).
ValueOwner OwnerOf(const DatabaseHandle& self) {
    // The handle pointer is stored beside the object, so RequireOpen has the native side at hand.
    return ValueOwner{py::cast(&self, py::return_value_policy::reference), &self};
}

using RowDict = py::typing::Dict<py::str, py::object>;
using RowList = py::typing::List<RowDict>;

RowDict NextRow(TableRowIterator& self) {
    // This check comes first, so next() on a closed database raises ValueError instead of reading
    // a released file.
    self.owner.RequireOpen();
    // current is not moved at the end, so every later call raises StopIteration again.
    if (self.current == self.end) throw py::stop_iteration();
    // reinterpret_steal takes over the reference released from the py::dict, retyping it as
    // RowDict without changing its count.
    RowDict row = py::reinterpret_steal<RowDict>(
        (self.undecodableAsNone ? RowToDictUndecodableAsNone(*self.current, self.keys, self.owner)
                                : RowToDict(*self.current, self.keys, self.owner))
            .release());
    // Converting may run arbitrary code (a collection); look again before
    // the next row is read through the file.
    self.owner.RequireOpen();
    // Advancing comes last, after both open checks and after the row dict is owned by `row`.
    ++self.current;
    return row;
}

// The type's tp_iternext: NextRow for `for` loops and next(), without
// pybind11's argument and overload dispatch on every row. __next__ stays the
// bound method and does the same.
PyObject* IterNext(PyObject* self) {
    // tp_iternext is called from C, so no C++ exception may leave it; every failure must become
    // nullptr with a Python error set.
    try {
        // The native object straight from the instance. One made by __new__
        // alone (iterators come only from iterate_table) holds none.
        const py::detail::value_and_holder vh =
            reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(nullptr, false);
        // Raising TypeError here avoids touching a holder that was never built.
        if (!vh || !vh.holder_constructed()) {
            PyErr_SetString(PyExc_TypeError, "TableRowIterator is not initialized");
            return nullptr;
        }
        // release hands the new reference to the caller. A py::stop_iteration thrown by NextRow
        // becomes a set StopIteration below, which for loops and next() take as the end.
        return NextRow(*static_cast<TableRowIterator*>(vh.value_ptr())).release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();  // as pybind11's own dispatch does
        return nullptr;
    }
}

// Each stored name is converted through TextToPython into a list sized up front.
py::typing::List<py::str> ListTables(const DatabaseHandle& self) {
    std::vector<std::string> names = self.Require().ListTables();
    py::typing::List<py::str> result(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) result[i] = TextToPython(names[i]);
    return result;
}

// The facade's schema carries the stored names. They are replaced by the distinct Python names, so
// a duplicated column appears with the same NAME_2 style name as in columns() and the row dicts.
py::typing::List<application::ColumnSchema> TableSchema(const DatabaseHandle& self, const TextArg& tableName) {
    std::vector<application::ColumnSchema> schema = self.Require().TableSchema(tableName.value);
    // ColumnNamesOf issues its rename warning here, before any list is built, and can raise if
    // warnings are turned into errors.
    std::vector<std::string> names = ColumnNamesOf(self.Require().RequireTable(tableName.value));
    py::typing::List<application::ColumnSchema> result(schema.size());
    for (std::size_t i = 0; i < schema.size(); ++i) {
        // A name is replaced only while ColumnNamesOf has one at that position; past its end the
        // stored name stays.
        if (i < names.size()) schema[i].name = std::move(names[i]);
        // The moved ColumnSchema becomes a new Python ColumnSchema object.
        result[i] = py::cast(std::move(schema[i]));
    }
    return result;
}

// These are the same distinct names that table_schema and the row dicts use, and the same rename
// warning is issued.
py::typing::List<py::str> Columns(const DatabaseHandle& self, const TextArg& tableName) {
    std::vector<std::string> names = ColumnNamesOf(self.Require().RequireTable(tableName.value));
    py::typing::List<py::str> result(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) result[i] = TextToPython(names[i]);
    return result;
}

// Reads every page of the file (the page pass, the catalog) without the
// interpreter lock: nothing here touches a Python object. Ctrl-C is looked
// for between page runs.
std::unique_ptr<application::SqlceDatabase> Open(const std::string& path, const std::string* password) {
    // Locals are destroyed in reverse order, so the lock is taken back before `interruptible`
    // ends; both therefore span the whole open.
    InterruptibleByPython interruptible;
    py::gil_scoped_release released;
    // A null pointer means no password was given; any string, even an empty one, selects the
    // password constructor.
    if (password == nullptr) return std::make_unique<application::SqlceDatabase>(path);
    return std::make_unique<application::SqlceDatabase>(path, *password);
}

// Rows between two looks for Ctrl-C while a whole table is read.
constexpr std::uint32_t kRowsPerSignalCheck = 4096;

// Unlike Open, this keeps the lock throughout, because each row becomes a dict as soon as it is
// read.
RowList ReadTable(const DatabaseHandle& self, const TextArg& tableName) {
    InterruptibleByPython interruptible;
    application::TableRowRange range = self.Require().IterateTable(tableName.value);
    ValueOwner owner = OwnerOf(self);
    RowKeys keys;
    RowList result;
    auto end = range.end();
    std::uint32_t rows = 0;
    for (auto it = range.begin(); it != end; ++it) {
        // PyList_Append takes its own reference; the temporary dict then drops its own, so the
        // list is the only owner of each row.
        if (PyList_Append(result.ptr(), RowToDict(*it, keys, owner).ptr()) != 0) throw py::error_already_set();
        // Converting a row can run Python code that closes the database; this check comes before
        // ++it reads on.
        owner.RequireOpen();
        // With 4096 rows per check, a 10000-row table looks for signals after rows 4096 and 8192;
        // a pending Ctrl-C surfaces as the Python error PyErr_CheckSignals set.
        if (++rows % kRowsPerSignalCheck == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return result;
}

// Builds the native side of a TableRowIterator. keys start empty, and the flag fixes the row
// converter for every later step of the walk.
TableRowIterator IterateTable(const DatabaseHandle& self, const TextArg& tableName, bool undecodableAsNone) {
    application::TableRowRange range = self.Require().IterateTable(tableName.value);
    ValueOwner owner = OwnerOf(self);
    auto end = range.end();
    auto begin = range.begin();
    return TableRowIterator{range, std::move(begin), std::move(end), std::move(owner), RowKeys(), undecodableAsNone};
}

// An unset precision or scale becomes None; a set one becomes an int from 0 to 255.
py::object OptionalByte(const std::optional<std::uint8_t>& value) {
    if (!value) return py::none();
    return py::int_(*value);
}

// The name goes through Python's repr, so quotes and escapes match Python's, while type_name is
// put between plain single quotes. to_string promotes the byte to int, so a precision of 18 prints
// as 18, giving for example "precision=18, scale=None)".
std::string SchemaRepr(const application::ColumnSchema& c) {
    std::string text = "ColumnSchema(ordinal=" + std::to_string(c.ordinal) + ", name=" +
                       py::repr(TextToPython(c.name)).cast<std::string>() + ", type_name='" +
                       std::string(c.typeName) + "', declared_size=" + std::to_string(c.declaredSize);
    text += ", precision=" + (c.precision ? std::to_string(*c.precision) : std::string("None"));
    text += ", scale=" + (c.scale ? std::to_string(*c.scale) : std::string("None")) + ")";
    return text;
}

}  // namespace

// __iter__ returns the same object by reference, so iter(it) is it.
void RegisterTableRowIterator(py::module_& m) {
    auto cls = py::class_<TableRowIterator>(
                   m, "TableRowIterator",
                   "Lazy row-by-row iterator over a table, produced by SqlceDatabase.iterate_table().")
                   .def("__iter__", [](TableRowIterator& self) -> TableRowIterator& { return self; },
                        py::return_value_policy::reference)
                   .def("__next__", &NextRow)
                   .def_property_readonly(
                       "damage", [](const TableRowIterator& self) { return WalkDamageToPython(self.current); },
                       "What this walk skipped or read only in part so far.");
    RefuseArgumentsToNext(cls);
    // The slot is set after pybind11 has built the type, so for loops and next() go straight to
    // IterNext.
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_iternext = &IterNext;
    RefuseConstructionFromPython(cls);
}

// Read-only views of the native ColumnSchema; text fields become str, and unset precision and
// scale become None.
void RegisterColumnSchema(py::module_& m) {
    using application::ColumnSchema;
    auto cls = py::class_<ColumnSchema>(m, "ColumnSchema", "Describes a single column of a table.")
        .def_property_readonly("ordinal", [](const ColumnSchema& c) { return c.ordinal; })
        .def_property_readonly("name", [](const ColumnSchema& c) { return TextToPython(c.name); })
        .def_property_readonly("type_name", [](const ColumnSchema& c) { return py::str(c.typeName.data(), c.typeName.size()); })
        .def_property_readonly("declared_size", [](const ColumnSchema& c) { return c.declaredSize; })
        .def_property_readonly("precision", [](const ColumnSchema& c) { return OptionalByte(c.precision); })
        .def_property_readonly("scale", [](const ColumnSchema& c) { return OptionalByte(c.scale); })
        .def("__repr__", &SchemaRepr);
    RefuseConstructionFromPython(cls);
}

void RegisterSqlceDatabase(py::module_& m) {
    using application::SqlceDatabase;
    // The Python class wraps the handle rather than the facade, so close() can destroy the facade
    // while the Python object lives on.
    auto cls = py::class_<DatabaseHandle>(m, "SqlceDatabase", "Reads tables, schemas and rows from a .sdf database file.")
        .def(py::init([](const PathArg& path) { return DatabaseHandle(Open(path.value, nullptr)); }),
             py::arg("path"), "Open a .sdf file at the given path.")
        .def(py::init([](const PathArg& path, const std::string& password) {
                 // The password is passed by address, so Open can tell "no password" apart from
                 // any password string.
                 return DatabaseHandle(Open(path.value, &password));
             }),
             py::arg("path"), py::arg("password"),
             "Open a password-protected .sdf file, auto-detecting its encryption mode.")
        .def("list_tables", &ListTables, "Return the names of all tables in the database.")
        .def("table_schema", &TableSchema, py::arg("table_name"), "Return the column schema of a table.")
        .def("read_table", &ReadTable, py::arg("table_name"),
             "Return every row of a table as a list of column-name -> value mappings.")
        .def("iterate_table", &IterateTable, py::arg("table_name"), py::kw_only(),
             py::arg("undecodable_as_none") = false,
             "Lazily iterate over the rows of a table, decoding one row at a time without materializing the whole "
             "table.")
        .def("get_encryption_mode", [](const DatabaseHandle& self) { return self.Require().GetEncryptionMode(); },
             "Return the encryption mode the database file was opened with.")
        .def("count", [](const DatabaseHandle& self, const TextArg& tableName) {
                 // The count keeps the interpreter lock, so a Ctrl-C can be noticed while the
                 // table's rows are counted.
                 InterruptibleByPython interruptible;
                 return self.Require().CountRows(tableName.value);
             },
             py::arg("table_name"), "Return the number of rows of a table, without decoding them.")
        .def("columns", &Columns, py::arg("table_name"), "Return the column names of a table in schema order.")
        .def("describe", &Describe, py::arg("table_name"),
             "Return the whole definition of a table: declared types, NOT NULL, identity, defaults, keys, foreign "
             "keys, indexes and the stored row count.")
        .def("scan", &ScanTable, py::arg("table_name"), py::arg("columns") = py::none(),
             py::arg("batch_rows") = 65536,
             "Read a table (or the named columns) natively as Arrow record batches of batch_rows rows; returns a "
             "TableArrowStream for any Arrow consumer (__arrow_c_stream__).")
        .def("copy_to_sqlite", &CopyToSqlite, py::arg("path"), py::arg("tables"), py::arg("progress") = py::none(),
             "Write tables into a new SQLite file at path (which must not exist) straight from the columnar scan. "
             "tables: (SQLite table name, CREATE TABLE statement, declared types of its columns, source table or "
             "None for a table left empty, [(column place in the source table, column position in the SQLite "
             "table)]). Each value is stored as inserting it through SQL would store it. Returns per table what its "
             "scan skipped (None for a table left empty), or None when some value needs SQLite's own conversion: "
             "the file is then incomplete, and the rows should be inserted through SQL. Raises OSError when the "
             "file cannot be created or written. progress, when given, is called with the rows of each batch as "
             "it is read.")
        .def("close", &DatabaseHandle::Close,
             "Close the file. Every later call on the database, its iterators and its LazyLob values raises "
             "ValueError.")
        .def_property_readonly("closed", &DatabaseHandle::IsClosed, "True once close() has been called.")
        .def("__enter__",
             [](const py::object& self) {
                 // Entering a with block on a closed database raises ValueError; otherwise the
                 // same Python object is returned as the block's target.
                 self.cast<const DatabaseHandle&>().Require();
                 return self;
             })
        .def("__exit__",
             [](DatabaseHandle& self, const py::object&, const py::object&, const py::object&) {
                 // Closing happens whether or not the block raised; returning False lets any
                 // exception from the block propagate.
                 self.Close();
                 return false;
             },
             py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
        .def_static("get_encryption_mode_from_file",
                    [](const PathArg& path) { return SqlceDatabase::GetEncryptionMode(path.value); },
                    py::arg("path"), "Return the encryption mode of a .sdf file without opening it.")
        .def_static("get_collation_from_file",
                    [](const PathArg& path) {
                        // The collation is read from the file alone and returned as a (locale_id,
                        // case_sensitive) tuple through pybind11's pair conversion.
                        const parsing::FileCollation c = SqlceDatabase::GetCollation(path.value);
                        return std::make_pair(c.localeId, c.caseSensitive);
                    },
                    py::arg("path"),
                    "Return (locale_id, case_sensitive) of a .sdf file without opening it or needing its password.");
    RequireInitAfterNew(cls);
    HideOpenArgumentsInErrors(cls);
}

}  // namespace sdf::bindings
