#pragma once

// Argument types of the Python methods and their conversions.
//
// TextArg (table names): a str goes in as UTF-8 with surrogates let through,
// so a name listed by the database (where a lone surrogate of the stored
// UTF-16 keeps its code point) finds its table again; bytes and bytearray
// go in unchanged.
//
// PathArg (file paths): a str is encoded the way the os module encodes
// paths (os.fsencode), so a name from os.listdir opens the same file; bytes
// and os.PathLike objects are accepted too.
//
// Any other type fails the call with pybind11's TypeError for incompatible
// arguments.

#include <string>

#include <pybind11/pybind11.h>

#include "sdf/bindings/value_conversion.hpp"

namespace sdf::bindings {

struct TextArg {
    std::string value;
};

struct PathArg {
    std::string value;
};

}  // namespace sdf::bindings

namespace pybind11::detail {

template <>
struct type_caster<sdf::bindings::TextArg> {
    PYBIND11_TYPE_CASTER(sdf::bindings::TextArg, const_name("str"));

    bool load(handle source, bool) { return sdf::bindings::TextArgument(source, value.value); }
};

template <>
struct type_caster<sdf::bindings::PathArg> {
    PYBIND11_TYPE_CASTER(sdf::bindings::PathArg, const_name("str"));

    bool load(handle source, bool) {
        PyObject* o = source.ptr();
        if (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o) &&
            PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__") == 0) {
            return false;
        }
        PyObject* encoded = nullptr;
        if (PyByteArray_Check(o)) {
            value.value.assign(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
            return true;
        }
        // PyUnicode_FSConverter accepts str, bytes and os.PathLike and gives bytes.
        if (PyUnicode_FSConverter(o, &encoded) == 0) {
            PyErr_Clear();
            return false;
        }
        value.value.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
        Py_DECREF(encoded);
        return true;
    }
};

}  // namespace pybind11::detail
