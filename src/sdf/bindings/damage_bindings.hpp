#pragma once

// What the reader skipped, handed to Python: the problems `check` finds and
// the skip counters of one table walk.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "sdf/application/table_row_range.hpp"
#include "sdf/bindings/value_conversion.hpp"

namespace sdf::bindings {

// A walk's counters as a dict: records_skipped, rows_in_part,
// large_values_unresolved, cells_undecodable, rows_read, rows_stored (None
// until the walk has ended in a table whose page stores its row count).
pybind11::dict WalkDamageToPython(const application::TableRowRange::Iterator& walk);
// The same dict from the counters themselves (a columnar scan keeps its own).
pybind11::dict WalkDamageToPython(const domain::DamageTally& tally, std::uint64_t rowsRead,
                                  std::optional<std::uint32_t> storedRowCount);

// RowToDict, except that a cell whose value Python refuses (a datetime
// outside the years 1 to 9999) becomes None instead of raising.
pybind11::dict RowToDictUndecodableAsNone(const domain::Row& row, RowKeys& keys, const ValueOwner& owner);

// Adds SqlceDatabase.check() to the class registered before.
void RegisterCheck(pybind11::module_& m);

}  // namespace sdf::bindings
