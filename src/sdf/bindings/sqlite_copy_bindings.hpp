#pragma once

// SqlceDatabase.copy_to_sqlite: tables written into a new SQLite file
// straight from the columnar scan (application/sqlite_copy.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "sdf/application/sqlite_copy.hpp"
#include "sdf/bindings/arguments.hpp"
#include "sdf/bindings/database_handle.hpp"

namespace sdf::bindings {

// (SQLite table name, CREATE TABLE statement, declared types of its
// columns, source table or None, [(place in the source table, position in
// the SQLite table)]).
using SqliteCopyTableArg = std::tuple<std::string, std::string, std::vector<std::string>, std::optional<TextArg>,
                                      std::vector<std::pair<std::size_t, std::size_t>>>;

// The tables as the native side takes them.
std::vector<application::SqliteCopyTable> SqliteTables(const std::vector<SqliteCopyTableArg>& tables);

// The body of SqlceDatabase.copy_to_sqlite(path, tables, progress=None): per
// table the damage of its scan (None for a table left empty), or None when a
// value needs SQLite's own conversion (the file is then incomplete).
// `progress`, a callable or None, gets the rows of each batch as it is read.
pybind11::object CopyToSqlite(const DatabaseHandle& self, const PathArg& path,
                              const std::vector<SqliteCopyTableArg>& tables, const pybind11::object& progress);

}  // namespace sdf::bindings
