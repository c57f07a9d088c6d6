#pragma once

// Letting Ctrl-C stop long native work.
//
// Python runs signal handlers only between bytecodes, so a signal that comes
// while the reader works (opening a large file, reading a table) waits until
// the native call returns. The reader checks between page runs instead (see
// domain/interruption.hpp): the check below runs the pending handlers, and
// when one raises (KeyboardInterrupt) it throws that error, which ends the
// read and reaches Python as the exception the handler raised.

#include <pybind11/pybind11.h>

#include "sdf/domain/interruption.hpp"

namespace sdf::bindings {

// Runs pending signal handlers, taking the interpreter lock for it (the
// reader may run without it); throws py::error_already_set if one raised.
void RaiseOnPythonSignal();

// For the duration of one call: the reader checks for signals between page
// runs on this thread.
class InterruptibleByPython : private domain::ScopedInterruptionCheck {
public:
    InterruptibleByPython() : domain::ScopedInterruptionCheck(&RaiseOnPythonSignal) {}
};

}  // namespace sdf::bindings
