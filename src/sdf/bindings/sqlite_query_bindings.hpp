#pragma once

// SqlceDatabase.query_scans and the object it returns, SqliteQueryRows: one
// read-only statement run by SQLite straight over the tables' scans
// (application/sqlite_query.hpp). Built only with the SQLite library.

#include <pybind11/pybind11.h>

namespace sdf::bindings {

// Adds SqliteQueryRows, QueryNotExact and SqlceDatabase.query_scans; does
// nothing in a build without the SQLite library.
void RegisterSqliteQuery(pybind11::module_& m);

}  // namespace sdf::bindings
