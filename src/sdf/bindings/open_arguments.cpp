/*
 * Replaces the TypeError that the class's constructor raises with one built only from the
 * arguments' types and shapes. HideOpenArgumentsInErrors saves the class's current init slot in a
 * file-level pointer and installs InitWithoutEcho in its place. InitWithoutEcho calls the saved
 * slot and steps in only when that call fails with a TypeError. It then asks Problem for a reason,
 * and Problem checks the arguments in a fixed order: duplicates, extra arguments, the missing
 * path, the path's type, the password's type and text, and the path's encoding.
 */
#include "sdf/bindings/open_arguments.hpp"

#include <string>

namespace py = pybind11;

namespace sdf::bindings {
namespace {

// The init slot pybind11 installed for the constructor overloads; InitWithoutEcho forwards every
// construction to it.
initproc g_overloadedInit = nullptr;

// Only the type's name is used, so a message never contains an argument's value.
std::string TypeNameOf(PyObject* o) { return Py_TYPE(o)->tp_name; }

bool IsPathLike(PyObject* o) {
    // __fspath__ is looked up on the type, so an instance attribute of that name does not make a
    // value path-like.
    return PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) ||
           PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__") == 1;
}

// Whether a str encodes as UTF-8 (a lone surrogate does not). Leaves no error set.
bool IsUtf8Text(PyObject* text) {
    Py_ssize_t size = 0;
    // Fails for a lone surrogate; the error is cleared so that the caller can raise its own
    // TypeError.
    if (PyUnicode_AsUTF8AndSize(text, &size) != nullptr) return true;
    PyErr_Clear();
    return false;
}

// Why the constructor refused (path[, password]), from the arguments' types
// and shapes alone. `args` is a tuple, `kwargs` a dict or null.
std::string Problem(PyObject* args, PyObject* kwargs) {
    const std::string call = "SqlceDatabase(): ";
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    // Positional slots are filled first and keywords then fill or clash: SqlceDatabase('a.sdf',
    // path='b.sdf') gives "path given twice".
    PyObject* path = positional > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    PyObject* password = positional > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr;
    Py_ssize_t keywords = 0;
    if (kwargs != nullptr) {
        keywords = PyDict_GET_SIZE(kwargs);
        PyObject* byName = PyDict_GetItemString(kwargs, "path");
        if (byName != nullptr) {
            if (path != nullptr) return call + "path given twice";
            path = byName;
            --keywords;
        }
        byName = PyDict_GetItemString(kwargs, "password");
        if (byName != nullptr) {
            if (password != nullptr) return call + "password given twice";
            password = byName;
            --keywords;
        }
    }
    // The shape is checked before any type, so an extra argument is reported even when the types
    // are also wrong.
    if (positional > 2 || keywords > 0) {
        return call + "takes a path and an optional password, and no other argument";
    }
    if (path == nullptr) return call + "missing the path argument";
    if (!IsPathLike(path)) return call + "path must be str, bytes or os.PathLike, not " + TypeNameOf(path);
    if (password != nullptr && !PyUnicode_Check(password) && !PyBytes_Check(password)) {
        return call + "password must be str, not " + TypeNameOf(password);
    }
    if (password != nullptr && PyUnicode_Check(password) && !IsUtf8Text(password)) {
        return call + "password is not valid text (it holds a lone surrogate)";
    }
    PyObject* encoded = nullptr;
    // PyUnicode_FSConverter does not take a bytearray, so a bytearray is skipped rather than
    // reported as unencodable; on success the new bytes object is freed below.
    if (!PyByteArray_Check(path) && PyUnicode_FSConverter(path, &encoded) == 0) {
        PyErr_Clear();
        return call + "path cannot be encoded as a file name (it may contain a NUL character)";
    }
    Py_XDECREF(encoded);
    // Reached when every check passes but the overloads still refused the call.
    return call + "invalid arguments";
}

int InitWithoutEcho(PyObject* self, PyObject* args, PyObject* kwargs) {
    const int result = g_overloadedInit(self, args, kwargs);
    // Success and any other error, such as an OSError from opening, pass through unchanged; any
    // TypeError is rewritten, whatever raised it.
    if (result == 0 || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;
    PyErr_Clear();
    const std::string message = Problem(args, kwargs);
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return -1;
}

}  // namespace

void HideOpenArgumentsInErrors(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    g_overloadedInit = type->tp_init;
    type->tp_init = &InitWithoutEcho;
    // Invalidates the type's cached lookups so that the new slot takes effect.
    PyType_Modified(type);
}

bool HidesOpenArguments(py::handle cls) {
    return reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_init == &InitWithoutEcho;
}

}  // namespace sdf::bindings
