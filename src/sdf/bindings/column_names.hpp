#pragma once

// Column names as Python sees them: distinct within a table.
//
// A row is a dict keyed by column name, so two columns of one name (only a
// damaged or hostile catalog has them) would leave one value behind. The
// first keeps its name; each later one is NAME_2, NAME_3, ... (skipping any
// name the table already has). table_schema(), columns() and the row dicts
// use the same names, and reading such a table's schema warns once per call.

#include <string>
#include <vector>

#include "sdf/domain/column_types.hpp"

namespace sdf::bindings {

// The Python names of the columns named `stored`, in the same order.
std::vector<std::string> DistinctColumnNames(const std::vector<std::string>& stored);

// The Python names of a table's columns; issues a Python UserWarning naming
// each renamed column when there are any (throws if the warning is made an
// error).
std::vector<std::string> ColumnNamesOf(const domain::TableDef& table);

}  // namespace sdf::bindings
