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
// is left as it is, with an overload of its own for calls that give it
// arguments (see RefuseArgumentsToNext). (The database's constructor, which
// takes a password, has its own messages: see open_arguments.hpp.)

#include <pybind11/pybind11.h>

namespace sdf::bindings {

// Wraps the functions of `module` and the methods and static methods of every class in it.
void HideArgumentsInCallErrors(pybind11::module_& module);

// An iterator's `__next__` stays unwrapped, as it runs once a row: this adds
// an overload that takes anything and answers a call that fits no other
// (arguments, another object as the iterator, or none at all), naming none
// of what was given. pybind11 tries it only after the plain `__next__`
// failed to fit, so a row costs what it did. (Defining it sets the type's
// next slot again: a class with a slot of its own sets that afterwards.)
template <typename Class>
void RefuseArgumentsToNext(Class& cls) {
    cls.def("__next__", [](const pybind11::args&, const pybind11::kwargs&) -> pybind11::object {
        throw pybind11::type_error("__next__() takes the iterator alone");
    });
}

}  // namespace sdf::bindings
