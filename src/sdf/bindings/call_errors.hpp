#pragma once

// Error messages of method calls that name no argument.
//
// pybind11 answers a call whose arguments fit no signature with a TypeError
// that lists the signatures and then the arguments themselves ("Invoked
// with: ..."), each through its repr(): a table name or a path would be
// echoed back, and any object's repr() shown. The methods of the module's
// classes are wrapped once, at import, by functions that call them
// unchanged and, on that TypeError, keep the message up to the arguments.
// (The constructor, which takes a password, has its own messages: see
// open_arguments.hpp.)

#include <pybind11/pybind11.h>

namespace sdf::bindings {

// Wraps the public methods and static methods of every class in `module`.
void HideArgumentsInCallErrors(pybind11::module_& module);

}  // namespace sdf::bindings
