#pragma once

#include <pybind11/pybind11.h>

namespace sdf::bindings {

// Each adds one class to the module; called in this order by the module init.
void RegisterLazyLob(pybind11::module_& m);
void RegisterTableRowIterator(pybind11::module_& m);
void RegisterColumnSchema(pybind11::module_& m);
void RegisterSqlceDatabase(pybind11::module_& m);

}  // namespace sdf::bindings
