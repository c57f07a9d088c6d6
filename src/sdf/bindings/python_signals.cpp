/*
 * Runs any pending Python signal handlers under the interpreter lock and rethrows the error a
 * handler raised.
 */
#include "sdf/bindings/python_signals.hpp"

namespace py = pybind11;

namespace sdf::bindings {

void RaiseOnPythonSignal() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace sdf::bindings
