#pragma once

// _sdfkit.csv_lines(batch, null, excel_safe): a record batch (any object
// with __arrow_c_array__, such as a pyarrow.RecordBatch) as CSV lines, in
// bytes, or None when it has a column that is written another way.

#include <pybind11/pybind11.h>

namespace sdf::bindings {

void RegisterCsvText(pybind11::module_& m);

}  // namespace sdf::bindings
