// SqlceDatabase, ColumnSchema and TableRowIterator. Until the reading facade
// lands, SqlceDatabase carries only its static file-header query.

#include <string>

#include <pybind11/pybind11.h>

#include "sdf/bindings/registration.hpp"
#include "sdf/parsing/file_header.hpp"

namespace py = pybind11;

namespace sdf::bindings {
namespace {
struct PendingDatabase {};
struct PendingIterator {};
struct PendingSchema {};
struct PendingLob {};
}  // namespace

void RegisterLazyLob(py::module_& m) { py::class_<PendingLob>(m, "LazyLob"); }
void RegisterTableRowIterator(py::module_& m) { py::class_<PendingIterator>(m, "TableRowIterator"); }
void RegisterColumnSchema(py::module_& m) { py::class_<PendingSchema>(m, "ColumnSchema"); }

void RegisterSqlceDatabase(py::module_& m) {
    py::class_<PendingDatabase>(m, "SqlceDatabase", "Reads tables, schemas and rows from a .sdf database file.")
        .def_static("get_encryption_mode_from_file",
                    [](const std::string& path) { return parsing::ReadSdfEncryptionMode(path); },
                    py::arg("path"), "Return the encryption mode of a .sdf file without opening it.");
}

}  // namespace sdf::bindings
