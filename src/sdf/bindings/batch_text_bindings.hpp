#pragma once

// The text of Arrow record batches (any object with __arrow_c_array__, such
// as a pyarrow.RecordBatch), written natively for the exports:
//
//   csv_lines(batch, null, excel_safe)   its rows as CSV lines
//   json_lines(batch, prefixes, end)     its rows as JSON objects
//   postgres_copy_rows(batch, required)  its rows as PostgreSQL COPY text,
//                                        with what was left out or changed
//
// Each returns bytes (UTF-8), or None when the batch has a column that is
// written another way.

#include <pybind11/pybind11.h>

namespace sdf::bindings {

void RegisterBatchText(pybind11::module_& m);

}  // namespace sdf::bindings
