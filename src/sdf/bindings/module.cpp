// The _sdfkit extension module: its frame, the exception classes and their
// translation, the EncryptionMode enumeration, then the classes in the order
// LazyLob, TableRowIterator, ColumnSchema, the describe() classes, SqlceDatabase,
// TableArrowStream, SqliteQueryRows, then the functions csv_lines,
// json_lines and postgres_copy_rows; last, the methods and functions are
// wrapped so that call errors name no argument.

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "sdf/bindings/batch_text_bindings.hpp"
#include "sdf/bindings/call_errors.hpp"
#include "sdf/bindings/damage_bindings.hpp"
#include "sdf/bindings/registration.hpp"
#include "sdf/bindings/scan_bindings.hpp"
#include "sdf/bindings/sqlite_query_bindings.hpp"
#include "sdf/domain/encryption_mode.hpp"
#include "sdf/domain/exceptions.hpp"

namespace py = pybind11;

namespace sdf::bindings {
namespace {

// Held for the life of the process: the translator needs the classes after
// the module object may be gone.
PyObject* g_unsupportedModeError = nullptr;
PyObject* g_invalidPasswordError = nullptr;
PyObject* g_passwordRequiredError = nullptr;
PyObject* g_noSuchTableError = nullptr;

PyObject* CreateException(py::module_& m, const char* name, PyObject* base = PyExc_ValueError) {
    std::string qualified = py::str(m.attr("__name__")).cast<std::string>() + "." + name;
    PyObject* cls = PyErr_NewException(qualified.c_str(), base, nullptr);
    if (cls == nullptr) throw py::error_already_set();
    m.attr(name) = py::handle(cls);  // the module takes its own reference
    return cls;                      // ours is kept until the process exits
}

// Raises `type` with `message`. A message may hold bytes that are not UTF-8:
// a name given with lone surrogates (what os.fsdecode makes of bytes that
// are not UTF-8) reaches the reader encoded as it was given, and comes back
// in "no such table: NAME". Such bytes read as U+FFFD, so that the error
// keeps its type instead of becoming a UnicodeDecodeError.
void Raise(PyObject* type, const char* message) {
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace");
    if (text == nullptr) return;  // the decoder's own error (out of memory) stands
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

// Every C++ exception that leaves a call, but those pybind11 raises for
// Python's own errors: the reader's types get their classes, the standard
// ones the Python types pybind11 gives them.
void Translate(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const py::error_already_set&) {
        throw;  // a Python error already: pybind11 restores it
    } catch (const py::builtin_exception&) {
        throw;  // py::value_error and the like: pybind11 raises them
    } catch (const sdf::domain::UnsupportedEncryptionModeException& e) {
        Raise(g_unsupportedModeError, e.what());
    } catch (const sdf::domain::InvalidPasswordException& e) {
        Raise(g_invalidPasswordError, e.what());
    } catch (const sdf::domain::PasswordRequiredException& e) {
        Raise(g_passwordRequiredError, e.what());
    } catch (const sdf::domain::NoSuchTableException& e) {
        Raise(g_noSuchTableError, e.what());
    } catch (const sdf::domain::OutputFileException& e) {
        // OSError(errno, text): Python picks the subclass from the number
        // (FileExistsError, ...). An OSError is the output's problem, never
        // the database's, which callers rely on.
        PyObject* args = Py_BuildValue("(is)", e.Error(), std::strerror(e.Error()));
        if (args != nullptr) {
            PyErr_SetObject(PyExc_OSError, args);
            Py_DECREF(args);
        }
    } catch (const std::bad_alloc& e) {
        Raise(PyExc_MemoryError, e.what());
    } catch (const std::out_of_range& e) {
        Raise(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        Raise(PyExc_OverflowError, e.what());
    } catch (const std::domain_error& e) {
        Raise(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        Raise(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        Raise(PyExc_ValueError, e.what());
    } catch (const std::range_error& e) {
        Raise(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        Raise(PyExc_RuntimeError, e.what());
    }
}

}  // namespace
}  // namespace sdf::bindings

PYBIND11_MODULE(_sdfkit, m) {
    using namespace sdf::bindings;
    using sdf::domain::EncryptionMode;

    m.doc() = "Native reader for SQL Server Compact (.sdf) database files.";

    g_unsupportedModeError = CreateException(m, "UnsupportedEncryptionModeError");
    g_invalidPasswordError = CreateException(m, "InvalidPasswordError");
    // Subclasses of what these errors were before they had a class of their own.
    g_passwordRequiredError = CreateException(m, "PasswordRequiredError", PyExc_RuntimeError);
    g_noSuchTableError = CreateException(m, "NoSuchTableError", PyExc_IndexError);

    // Registered after pybind11's own translator, so consulted before it;
    // anything else (py::error_already_set, py::value_error, ...) is passed on.
    py::register_exception_translator(&Translate);

    py::enum_<EncryptionMode>(m, "EncryptionMode", "Encryption mode of a .sdf database file.")
        .value("NONE", EncryptionMode::NONE)
        .value("RC4_SHA1", EncryptionMode::RC4_SHA1)
        .value("AES128_SHA1", EncryptionMode::AES128_SHA1)
        .value("AES128_SHA256", EncryptionMode::AES128_SHA256)
        .value("AES256_SHA512", EncryptionMode::AES256_SHA512);

    RegisterLazyLob(m);
    RegisterTableRowIterator(m);
    RegisterColumnSchema(m);
    RegisterSchemaClasses(m);
    RegisterSqlceDatabase(m);
    RegisterCheck(m);
    RegisterTableArrowStream(m);
    RegisterSqliteQuery(m);
    RegisterBatchText(m);
    HideArgumentsInCallErrors(m);
}
