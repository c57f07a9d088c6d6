#pragma once

// Errors for wrongly typed arguments of SqlceDatabase(path, password).
//
// When no constructor overload accepts the arguments, pybind11's TypeError
// lists them all ("Invoked with: 'x.sdf', 'secret'"), so a password would be
// shown in a traceback or a log. The class's init slot is wrapped: a
// TypeError from the constructor is replaced by one that names the first
// wrong argument and its type, and never any argument's value.

#include <pybind11/pybind11.h>

namespace sdf::bindings {

// Wraps the init slot of `cls` (SqlceDatabase) as described above. Called
// once, after every constructor overload is defined.
void HideOpenArgumentsInErrors(pybind11::handle cls);

// Whether the init slot of `cls` is the one wrapped above (a class whose
// `__init__` must then not be replaced: that would undo the wrapping).
bool HidesOpenArguments(pybind11::handle cls);

}  // namespace sdf::bindings
