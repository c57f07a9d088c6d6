/*
 * Turns an Arrow record batch into CSV, JSON or PostgreSQL COPY text for three module functions.
 * Each function checks its Python options first, then exports the batch through __arrow_c_array__
 * into an ExportedBatch that holds the schema and array capsules. It hands both structs to an
 * application writer inside Lines, which releases the interpreter lock while the writer fills a
 * string. A writer that declines the batch yields None; otherwise the text comes back as bytes,
 * and for COPY, together with the rows left out and the columns whose NUL characters were
 * replaced.
 */
#include "sdf/bindings/batch_text_bindings.hpp"

#include <string>
#include <vector>

#include "sdf/application/arrow_abi.hpp"
#include "sdf/application/csv_batch_text.hpp"
#include "sdf/application/json_batch_text.hpp"
#include "sdf/application/postgres_copy_text.hpp"

namespace py = pybind11;

namespace sdf::bindings {

namespace {

// A batch exported through the C data interface; the capsules own the
// structs and release them when they go, so they are kept here meanwhile.
class ExportedBatch {
public:
    explicit ExportedBatch(const py::object& batch) {
        if (!py::hasattr(batch, "__arrow_c_array__")) throw NotABatch();
        const py::object exported = batch.attr("__arrow_c_array__")();
        // The C data interface gives a (schema, array) pair of capsules; any other result means
        // the object is not a batch.
        if (!py::isinstance<py::tuple>(exported) || py::len(exported) != 2) throw NotABatch();
        // Holding the tuple keeps both capsules, and so the structs they point to, alive as long
        // as this object.
        capsules_ = exported;
        schema_ = Pointer<ArrowSchema>(capsules_[0], "arrow_schema");
        array_ = Pointer<ArrowArray>(capsules_[1], "arrow_array");
        // Under the Arrow C data interface, a null release callback marks a struct that was
        // already moved out or released, so its buffers can no longer be read.
        if (schema_->release == nullptr || array_->release == nullptr) {
            throw py::value_error("the batch was released already");
        }
    }
    const ArrowSchema& Schema() const { return *schema_; }
    const ArrowArray& Array() const { return *array_; }

private:
    static py::type_error NotABatch() { return py::type_error("batch must be an Arrow record batch"); }

    // The capsule's name is checked before its pointer is taken, so a capsule of another kind, or
    // the two capsules swapped, fails as not a batch instead of being read as the wrong struct.
    template <typename T>
    static T* Pointer(const py::handle& capsule, const char* name) {
        void* p = PyCapsule_IsValid(capsule.ptr(), name) ? PyCapsule_GetPointer(capsule.ptr(), name) : nullptr;
        if (p == nullptr) throw NotABatch();
        return static_cast<T*>(p);
    }

    py::tuple capsules_;
    ArrowSchema* schema_ = nullptr;
    ArrowArray* array_ = nullptr;
};

// The UTF-8 of a str argument; `message` when it is not a str or holds a
// lone surrogate, which UTF-8 cannot.
std::string Text(const py::object& value, const char* message) {
    if (!py::isinstance<py::str>(value)) throw py::type_error(message);
    Py_ssize_t size = 0;
    // This call fails on a str holding a lone surrogate; the Python error is cleared so only the
    // value_error with the caller's message is raised.
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        throw py::value_error(message);
    }
    // The size is passed because the text may contain NUL characters, which a C-string copy would
    // cut off.
    return std::string(utf8, static_cast<std::size_t>(size));
}

// The lines `write` appends, as bytes; None when it declines the batch. The
// buffers are read without the interpreter lock: the batch stays referenced.
template <typename Write>
py::object Lines(const ExportedBatch& batch, Write write) {
    std::string lines;
    bool written = false;
    {
        // Only the C structs and the std::string are touched while the lock is released; write
        // must not use any Python object.
        py::gil_scoped_release unlocked;
        written = write(batch.Schema(), batch.Array(), lines);
    }
    if (!written) return py::none();
    return py::bytes(lines.data(), lines.size());
}

py::object CsvLines(const py::object& batch, const py::object& null, const py::object& excelSafe) {
    application::CsvTextOptions options;
    options.null = Text(null, "null must be a str that UTF-8 can hold");
    // Only a real bool passes, because the check refuses ints: excel_safe=1 raises TypeError.
    if (!py::isinstance<py::bool_>(excelSafe)) throw py::type_error("excel_safe must be a bool");
    options.excelSafe = excelSafe.cast<bool>();
    // The batch is exported only after the options are checked, so bad options fail without
    // calling __arrow_c_array__.
    const ExportedBatch exported(batch);
    return Lines(exported, [&](const ArrowSchema& schema, const ArrowArray& array, std::string& out) {
        return application::AppendCsvLines(schema, array, options, out);
    });
}

py::object JsonLines(const py::object& batch, const py::object& prefixes, const py::object& end) {
    if (!py::isinstance<py::list>(prefixes) && !py::isinstance<py::tuple>(prefixes)) {
        throw py::type_error("prefixes must be a list of str that UTF-8 can hold");
    }
    std::vector<std::string> texts;
    for (const py::handle item : prefixes) {
        texts.push_back(
            Text(py::reinterpret_borrow<py::object>(item), "prefixes must be a list of str that UTF-8 can hold"));
    }
    const std::string ending = Text(end, "end must be a str that UTF-8 can hold");
    const ExportedBatch exported(batch);
    // Each prefix comes before one column's value, so a batch of 3 columns needs exactly 3
    // prefixes; 2 or 4 raise ValueError before anything is written.
    if (exported.Array().n_children != static_cast<std::int64_t>(texts.size())) {
        throw py::value_error("prefixes must give one text per column");
    }
    return Lines(exported, [&](const ArrowSchema& schema, const ArrowArray& array, std::string& out) {
        return application::AppendJsonLines(schema, array, texts, ending, out);
    });
}

py::object PostgresCopyRows(const py::object& batch, const py::object& required) {
    if (!py::isinstance<py::list>(required) && !py::isinstance<py::tuple>(required)) {
        throw py::type_error("required must be a list of bool");
    }
    std::vector<bool> flags;
    for (const py::handle item : required) {
        // As with excel_safe, 0 and 1 are refused: every flag must be a bool.
        if (!py::isinstance<py::bool_>(item)) throw py::type_error("required must be a list of bool");
        flags.push_back(item.cast<bool>());
    }
    const ExportedBatch exported(batch);
    if (exported.Array().n_children != static_cast<std::int64_t>(flags.size())) {
        throw py::value_error("required must give one flag per column");
    }
    application::PostgresCopyReport report;
    // The writer fills report while the lock is released; report is read only after Lines has
    // returned.
    const py::object rows = Lines(exported, [&](const ArrowSchema& schema, const ArrowArray& array, std::string& out) {
        return application::AppendPostgresCopyRows(schema, array, flags, out, report);
    });
    // A declined batch gives None rather than a tuple, so report is not read in that case.
    if (rows.is_none()) return py::none();
    py::list nul;
    for (const std::size_t column : report.nulText) nul.append(column);
    // Returns the text, the writer's count of rows left out for NULL in a required column, and the
    // indexes of the columns where a NUL was replaced.
    return py::make_tuple(rows, report.skipped, nul);
}

}  // namespace

void RegisterBatchText(py::module_& m) {
    m.def("csv_lines", &CsvLines, py::arg("batch"), py::arg("null"), py::arg("excel_safe"),
          "The rows of an Arrow record batch as CSV lines (bytes, UTF-8, each ending in CR LF), or None when\n"
          "a column has a type these lines do not write. NULL is written as `null`; with `excel_safe`, a\n"
          "field that starts like a spreadsheet formula gets a ' in front.");
    m.def("json_lines", &JsonLines, py::arg("batch"), py::arg("prefixes"), py::arg("end"),
          "The rows of an Arrow record batch as JSON (bytes, UTF-8): for each row, prefixes[0], the first\n"
          "column's value, prefixes[1], the second's, ..., then `end`. None when a column has a type these\n"
          "lines do not write.");
    m.def("postgres_copy_rows", &PostgresCopyRows, py::arg("batch"), py::arg("required"),
          "The rows of an Arrow record batch in the text format of PostgreSQL's COPY, as (bytes, rows left out\n"
          "for NULL in a column flagged in `required`, the columns where a NUL became U+FFFD), or None when a\n"
          "column has a type these rows do not write.");
}

}  // namespace sdf::bindings
