// SqlceDatabase.scan() and TableArrowStream.
//
// scan() resolves the table and the columns at once (so a bad name fails
// the call) and returns a TableArrowStream holding a prepared scan.
// __arrow_c_stream__ moves that scan into an ArrowArrayStream inside a
// PyCapsule named "arrow_array_stream"; a stream can be taken once.
//
// The exported stream may be driven from any thread, with or without the
// interpreter lock (consumers call get_next from their own threads):
//   - it holds a reference to the Python database object, so the database
//     outlives it whatever the consumer releases first;
//   - get_next takes the lock only to look at the database: once it is
//     closed, get_next fails with "database is closed" (EINVAL, which
//     pyarrow raises as ArrowInvalid); otherwise it keeps the facade alive
//     by a shared reference, releases the lock and builds the batch, so a
//     close() on another thread meanwhile closes the file when the batch is
//     done, never under it;
//   - the scan reads through page readers and a decoder of its own
//     (ColumnarScan), never through the database's shared ones;
//   - calls on one stream are serialised by its own mutex.
//
// The TableArrowStream keeps a share of the scan after the stream is taken,
// so its `damage` tells what the scan skipped so far (taking the same mutex,
// so never in the middle of a batch).

#include "sdf/bindings/scan_bindings.hpp"

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "sdf/application/arrow_abi.hpp"
#include "sdf/application/columnar_scan.hpp"
#include "sdf/application/sqlce_database.hpp"
#include "sdf/bindings/damage_bindings.hpp"
#include "sdf/bindings/registration.hpp"

namespace py = pybind11;

namespace sdf::bindings {

namespace {

constexpr const char* kStreamCapsuleName = "arrow_array_stream";

// A scan and the mutex that serialises its use.
struct SharedScan {
    std::unique_ptr<application::ColumnarScan> scan;
    std::mutex busy;
};

// What an exported stream owns.
struct StreamState {
    py::object database;  // the Python SqlceDatabase; released with the lock held
    const DatabaseHandle* handle = nullptr;
    std::shared_ptr<SharedScan> shared;
    std::string lastError;  // guarded by shared->busy
};

// The native side of a TableArrowStream.
struct TableArrowStream {
    py::object database;
    const DatabaseHandle* handle = nullptr;
    std::shared_ptr<SharedScan> shared;
    bool taken = false;
};

StreamState* StateOf(ArrowArrayStream* stream) { return static_cast<StreamState*>(stream->private_data); }

int ErrorCode(StreamState& state, const std::exception& error, int code) {
    state.lastError = error.what();
    return code;
}

// Runs `work` and turns what it throws into an errno value and the message.
// Whatever the scan throws is the database's problem (a page that can no
// longer be read, a value the column's type cannot hold), never the
// consumer's output: it is EINVAL, which pyarrow raises as ArrowInvalid (a
// ValueError), as for a database closed under the stream. EIO would become
// an ArrowIOError, an OSError, which callers take for a failure to write.
template <typename Work>
int Guarded(StreamState& state, Work&& work) {
    try {
        work();
        return 0;
    } catch (const std::bad_alloc& e) {
        return ErrorCode(state, e, ENOMEM);
    } catch (const std::exception& e) {
        return ErrorCode(state, e, EINVAL);
    } catch (...) {
        state.lastError = "unknown error";
        return EINVAL;
    }
}

int GetSchema(ArrowArrayStream* stream, ArrowSchema* out) {
    StreamState& state = *StateOf(stream);
    std::lock_guard<std::mutex> lock(state.shared->busy);
    return Guarded(state, [&] { state.shared->scan->ExportSchema(out); });
}

int GetNext(ArrowArrayStream* stream, ArrowArray* out) {
    StreamState& state = *StateOf(stream);
    if (!Py_IsInitialized()) {
        state.lastError = "the interpreter has shut down";
        return EINVAL;
    }
    // The lock is taken whether or not the caller holds it already, and
    // released for the batch either way.
    const PyGILState_STATE gil = PyGILState_Ensure();
    std::shared_ptr<application::SqlceDatabase> alive = state.handle->database;
    if (!alive) {
        // The scan borrows from the closed facade: it is not touched again.
        {
            std::lock_guard<std::mutex> lock(state.shared->busy);
            state.lastError = "database is closed";
        }
        PyGILState_Release(gil);
        return EINVAL;
    }
    int code = 0;
    // A storage that cannot copy pages beside other readers keeps them out
    // by keeping the lock (none of the file storages).
    application::ColumnarScan& scan = *state.shared->scan;
    PyThreadState* thread = scan.MayRunBesideOthers() ? PyEval_SaveThread() : nullptr;
    {
        std::lock_guard<std::mutex> lock(state.shared->busy);
        code = Guarded(state, [&] {
            if (!scan.NextBatch(out)) out->release = nullptr;  // the end of the stream
        });
    }
    if (thread != nullptr) PyEval_RestoreThread(thread);
    // The last reference may be ours when close() ran meanwhile: the facade
    // and its file then go here.
    alive.reset();
    PyGILState_Release(gil);
    return code;
}

const char* GetLastError(ArrowArrayStream* stream) {
    StreamState& state = *StateOf(stream);
    return state.lastError.empty() ? nullptr : state.lastError.c_str();
}

void ReleaseStream(ArrowArrayStream* stream) {
    if (stream == nullptr || stream->release == nullptr) return;
    auto* state = StateOf(stream);
    if (Py_IsInitialized()) {
        const PyGILState_STATE gil = PyGILState_Ensure();
        delete state;
        PyGILState_Release(gil);
    } else {
        state->database.release();  // no interpreter left to hand the reference back to
        delete state;
    }
    stream->release = nullptr;
    stream->private_data = nullptr;
}

void DeleteStreamCapsule(PyObject* capsule) {
    // A capsule whose stream was never taken still owns it.
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsuleName));
    if (stream == nullptr) {
        PyErr_Clear();
        return;
    }
    if (stream->release != nullptr) stream->release(stream);
    delete stream;
}

py::object ExportStream(TableArrowStream& self, const py::object& requestedSchema) {
    (void)requestedSchema;  // the table's own types are the only ones offered
    if (self.taken) throw py::value_error("the stream has already been taken");
    auto state = std::make_unique<StreamState>();
    state->database = self.database;
    state->handle = self.handle;
    auto stream = std::make_unique<ArrowArrayStream>();
    stream->get_schema = &GetSchema;
    stream->get_next = &GetNext;
    stream->get_last_error = &GetLastError;
    stream->release = &ReleaseStream;
    stream->private_data = nullptr;
    PyObject* capsule = PyCapsule_New(stream.get(), kStreamCapsuleName, &DeleteStreamCapsule);
    if (capsule == nullptr) throw py::error_already_set();
    state->shared = self.shared;
    self.taken = true;
    stream->private_data = state.release();
    stream.release();
    return py::reinterpret_steal<py::object>(capsule);
}

}  // namespace

py::object ScanTable(const DatabaseHandle& self, const TextArg& tableName,
                     const std::optional<std::vector<TextArg>>& columns, const py::int_& batchRows) {
    int overflow = 0;
    const long long rows = PyLong_AsLongLongAndOverflow(batchRows.ptr(), &overflow);
    if (rows == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && rows < 1)) throw py::value_error("batch_rows must be at least 1");
    const std::uint64_t batch = overflow > 0 ? static_cast<std::uint64_t>(LLONG_MAX) : static_cast<std::uint64_t>(rows);

    std::optional<std::vector<std::string>> names;
    if (columns) {
        names.emplace();
        names->reserve(columns->size());
        for (const TextArg& name : *columns) names->push_back(name.value);
    }
    TableArrowStream stream;
    stream.shared = std::make_shared<SharedScan>();
    stream.shared->scan = self.Require().ScanColumns(tableName.value, names, batch);
    stream.database = py::cast(&self, py::return_value_policy::reference);
    stream.handle = &self;
    return py::cast(std::move(stream));
}

void RegisterTableArrowStream(py::module_& m) {
    auto cls = py::class_<TableArrowStream>(
                   m, "TableArrowStream",
                   "A table scan as Arrow record batches, produced by SqlceDatabase.scan(). Pass it to any Arrow "
                   "consumer, e.g. pyarrow.RecordBatchReader.from_stream(stream) or pyarrow.table(stream); it can "
                   "be consumed once.")
                   .def("__arrow_c_stream__", &ExportStream, py::arg("requested_schema") = py::none(),
                        "Export the scan as an ArrowArrayStream PyCapsule (the Arrow PyCapsule interface).")
                   .def_property_readonly(
                       "damage",
                       [](const TableArrowStream& self) {
                           std::lock_guard<std::mutex> lock(self.shared->busy);
                           const application::ColumnarScan& scan = *self.shared->scan;
                           return WalkDamageToPython(scan.Damage(), scan.RowsRead(), scan.StoredRowCount());
                       },
                       "What the scan skipped or read only in part so far, as SqlceDatabase.iterate_table's walks "
                       "count it (rows_stored is known once the table has been read to its end).");
    RefuseConstructionFromPython(cls);
}

}  // namespace sdf::bindings
