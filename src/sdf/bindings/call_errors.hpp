#pragma once

// Error messages of method calls that name no argument.
//
// pybind11 answers a call whose arguments fit no signature with a TypeError
// that lists the signatures and then the arguments themselves ("Invoked
// with: ..."), each through its repr(): a table name or a path would be
// echoed back, and any object's repr() shown. The module's functions and the
// methods of its classes, special methods included, are wrapped once, at import, by
// functions that call them unchanged and, on that TypeError, keep the
// message up to the arguments. An iterator's `__next__`, called once a row,
// is left as it is. (The database's constructor, which takes a password,
// has its own messages: see open_arguments.hpp.)

#include <pybind11/pybind11.h>

namespace sdf::bindings {

// Wraps the functions of `module` and the methods and static methods of every class in it.
void HideArgumentsInCallErrors(pybind11::module_& module);

}  // namespace sdf::bindings
