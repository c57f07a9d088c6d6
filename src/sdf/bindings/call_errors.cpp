#include "sdf/bindings/call_errors.hpp"

#include "sdf/bindings/open_arguments.hpp"

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace sdf::bindings {
namespace {

// One wrapped function: the original and the method definition CPython
// keeps pointing at, so both live as long as the wrapper.
struct Wrapped {
    py::object original;
    std::string name;
    std::string incompatible;  // how pybind11's message for it begins
    std::string doc;
    PyMethodDef def{};
};

// The part of pybind11's message before the arguments it lists, or null
// when `text` is not that message (beginning with `incompatible`). Works on
// the str itself, so a message that does not encode as UTF-8 is no exception.
PyObject* WithoutArguments(PyObject* text, const std::string& incompatible) {
    // Raw calls, no pybind11 objects: this runs inside a call from CPython,
    // where a C++ exception must not start.
    const Py_ssize_t length = PyUnicode_GetLength(text);
    if (length < 0) return nullptr;
    PyObject* prefix = PyUnicode_FromString(incompatible.c_str());
    if (prefix == nullptr) return nullptr;
    const Py_ssize_t named = PyUnicode_Tailmatch(text, prefix, 0, length, -1);
    Py_DECREF(prefix);
    if (named != 1) return nullptr;
    PyObject* marker = PyUnicode_FromString("\nInvoked with:");
    if (marker == nullptr) return nullptr;
    Py_ssize_t at = PyUnicode_Find(text, marker, 0, length, 1);
    Py_DECREF(marker);
    if (at < 0) return nullptr;
    while (at > 0 && PyUnicode_ReadChar(text, at - 1) == '\n') --at;
    return PyUnicode_Substring(text, 0, at);
}

PyObject* CallWithoutEcho(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* wrapped = static_cast<Wrapped*>(PyCapsule_GetPointer(self, nullptr));
    if (wrapped == nullptr) return nullptr;
    PyObject* result = PyObject_Vectorcall(wrapped->original.ptr(), args, static_cast<size_t>(nargs), kwnames);
    if (result != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;

    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* shortened = nullptr;
    if (value != nullptr) {
        PyObject* text = PyObject_Str(value);
        if (text != nullptr) {
            shortened = WithoutArguments(text, wrapped->incompatible);
            Py_DECREF(text);
        }
        PyErr_Clear();
    }
    if (shortened == nullptr) {
        PyErr_Restore(type, value, traceback);
        return nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_SetObject(PyExc_TypeError, shortened);
    Py_DECREF(shortened);
    return nullptr;
}

void Release(PyObject* capsule) { delete static_cast<Wrapped*>(PyCapsule_GetPointer(capsule, nullptr)); }

// A builtin function that calls `original` as CallWithoutEcho does, with its
// name and docstring (so help() and signature checks see the original's).
py::object Wrap(const py::object& original, const std::string& name) {
    auto wrapped = std::make_unique<Wrapped>();
    wrapped->original = original;
    wrapped->name = name;
    wrapped->incompatible = name + "(): incompatible ";
    py::object doc = py::getattr(original, "__doc__", py::none());
    if (!doc.is_none()) wrapped->doc = doc.cast<std::string>();
    wrapped->def.ml_name = wrapped->name.c_str();
    // Called with CPython's fast convention (METH_FASTCALL | METH_KEYWORDS);
    // a function of that type is stored through void(*)(), as CPython's own
    // modules store theirs.
    wrapped->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&CallWithoutEcho));
    wrapped->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    wrapped->def.ml_doc = doc.is_none() ? nullptr : wrapped->doc.c_str();
    PyObject* capsule = PyCapsule_New(wrapped.get(), nullptr, &Release);
    if (capsule == nullptr) throw py::error_already_set();
    Wrapped* kept = wrapped.release();  // the capsule owns it now
    const py::object module = py::getattr(original, "__module__", py::none());
    PyObject* function = PyCFunction_NewEx(&kept->def, capsule, module.is_none() ? nullptr : module.ptr());
    Py_DECREF(capsule);  // the function holds it
    if (function == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(function);
}

// The public methods, and the special methods but `__next__`, which runs
// once a row, where the wrapper's cost would show. A special method is
// wrapped by setting it on the class, which points the type's slot at it:
// the database's constructor, whose init slot has its own messages, keeps
// that slot.
bool ShouldWrap(const py::handle& cls, const std::string& name) {
    if (name.empty()) return false;
    if (name[0] != '_') return true;
    const bool special = name.size() > 4 && name.compare(0, 2, "__") == 0 && name.compare(name.size() - 2, 2, "__") == 0;
    if (name == "__init__") return !HidesOpenArguments(cls);
    return special && name != "__next__";
}

void WrapMethods(const py::handle& cls) {
    const py::dict members = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
    std::vector<std::pair<std::string, py::object>> replaced;
    for (const auto& [key, member] : members) {
        const std::string name = py::str(key);
        if (!ShouldWrap(cls, name)) continue;
        if (PyInstanceMethod_Check(member.ptr())) {
            py::object function = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(member.ptr()));
            PyObject* method = PyInstanceMethod_New(Wrap(function, name).ptr());
            if (method == nullptr) throw py::error_already_set();
            replaced.emplace_back(name, py::reinterpret_steal<py::object>(method));
        } else if (PyObject_TypeCheck(member.ptr(), &PyStaticMethod_Type)) {
            py::object function = member.attr("__func__");
            replaced.emplace_back(name, py::module_::import("builtins").attr("staticmethod")(Wrap(function, name)));
        }
    }
    for (auto& [name, wrapper] : replaced) py::setattr(cls, name.c_str(), wrapper);
}

}  // namespace

void HideArgumentsInCallErrors(py::module_& module) {
    std::vector<std::pair<std::string, py::object>> functions;
    for (const auto& [key, member] : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) {
        if (PyType_Check(member.ptr()) && !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(member.ptr()),
                                                             reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
            WrapMethods(member);
        } else if (PyCFunction_Check(member.ptr())) {
            const std::string name = py::str(key);
            if (name.empty() || name[0] == '_') continue;
            functions.emplace_back(name, py::reinterpret_borrow<py::object>(member));
        }
    }
    for (auto& [name, function] : functions) module.attr(name.c_str()) = Wrap(function, name);
}

}  // namespace sdf::bindings
