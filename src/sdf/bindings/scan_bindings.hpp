#pragma once

// SqlceDatabase.scan and the object it returns, TableArrowStream: a table
// read natively as Arrow record batches, handed to any Arrow consumer
// through the PyCapsule stream interface (__arrow_c_stream__).

#include <cstdint>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>

#include "sdf/bindings/arguments.hpp"
#include "sdf/bindings/database_handle.hpp"

namespace sdf::bindings {

void RegisterTableArrowStream(pybind11::module_& m);

// The body of SqlceDatabase.scan(table_name, columns=None, batch_rows=65536).
pybind11::object ScanTable(const DatabaseHandle& self, const TextArg& tableName,
                           const std::optional<std::vector<TextArg>>& columns, const pybind11::int_& batchRows);

}  // namespace sdf::bindings
