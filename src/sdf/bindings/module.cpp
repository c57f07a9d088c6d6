// The _sdfkit extension module: its frame, the exception classes and their
// translation, the EncryptionMode enumeration, then the classes in the order
// LazyLob, TableRowIterator, ColumnSchema, the describe() classes, SqlceDatabase,
// TableArrowStream, SqliteQueryRows, then the functions csv_lines,
// json_lines and postgres_copy_rows; last, the methods and functions are
// wrapped so that call errors name no argument.

#include <pybind11/pybind11.h>

#include <cstring>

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

    // Registered after pybind11's own translators, so consulted before them:
    // these exception types derive from standard ones pybind11 translates.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const sdf::domain::UnsupportedEncryptionModeException& e) {
            PyErr_SetString(g_unsupportedModeError, e.what());
        } catch (const sdf::domain::InvalidPasswordException& e) {
            PyErr_SetString(g_invalidPasswordError, e.what());
        } catch (const sdf::domain::PasswordRequiredException& e) {
            PyErr_SetString(g_passwordRequiredError, e.what());
        } catch (const sdf::domain::NoSuchTableException& e) {
            PyErr_SetString(g_noSuchTableError, e.what());
        } catch (const sdf::domain::OutputFileException& e) {
            // OSError(errno, text): Python picks the subclass from the number
            // (FileExistsError, ...). An OSError is the output's problem, never
            // the database's, which callers rely on.
            PyObject* args = Py_BuildValue("(is)", e.Error(), std::strerror(e.Error()));
            if (args != nullptr) {
                PyErr_SetObject(PyExc_OSError, args);
                Py_DECREF(args);
            }
        }
    });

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
