/*
 * Gives Python csv_lines, which turns an Arrow record batch into CSV bytes. The function checks
 * the argument types and takes the schema and array capsules from the object's __arrow_c_array__
 * export. It then passes the structs and the options to AppendCsvLines with the interpreter lock
 * released. The result is bytes, or None when AppendCsvLines reports that it wrote nothing.
 */
#include "sdf/bindings/csv_bindings.hpp"

#include <string>

#include "sdf/application/arrow_abi.hpp"
#include "sdf/application/csv_batch_text.hpp"

namespace py = pybind11;

namespace sdf::bindings {

namespace {

template <typename T>
T* CapsulePointer(const py::handle& capsule, const char* name) {
    // PyCapsule_IsValid is checked first, so a non-capsule or a capsule with another name gives
    // this TypeError instead of the error PyCapsule_GetPointer would set.
    void* p = PyCapsule_IsValid(capsule.ptr(), name) ? PyCapsule_GetPointer(capsule.ptr(), name) : nullptr;
    if (p == nullptr) throw py::type_error("batch must be an Arrow record batch");
    return static_cast<T*>(p);
}

py::object CsvLines(const py::object& batch, const py::object& null, const py::object& excelSafe) {
    if (!py::isinstance<py::str>(null)) throw py::type_error("null must be a str");
    if (!py::isinstance<py::bool_>(excelSafe)) throw py::type_error("excel_safe must be a bool");
    if (!py::hasattr(batch, "__arrow_c_array__")) throw py::type_error("batch must be an Arrow record batch");
    const py::object exported = batch.attr("__arrow_c_array__")();
    // The Arrow PyCapsule protocol yields (schema capsule, array capsule); any other shape is
    // refused.
    if (!py::isinstance<py::tuple>(exported) || py::len(exported) != 2) {
        throw py::type_error("batch must be an Arrow record batch");
    }
    // The capsules own the exported structs and release them when they go.
    const py::tuple pair = exported;
    const auto* schema = CapsulePointer<ArrowSchema>(pair[0], "arrow_schema");
    const auto* array = CapsulePointer<ArrowArray>(pair[1], "arrow_array");
    // Under the Arrow C data interface a null release callback marks a released struct, whose
    // buffers must not be read.
    if (schema->release == nullptr || array->release == nullptr) {
        throw py::value_error("the batch was released already");
    }
    application::CsvTextOptions options;
    options.null = null.cast<std::string>();
    options.excelSafe = excelSafe.cast<bool>();
    std::string lines;
    bool written = false;
    {
        py::gil_scoped_release unlocked;  // the capsules and the batch stay referenced meanwhile
        written = application::AppendCsvLines(*schema, *array, options, lines);
    }
    // False from AppendCsvLines reaches Python as None, so the caller can write this batch another
    // way.
    if (!written) return py::none();
    return py::bytes(lines.data(), lines.size());
}

}  // namespace

void RegisterCsvText(py::module_& m) {
    m.def("csv_lines", &CsvLines, py::arg("batch"), py::arg("null"), py::arg("excel_safe"),
          "The rows of an Arrow record batch as CSV lines (bytes, UTF-8, each ending in CR LF), or None when\n"
          "a column has a type these lines do not write. NULL is written as `null`; with `excel_safe`, a\n"
          "field that starts like a spreadsheet formula gets a ' in front.");
}

}  // namespace sdf::bindings
