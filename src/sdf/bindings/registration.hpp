#pragma once

#include <pybind11/pybind11.h>

#include "sdf/domain/table_info.hpp"

namespace sdf::bindings {

// For classes whose instances come only from the reader (no constructor):
// refuse creation from Python, including through Class.__new__(Class), which
// would otherwise hand out an instance with no native object behind it.
// The module itself creates instances without calling tp_new.
inline void RefuseConstructionFromPython(pybind11::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_new = [](PyTypeObject* t, PyObject*, PyObject*) -> PyObject* {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", t->tp_name);
        return nullptr;
    };
    PyType_Modified(type);
}

// For a class with constructors: SqlceDatabase(...) still allocates and then
// runs __init__, but SqlceDatabase.__new__(SqlceDatabase) on its own (which
// would leave an instance with no native object) is refused by Python's own
// check, because the type's allocation entry is no longer the inherited one.
inline void RequireInitAfterNew(pybind11::handle cls) {
    static newfunc inherited = nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    inherited = type->tp_new;
    type->tp_new = [](PyTypeObject* t, PyObject* args, PyObject* kwargs) { return inherited(t, args, kwargs); };
    PyType_Modified(type);
}

struct DatabaseHandle;
struct TextArg;
// SqlceDatabase.describe(table_name): the table's TableInfo.
domain::TableInfo Describe(const DatabaseHandle& self, const TextArg& tableName);

// Each adds one class to the module; called in this order by the module init.
void RegisterLazyLob(pybind11::module_& m);
void RegisterTableRowIterator(pybind11::module_& m);
void RegisterColumnSchema(pybind11::module_& m);
void RegisterSchemaClasses(pybind11::module_& m);
void RegisterSqlceDatabase(pybind11::module_& m);

}  // namespace sdf::bindings
